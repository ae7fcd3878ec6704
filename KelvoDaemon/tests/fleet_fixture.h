#pragma once
// A fleet over a data root and home folder in a temporary folder, on a
// manual clock, driven by the test's own io_context. Backends are the
// test's: none unless it adds them before `open()`.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "KelvoCore/async.h"
#include "KelvoCore/json.h"
#include "KelvoDaemon/fleet.h"
#include "testing/temp_dir.h"

namespace kelvo::testing {

class FleetFixture : public ::testing::Test {
 protected:
  Paths paths() const { return Paths{dir_ / "data", dir_ / "home"}; }

  // The launch environment the fleet hands to backends: only HOME and PATH.
  LaunchEnvironment launchEnvironment() const {
    LaunchEnvironment env;
    env.paths = paths();
    env.base = {{"HOME", paths().home.string()}, {"PATH", "/usr/bin:/bin"}};
    return env;
  }

  // (Re)creates the fleet over the same data root, replaying its journal.
  Fleet& open() {
    fleet_.reset();
    std::filesystem::create_directories(paths().home);
    fleet_ = std::make_unique<Fleet>(ctx_.get_executor(),
                                     Fleet::Options{paths(), launchEnvironment(), nullptr, bridge_, backends_, &clock_});
    return *fleet_;
  }

  // Reopens the fleet over a journal whose numbers are used up: from here on
  // every event write fails, as on a full or failing disk.
  Fleet& breakJournal() {
    std::ofstream(paths().journal(), std::ios::app)
        << json::encode(Envelope{std::numeric_limits<int64_t>::max(), clock_.now(), EventAgentSeen{AgentID("-")}})
        << '\n';
    return open();
  }

  // Runs `body` on the fleet's strand to its end, as every fleet operation runs.
  template <class F>
  auto onFleet(F&& body) {
    return async::runUntilDone(ctx_, [&]() { return fleet_->serial().call(std::forward<F>(body)); });
  }

  // Checks `server` on the fleet's strand, as the Servers tab's check runs.
  ServerReport checkServer(const Server& server) {
    return async::runUntilDone(ctx_, [&]() {
      return asio::co_spawn(fleet_->serial().strand(), fleet_->checkServer(server, false), async::use_awaitable);
    });
  }

  TempDir dir_;
  asio::io_context ctx_;
  async::ManualClock clock_;
  std::optional<std::filesystem::path> bridge_;
  std::vector<std::shared_ptr<AgentFleetBackend>> backends_;
  std::unique_ptr<Fleet> fleet_;
};

// Points the journal's descriptor at /dev/full while it lives: every
// append fails as on a full disk.
class FullJournal {
 public:
  explicit FullJournal(const std::filesystem::path& journal) {
    const auto target = std::filesystem::canonical(journal);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) == target) fd_ = std::stoi(entry.path().filename());
    }
    if (fd_ < 0) return;
    saved_ = ::dup(fd_);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ::dup2(full, fd_);
    ::close(full);
  }
  ~FullJournal() {
    if (fd_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  bool armed() const { return fd_ >= 0; }

 private:
  int fd_ = -1, saved_ = -1;
};

}  // namespace kelvo::testing
