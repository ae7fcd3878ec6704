#pragma once
// Which agent tools are installed, which version each is, whether it is
// signed in and how its runs are paid, plus the notes the user should see
// about settings we route around.
//
// Installation comes from the captured launch environment; version and
// sign-in come from running the tools' own status commands ("--version",
// "auth status", "login status", ...) with short time-outs, since a tool's
// credential files are its own business and never read here. Every probe is
// a captured child in a process group of its own, killed as a group at its
// time-out: 10 s for versions, 15 s for sign-ins, 30 s for Cursor's slow
// "status". One harness thus takes at most 40 s, and the doctor examines the
// seven harnesses in parallel, so a report takes about as long as the
// slowest one, not the sum.
//
// Everything here blocks the calling thread; the daemon calls it from a
// task of its own.
#include <functional>
#include <optional>
#include <string>

#include "KelvoCore/async.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/reports.h"
#include "agents/launch_environment.h"
#include "agents/spawn.h"

namespace kelvo::Detect {

struct Timeouts {
  async::Duration version = std::chrono::seconds(10);
  async::Duration signIn = std::chrono::seconds(15);
  async::Duration cursorStatus = std::chrono::seconds(30);
};

// How probes run. Tests shorten the time-outs; the real-tool tests run each
// probe's command inside a loopback-only namespace through `run`.
struct Probes {
  Timeouts timeouts;
  // Runs one command to completion, killing its group at the time-out;
  // throws when it cannot be started. Empty: Spawn::capture.
  std::function<Spawn::Captured(const Spawn::Command&, async::Duration)> run;
  // The discovery window ends at this clock's now.
  async::Clock* clock = &async::systemClock();
};

// Examines one harness. Never throws.
HarnessStatus status(Harness harness, const LaunchEnvironment& env, const Probes& probes = {});

// Examines every harness in parallel, then adds the notes on the user's
// settings and the count of recent sessions. Harnesses come in
// allCases<Harness> order whichever probe ends first.
DoctorReport doctor(const LaunchEnvironment& env, bool onDeviceModel, const Probes& probes = {});

// The top-level "model_provider" of ~/.codex/config.toml (CodexConfig::setting).
std::optional<std::string> codexProvider(const Paths& paths);

}  // namespace kelvo::Detect
