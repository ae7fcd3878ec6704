#pragma once
// What detection learns of one agent tool, here or on an ssh server, and the
// result of checking a server. Paths, versions and notes may come from
// another machine's output: whoever fills them redacts and shortens them
// first, so these records only carry text fit to show.
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "KelvoCore/fields.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/server.h"

namespace kelvo {

struct HarnessStatus {
  enum class SignIn { signedIn, signedOut, unknown };

  Harness harness = Harness::claudeCode;
  std::optional<std::string> path;  // the executable's full path
  std::optional<std::string> version;
  SignIn signIn = SignIn::unknown;
  std::optional<Billing> billing;
  bool fragile = false;            // the tool's integration is less certain
  std::vector<std::string> notes;  // sentences for the user

  static constexpr auto fields() {
    return std::tuple{field("harness", &HarnessStatus::harness), field("path", &HarnessStatus::path),
                      field("version", &HarnessStatus::version), field("signIn", &HarnessStatus::signIn),
                      field("billing", &HarnessStatus::billing), field("fragile", &HarnessStatus::fragile),
                      field("notes", &HarnessStatus::notes)};
  }
  friend bool operator==(const HarnessStatus&, const HarnessStatus&) = default;
};

inline constexpr EnumName<HarnessStatus::SignIn> kSignInNames[] = {
    {HarnessStatus::SignIn::signedIn, "signed-in"},
    {HarnessStatus::SignIn::signedOut, "signed-out"},
    {HarnessStatus::SignIn::unknown, "unknown"},
};
constexpr auto enumNames(HarnessStatus::SignIn) { return std::span(kSignInNames); }

// One server check: the tools found there, or why the check failed (then
// `harnesses` is empty).
struct ServerReport {
  Server server;
  std::vector<HarnessStatus> harnesses;
  std::optional<std::string> error;

  static constexpr auto fields() {
    return std::tuple{field("server", &ServerReport::server), field("harnesses", &ServerReport::harnesses),
                      field("error", &ServerReport::error)};
  }
  friend bool operator==(const ServerReport&, const ServerReport&) = default;
};

}  // namespace kelvo
