#pragma once
// Software updates. A Linux build has no updater of its own (packages update
// the app), so it behaves as a build without an update signing key:
// "Check for Updates…" is disabled, the settings window offers no check and
// shows `note()`, and nothing is ever checked. The interface keeps the
// places that would drive an updater testable with a stand-in.
#include <string>

namespace orvane::shell {

class Updater {
 public:
  virtual ~Updater() = default;
  // False: no update check exists in this build.
  virtual bool available() const = 0;
  // A check the user asked for, now.
  virtual void checkNow() = 0;
  // The settings' "check for updates" switch, applied on every render.
  virtual void setAutomaticChecks(bool on) = 0;
  // The line the settings window shows about updates; empty when none.
  virtual std::string note() const = 0;
};

class NullUpdater final : public Updater {
 public:
  bool available() const override { return false; }
  void checkNow() override {}
  void setAutomaticChecks(bool) override {}
  std::string note() const override { return "Updates are off in this build."; }
};

}  // namespace orvane::shell
