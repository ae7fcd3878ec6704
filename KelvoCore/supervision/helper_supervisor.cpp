#include "KelvoCore/supervision/helper_supervisor.h"

#include <exception>
#include <system_error>

#include "KelvoCore/log.h"

namespace kelvo {

using async::awaitable;
using async::use_awaitable;
using Status = HelperRegistrationStatus;

// One supervision run; callers wait on `done`, which is cancelled when it ends.
struct HelperSupervisor::Run {
  explicit Run(const async::Executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  std::optional<HelperOutcome> outcome;
  std::exception_ptr error;
  bool finished = false;
};

void logHelperLine(std::string_view line) { log::info("helper", log::abbreviateHome(line)); }

HelperSupervisor::HelperSupervisor(async::Executor executor, HelperServices services,
                                   HelperSupervisorOptions options)
    : serial_(std::move(executor)), services_(std::move(services)), options_(std::move(options)) {
  if (options_.graceAttempts < 0) options_.graceAttempts = 0;
  if (!options_.log) options_.log = logHelperLine;
  if (!options_.clock) options_.clock = &async::systemClock();
}

awaitable<HelperOutcome> HelperSupervisor::ensure() {
  return serial_.call([this] { return ensureOnStrand(); });
}

void HelperSupervisor::openLoginItems() { services_.registration->openLoginItems(); }

awaitable<void> HelperSupervisor::runInto(std::shared_ptr<Run> current) {
  try {
    current->outcome = co_await run();
  } catch (...) {
    current->error = std::current_exception();
  }
  running_.reset();
  current->finished = true;
  if (current->outcome) log("outcome: " + describe(*current->outcome));
  current->done.cancel();
}

awaitable<HelperOutcome> HelperSupervisor::ensureOnStrand() {
  auto current = running_;
  if (!current) {
    current = std::make_shared<Run>(async::Executor(serial_.strand()));
    running_ = current;
    // The run is its own task, so a caller that gives up does not end it for the others.
    serial_.spawn(runInto(current));
  }
  // A run whose steps never suspend has already ended here: spawning on our own strand runs it inline.
  if (!current->finished) co_await current->done.async_wait(async::as_tuple(use_awaitable));
  if (current->error) std::rethrow_exception(current->error);
  if (!current->outcome) throw std::system_error(asio::error::operation_aborted);
  co_return *current->outcome;
}

// g++ 12 destroys a non-trivial temporary twice when it sits in the same
// expression as a co_await; such arguments are named locals throughout.
awaitable<HelperOutcome> HelperSupervisor::run() {
  bool liveChild = childPID_ && services_.host->isRunning(*childPID_);
  if (!liveChild) childPID_.reset();
  auto checked = co_await check();
  Status status = services_.registration->status();
  log("diagnosis: " + describe(checked.diagnosis) + ", registration: " + describe(status) +
      ", background: " + (options_.useBackgroundService ? "true" : "false"));
  if (checked.diagnosis.is<HelperDiagnosis::Healthy>()) co_return healthyOutcome(status, liveChild, checked.ping);

  auto stalePID = checked.ping.peerPID();
  std::optional<HelperOutcome> cause;
  if (options_.useBackgroundService && repaired_) {
    log("repair already tried; using the child");
    cause = childCause(status);
  } else if (options_.useBackgroundService) {
    auto repairedOutcome = co_await repairService(checked.diagnosis, status, stalePID);
    if (!repairedOutcome) co_return HelperOutcome::Background{};
    cause = std::move(repairedOutcome);
  }
  HelperOutcome outcome = co_await fallback(cause, stalePID);
  co_return outcome;
}

// Grace pings, then the one repair. Absent: the service answers; otherwise the
// cause under which a child takes over (`stalePID` may be updated by grace).
awaitable<std::optional<HelperOutcome>> HelperSupervisor::repairService(const HelperDiagnosis& diagnosis,
                                                                        Status status,
                                                                        std::optional<pid_t>& stalePID) {
  if (diagnosis.is<HelperDiagnosis::Unreachable>() && status == Status::enabled) {
    auto g = co_await grace();
    if (g.healthy) co_return std::nullopt;
    stalePID = g.stalePID;
  }
  repaired_ = true;
  auto cause = co_await repair(status);
  if (cause) co_return cause;
  const auto answered = co_await waitForHealthy(stalePID, false);
  if (answered) co_return std::nullopt;
  log("re-registered helper did not answer");
  co_return HelperOutcome::WhileOpen{"The background helper did not answer."};
}

// After the one repair the child serves; the service may still wait for approval.
HelperOutcome HelperSupervisor::childCause(Status status) {
  if (status == Status::requiresApproval) return HelperOutcome::NeedsApproval{};
  return HelperOutcome::WhileOpen{};
}

HelperOutcome HelperSupervisor::healthyOutcome(Status status, bool liveChild, const HelperPing& ping) const {
  if (!options_.useBackgroundService) return HelperOutcome::WhileOpen{};
  if (liveChild && ping.peerPID() && *ping.peerPID() == *childPID_) {
    if (status == Status::requiresApproval) return HelperOutcome::NeedsApproval{};
    return HelperOutcome::WhileOpen{childReason_};
  }
  switch (status) {
    case Status::enabled: return HelperOutcome::Background{};
    case Status::requiresApproval: return HelperOutcome::NeedsApproval{};
    case Status::notRegistered:
    case Status::notFound: break;
  }
  return HelperOutcome::WhileOpen{};
}

awaitable<HelperSupervisor::Checked> HelperSupervisor::check() {
  HelperPing ping = co_await services_.probe->ping(options_.pingTimeout);
  std::optional<bool> signature;
  if (auto pid = ping.peerPID()) signature = services_.signature->matchesEmbedded(*pid);
  auto diagnosis = diagnose(ping, options_.expected, signature);
  co_return Checked{std::move(ping), std::move(diagnosis)};
}

// A registered service that is merely slow to start gets a few pings before
// it is torn down and registered again.
awaitable<HelperSupervisor::GraceResult> HelperSupervisor::grace() {
  const int attempts = options_.graceAttempts;
  for (int i = 0; i < attempts; ++i) {
    if (static_cast<size_t>(i) < options_.backoff.size()) co_await sleep(options_.backoff[i]);
    auto checked = co_await check();
    log("grace " + std::to_string(i + 1) + "/" + std::to_string(attempts) + ": " + describe(checked.diagnosis));
    if (checked.diagnosis.is<HelperDiagnosis::Healthy>()) co_return GraceResult{true, std::nullopt};
    if (checked.diagnosis.is<HelperDiagnosis::Stale>()) co_return GraceResult{false, checked.ping.peerPID()};
  }
  co_return GraceResult{};
}

awaitable<std::optional<HelperOutcome>> HelperSupervisor::repair(Status status) {
  auto& registration = *services_.registration;
  if (status == Status::requiresApproval) {
    log("registration needs approval");
    co_return HelperOutcome::NeedsApproval{};
  }
  std::optional<std::string> failure;
  try {
    if (status == Status::enabled) {
      co_await registration.unregisterService();
      log("unregistered");
    }
    co_await registration.registerService();
    log("registered");
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) {
    log("registration failed: " + *failure);
    co_return HelperOutcome::WhileOpen{"The background helper could not be registered."};
  }
  Status after = registration.status();
  if (after == Status::enabled) co_return std::nullopt;
  if (after == Status::requiresApproval) {
    log("registration needs approval");
    co_return HelperOutcome::NeedsApproval{};
  }
  log("registration after repair: " + describe(after));
  co_return HelperOutcome::WhileOpen{"The background helper is not registered."};
}

awaitable<HelperOutcome> HelperSupervisor::fallback(std::optional<HelperOutcome> cause,
                                                    std::optional<pid_t> stalePID) {
  if (stalePID) co_await stop(*stalePID);
  auto pid = services_.host->spawnChild();
  if (!pid) {
    log("child did not start");
    co_return HelperOutcome::Failed{HelperOutcome::didNotStart()};
  }
  log("child " + std::to_string(*pid) + " started");
  childPID_ = pid;
  childReason_.reset();
  if (cause)
    if (auto* w = std::get_if<HelperOutcome::WhileOpen>(&cause->value)) childReason_ = w->text;
  const auto answered = co_await waitForHealthy(stalePID, true);
  if (!answered) {
    // A child that runs but never answers would otherwise stay for the
    // app's whole life, and the next pass would start another beside it.
    if (childPID_) {
      const pid_t silent = *childPID_;
      childPID_.reset();
      if (services_.host->isRunning(silent)) {
        log("child " + std::to_string(silent) + " never answered");
        co_await stop(silent);
      }
    }
    co_return HelperOutcome::Failed{HelperOutcome::didNotStart()};
  }
  co_return cause.value_or(HelperOutcome::WhileOpen{});
}

awaitable<bool> HelperSupervisor::waitForHealthy(std::optional<pid_t> stalePID, bool respawn) {
  auto& host = *services_.host;
  const size_t pauses = options_.backoff.size();
  for (size_t i = 0; i <= pauses; ++i) {
    auto checked = co_await check();
    log("attempt " + std::to_string(i + 1) + ": " + describe(checked.diagnosis));
    if (checked.diagnosis.is<HelperDiagnosis::Healthy>()) co_return true;
    if (checked.diagnosis.is<HelperDiagnosis::Stale>() && stalePID && checked.ping.peerPID() == stalePID)
      co_await stop(*stalePID);
    if (respawn && childPID_ && !host.isRunning(*childPID_)) {
      pid_t old = *childPID_;
      childPID_ = host.spawnChild();
      log("child " + std::to_string(old) + " exited; started again: " + (childPID_ ? "true" : "false"));
      respawn = false;
    }
    if (i < pauses) co_await sleep(options_.backoff[i]);
  }
  co_return false;
}

awaitable<void> HelperSupervisor::stop(pid_t pid) {
  if (!terminated_.insert(pid).second) co_return;
  auto& host = *services_.host;
  bool sent = host.terminate(pid);
  log("stopping stale helper " + std::to_string(pid) + (sent ? ": sent" : ": refused"));
  if (!sent) co_return;
  for (auto pause : options_.exitWait) {
    if (!host.isRunning(pid)) co_return;
    co_await sleep(pause);
  }
  if (host.isRunning(pid)) log("stale helper " + std::to_string(pid) + " still running after the wait");
}

awaitable<void> HelperSupervisor::sleep(async::Duration d) { co_await options_.clock->sleep(d); }

void HelperSupervisor::log(const std::string& line) const { options_.log(line); }

}  // namespace kelvo
