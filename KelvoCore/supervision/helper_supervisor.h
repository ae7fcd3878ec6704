#pragma once
// Keeps one healthy daemon running for the application. Normally the daemon is
// the per-user background service; when that cannot answer, the supervisor
// repairs the registration once per lifetime, stops a stale daemon (each pid at
// most once, SIGTERM only) and falls back to a child that lives while the
// application is open. It reaches the world only through the four interfaces
// below, a Clock and a log function, so every decision runs against fakes.
//
// Serialised owner: every step runs on the supervisor's strand. Concurrent
// `ensure` calls share the one run in progress. The supervisor must outlive
// the runs it starts.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/async.h"
#include "KelvoCore/supervision/helper_health.h"

namespace kelvo {

// The background service with the system's service manager.
class HelperRegistration {
 public:
  virtual ~HelperRegistration() = default;
  virtual HelperRegistrationStatus status() = 0;
  // Registers (and starts) the service; throws the system's error.
  virtual async::awaitable<void> registerService() = 0;
  // Stops and removes the service; throws the system's error.
  virtual async::awaitable<void> unregisterService() = 0;
  // Shows the user where the service is allowed to start.
  virtual void openLoginItems() = 0;
};

class HelperProbe {
 public:
  virtual ~HelperProbe() = default;
  // Sends `hello` to the daemon's socket; never throws.
  virtual async::awaitable<HelperPing> ping(async::Duration timeout) = 0;
};

class HelperSignatureCheck {
 public:
  virtual ~HelperSignatureCheck() = default;
  // True: the process runs the bundled daemon; false: other code; absent: cannot tell.
  virtual std::optional<bool> matchesEmbedded(pid_t pid) = 0;
};

class HelperHost {
 public:
  virtual ~HelperHost() = default;
  // Starts (or returns the still running) child daemon; absent when it cannot start.
  virtual std::optional<pid_t> spawnChild() = 0;
  // True when a termination signal was sent.
  virtual bool terminate(pid_t pid) = 0;
  virtual bool isRunning(pid_t pid) = 0;
};

struct HelperServices {
  std::shared_ptr<HelperRegistration> registration;
  std::shared_ptr<HelperProbe> probe;
  std::shared_ptr<HelperSignatureCheck> signature;
  std::shared_ptr<HelperHost> host;
};

// The defaults are the application's settings.
struct HelperSupervisorOptions {
  ExpectedHelper expected;
  // False: never rely on the background service, always use a child.
  bool useBackgroundService = true;
  async::Duration pingTimeout = std::chrono::seconds(1);
  // Pauses between the attempts of a wait.
  std::vector<async::Duration> backoff = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                          std::chrono::seconds(1), std::chrono::seconds(2)};
  // Extra pings before a silent registered service is repaired (negative counts as 0).
  int graceAttempts = 2;
  // Pauses while a stopped daemon exits.
  std::vector<async::Duration> exitWait = std::vector<async::Duration>(20, std::chrono::milliseconds(250));
  async::Clock* clock = &async::systemClock();
  // Receives every log line; the default writes to the system log, category "helper".
  std::function<void(std::string_view)> log;
};

// Writes one line to the system log under "helper", the home folder shown as "~".
void logHelperLine(std::string_view line);

class HelperSupervisor {
 public:
  HelperSupervisor(async::Executor executor, HelperServices services, HelperSupervisorOptions options);

  // The only entry point of supervision; interface errors never escape it.
  async::awaitable<HelperOutcome> ensure();
  // Needs no run: it touches only the registration.
  void openLoginItems();

 private:
  struct Run;
  struct Checked {
    HelperPing ping;
    HelperDiagnosis diagnosis;
  };
  struct GraceResult {
    bool healthy = false;
    std::optional<pid_t> stalePID;
  };

  async::awaitable<HelperOutcome> ensureOnStrand();
  async::awaitable<HelperOutcome> run();
  // `run` to its end, its outcome or error kept in `current` for every waiter.
  async::awaitable<void> runInto(std::shared_ptr<Run> current);
  async::awaitable<Checked> check();
  async::awaitable<std::optional<HelperOutcome>> repairService(const HelperDiagnosis& diagnosis,
                                                               HelperRegistrationStatus status,
                                                               std::optional<pid_t>& stalePID);
  async::awaitable<GraceResult> grace();
  async::awaitable<std::optional<HelperOutcome>> repair(HelperRegistrationStatus status);
  async::awaitable<HelperOutcome> fallback(std::optional<HelperOutcome> cause, std::optional<pid_t> stalePID);
  async::awaitable<bool> waitForHealthy(std::optional<pid_t> stalePID, bool respawn);
  async::awaitable<void> stop(pid_t pid);
  static HelperOutcome childCause(HelperRegistrationStatus status);
  HelperOutcome healthyOutcome(HelperRegistrationStatus status, bool liveChild, const HelperPing& ping) const;
  async::awaitable<void> sleep(async::Duration d);
  void log(const std::string& line) const;

  async::Serial serial_;
  HelperServices services_;
  HelperSupervisorOptions options_;
  bool repaired_ = false;
  std::set<pid_t> terminated_;
  std::shared_ptr<Run> running_;
  std::optional<pid_t> childPID_;
  std::optional<std::string> childReason_;
};

}  // namespace kelvo
