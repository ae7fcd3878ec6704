#pragma once
// The records the daemon fills and the application shows: a tool-permission
// question and its verdict, an agent session found on disk, the detection
// status of one agent tool, a server check, the doctor report and the week's
// usage. They travel inside replies and two requests, so decoding is strict:
// every non-optional key is required, a wrong type anywhere fails the record,
// and nothing is defaulted. Derived values (`id`, `isLive`, `usable`) are
// computed on each read and never coded. Times are seconds since 1970.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "KelvoCore/fields.h"
#include "KelvoCore/model_catalog.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/server.h"
#include "KelvoCore/typed_id.h"
#include "KelvoCore/untrusted_text.h"

namespace kelvo {

struct PermissionAsk {
  AgentID agent;
  TurnID turn;
  std::string tool;
  UntrustedText input;  // the tool's input, summarised for the person who decides
  std::optional<std::string> toolUseID;

  static constexpr auto fields() {
    return std::tuple{field("agent", &PermissionAsk::agent), field("turn", &PermissionAsk::turn),
                      field("tool", &PermissionAsk::tool), field("input", &PermissionAsk::input),
                      field("toolUseID", &PermissionAsk::toolUseID)};
  }
  friend bool operator==(const PermissionAsk&, const PermissionAsk&) = default;
};

struct PermissionVerdict {
  bool allow = false;
  std::optional<std::string> message;  // for a refusal, why

  static constexpr auto fields() {
    return std::tuple{field("allow", &PermissionVerdict::allow), field("message", &PermissionVerdict::message)};
  }
  friend bool operator==(const PermissionVerdict&, const PermissionVerdict&) = default;
};

// A conversation an agent tool left on disk, which the user can continue.
struct DiscoveredSession {
  // A session whose last activity is less than this old is still going on.
  static constexpr double liveWindow = 20.0;

  Harness harness = Harness::claudeCode;
  std::string ref;        // the tool's own reference: what resuming needs
  std::string workspace;  // as the tool wrote it
  UntrustedText title;
  std::optional<ModelID> model;
  double lastActive = 0;
  std::string file;  // the session's file or folder

  // "<harness raw value>:<ref>", the ref unescaped: sessions of two tools
  // with the same ref stay apart.
  std::string id() const;
  // A lastActive after `now` counts as live.
  bool isLive(double now) const { return now - lastActive < liveWindow; }

  static constexpr auto fields() {
    return std::tuple{field("harness", &DiscoveredSession::harness), field("ref", &DiscoveredSession::ref),
                      field("workspace", &DiscoveredSession::workspace), field("title", &DiscoveredSession::title),
                      field("model", &DiscoveredSession::model), field("lastActive", &DiscoveredSession::lastActive),
                      field("file", &DiscoveredSession::file)};
  }
  friend bool operator==(const DiscoveredSession&, const DiscoveredSession&) = default;
};

struct HarnessStatus {
  enum class SignIn { signedIn, signedOut, unknown };

  Harness harness = Harness::claudeCode;
  std::optional<std::string> path;     // the executable; absent when not found
  std::optional<std::string> version;  // as the tool reported it
  SignIn signIn = SignIn::unknown;
  std::optional<Billing> billing;
  bool fragile = false;
  std::vector<std::string> notes;  // display order; always coded, even when empty

  Harness id() const { return harness; }
  // Found and not known to be signed out: an unknown sign-in may still work.
  bool usable() const { return path.has_value() && signIn != SignIn::signedOut; }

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

struct ServerReport {
  Server server;
  std::vector<HarnessStatus> harnesses;  // empty when the check failed
  std::optional<std::string> error;      // one sentence; absent on success

  static constexpr auto fields() {
    return std::tuple{field("server", &ServerReport::server), field("harnesses", &ServerReport::harnesses),
                      field("error", &ServerReport::error)};
  }
  friend bool operator==(const ServerReport&, const ServerReport&) = default;
};

struct DoctorReport {
  std::vector<HarnessStatus> harnesses;
  std::vector<std::string> routedAround;  // the user's tool settings we work around
  int64_t discoveredSessions = 0;
  bool onDeviceModel = false;
  bool ombrel = false;

  static constexpr auto fields() {
    return std::tuple{field("harnesses", &DoctorReport::harnesses), field("routedAround", &DoctorReport::routedAround),
                      field("discoveredSessions", &DoctorReport::discoveredSessions),
                      field("onDeviceModel", &DoctorReport::onDeviceModel), field("ombrel", &DoctorReport::ombrel)};
  }
  friend bool operator==(const DoctorReport&, const DoctorReport&) = default;
};

// Declared outside WeekReport for the same reason as PriceRates: clang wants
// a nested record with member initializers complete before the outer one.
struct WeekReportRow {
  ModelID model;
  int64_t turns = 0;
  int64_t succeeded = 0;
  TokenUsage usage;
  std::optional<double> listPriceUSD;  // absent when the model has no price; 0 is a price

  static constexpr auto fields() {
    return std::tuple{field("model", &WeekReportRow::model), field("turns", &WeekReportRow::turns),
                      field("succeeded", &WeekReportRow::succeeded), field("usage", &WeekReportRow::usage),
                      field("listPriceUSD", &WeekReportRow::listPriceUSD)};
  }
  friend bool operator==(const WeekReportRow&, const WeekReportRow&) = default;
};

struct WeekReport {
  using Row = WeekReportRow;

  double since = 0;
  std::vector<Row> rows;  // one per model that ran turns
  int64_t overrides = 0;
  int64_t escalations = 0;
  std::optional<double> strongestListPriceUSD;
  std::optional<double> listPriceUSD;

  static constexpr auto fields() {
    return std::tuple{field("since", &WeekReport::since), field("rows", &WeekReport::rows),
                      field("overrides", &WeekReport::overrides), field("escalations", &WeekReport::escalations),
                      field("strongestListPriceUSD", &WeekReport::strongestListPriceUSD),
                      field("listPriceUSD", &WeekReport::listPriceUSD)};
  }
  friend bool operator==(const WeekReport&, const WeekReport&) = default;
};

}  // namespace kelvo

// Hashes feed every field in declared order; an optional feeds its presence,
// then its value. Equal records hash alike.
#define KELVO_REPORT_HASH(T)                            \
  template <>                                           \
  struct std::hash<T> {                                 \
    size_t operator()(const T& value) const noexcept;   \
  }
KELVO_REPORT_HASH(kelvo::PermissionAsk);
KELVO_REPORT_HASH(kelvo::PermissionVerdict);
KELVO_REPORT_HASH(kelvo::DiscoveredSession);
KELVO_REPORT_HASH(kelvo::HarnessStatus);
KELVO_REPORT_HASH(kelvo::ServerReport);
KELVO_REPORT_HASH(kelvo::DoctorReport);
KELVO_REPORT_HASH(kelvo::WeekReportRow);
KELVO_REPORT_HASH(kelvo::WeekReport);
#undef KELVO_REPORT_HASH
