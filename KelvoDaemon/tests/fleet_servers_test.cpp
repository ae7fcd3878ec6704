#include <gtest/gtest.h>

#include <fstream>

#include "agents/tests/child_support.h"
#include "agents/tests/remote_support.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/held_work.h"
#include "KelvoDaemon/tests/turn_support.h"

namespace kelvo {
namespace {

using SignIn = HarnessStatus::SignIn;

class FleetServers : public testing::FleetFixture {
 protected:
  // An ssh stand-in that runs `body` for every call.
  void fakeSsh(const std::string& body) {
    fleet_->sshExecutable = testing::writeExecutable(dir_ / "bin" / "ssh", "#!/bin/sh\n" + body + "\n").string();
  }
  // A stand-in whose doctor prints these lines.
  void doctorSays(const std::string& lines) { fakeSsh("printf '" + lines + "'"); }

  // Runs `body` on the fleet's strand to its end, as every fleet operation runs.
  template <class F>
  auto onStrand(F&& body) {
    return async::runUntilDone(
        ctx_, [&]() { return asio::co_spawn(fleet_->serial().strand(), std::forward<F>(body), async::use_awaitable); });
  }
  ServerReport check(const Server& server) {
    return onStrand([&]() -> async::awaitable<ServerReport> {
      ServerReport report = co_await fleet_->checkServer(server, false);
      co_return report;
    });
  }
  std::vector<Harness> cached(const std::string& host) const {
    std::vector<Harness> out;
    for (const auto& status : fleet_->remote.at(host)) out.push_back(status.harness);
    return out;
  }
};

const Server kBox{"box", "me@box.example", "~/work"};

// Only tools that are there, not signed out and on a plan can take work.
TEST_F(FleetServers, CachesTheRoutableToolsAndReportsThemAll) {
  open();
  struct Case {
    const char* doctor;
    std::vector<Harness> cached;
  };
  const Case cases[] = {
      {"claude\\t/c\\t1\\tsignedout\\ncodex\\t\\t\\t\\n", {}},
      {"claude\\t/c\\t1\\tapikey\\ncodex\\t/x\\t1\\tplan\\n", {Harness::codex}},
      {"claude\\t/c\\t1\\tplan:max\\ncodex\\t/x\\t1\\tunclear\\n", {Harness::claudeCode, Harness::codex}},
  };
  for (const auto& c : cases) {
    doctorSays(c.doctor);
    const ServerReport report = check(kBox);
    EXPECT_FALSE(report.error) << c.doctor;
    EXPECT_EQ(report.harnesses.size(), 2u) << c.doctor;
    EXPECT_EQ(cached(kBox.host), c.cached) << c.doctor;
  }
}

TEST_F(FleetServers, AFailedCheckDropsTheHostsEntryForEveryServerName) {
  open();
  doctorSays("codex\\t/x\\t1\\tplan\\n");
  check(kBox);
  ASSERT_TRUE(fleet_->remote.contains(kBox.host));

  fakeSsh("echo 'Connection closed by 10.0.0.7' >&2; exit 255");
  const Server sameHost{"other", kBox.host, "/srv"};
  const ServerReport report = check(sameHost);
  EXPECT_EQ(report, (ServerReport{sameHost, {}, "Connection closed by 10.0.0.7"}));
  EXPECT_FALSE(fleet_->remote.contains(kBox.host));

  const Server invalid{"bad", "-oProxyCommand=id", "/srv"};
  EXPECT_TRUE(check(invalid).error);
  EXPECT_TRUE(fleet_->remote.empty());
}

// The check blocks on ssh; the fleet must go on serving meanwhile. The
// stand-in answers only once another fleet operation has run; were the check
// holding the strand, it would give up and the report would carry an error.
TEST_F(FleetServers, TheFleetServesWhileACheckRuns) {
  open();
  const auto release = dir_ / "release";
  fakeSsh("i=0; while [ ! -e '" + release.string() + "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n" +
          "[ -e '" + release.string() + "' ] || exit 3\nprintf 'codex\\t/x\\t1\\tplan\\n'");
  auto report = asio::co_spawn(fleet_->serial().strand(), fleet_->checkServer(kBox, false), asio::use_future);
  onStrand([&]() -> async::awaitable<void> {
    std::ofstream(release) << "go";
    co_return;
  });
  ASSERT_TRUE(
      testing::runUntil(ctx_, [&] { return report.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_FALSE(report.get().error);
  EXPECT_EQ(cached(kBox.host), std::vector<Harness>{Harness::codex});
}

// Every preview naming a server with no cached tools wants it checked; a
// burst of them runs one ssh check and each gets its report. A check with
// the connector install is another check, and one asked for after the
// first ended runs afresh.
TEST_F(FleetServers, ChecksOfOneServerUnderWayAreShared) {
  open();
  Settings settings;
  settings.servers = {kBox};
  fleet_->emit(EventSettingsChanged{settings});
  fakeSsh("echo 'Connection closed by 10.0.0.7' >&2; exit 255");
  testing::HeldWork held;
  fleet_->offload = held.launcher();
  const auto preview = [this] {
    const Ask ask{"@box run the suite", std::nullopt, std::nullopt, std::nullopt, AskSource::text, {}};
    return asio::co_spawn(fleet_->serial().strand(), [this, ask] { return fleet_->preview(ask); }, asio::use_future);
  };
  const auto checkWith = [this](bool install) {
    return asio::co_spawn(fleet_->serial().strand(), [this, install] { return fleet_->checkServer(kBox, install); },
                          asio::use_future);
  };

  std::vector<std::future<RoutePlan>> previews;
  for (int i = 0; i < 3; ++i) previews.push_back(preview());
  auto plain = checkWith(false), installing = checkWith(true);
  testing::drain(ctx_);
  EXPECT_EQ(held.jobs.size(), 2u) << "one check without the install, one with it";

  held.release();
  const auto allReady = [&] {
    return std::all_of(previews.begin(), previews.end(), [](const auto& p) { return testing::ready(p); }) &&
           testing::ready(plain) && testing::ready(installing);
  };
  ASSERT_TRUE(testing::pumpUntil(ctx_, allReady));
  for (auto& p : previews) EXPECT_EQ(p.get(), RoutePlan(RouteUnavailable{"box: Connection closed by 10.0.0.7"}));
  EXPECT_EQ(plain.get(), (ServerReport{kBox, {}, "Connection closed by 10.0.0.7"}));
  EXPECT_TRUE(installing.get().error);
  EXPECT_TRUE(fleet_->checks.empty());

  auto again = preview();
  testing::drain(ctx_);
  EXPECT_EQ(held.jobs.size(), 1u);
  held.release();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return testing::ready(again); }));
}

}  // namespace
}  // namespace kelvo
