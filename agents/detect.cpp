#include "agents/detect.h"

#include <algorithm>
#include <future>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvoCore/brand.h"
#include "KelvoCore/enum_table.h"
#include "KelvoCore/log.h"
#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "KelvoCore/utf8.h"
#include "agents/claude_profile.h"
#include "agents/codex_config.h"
#include "agents/discovery.h"
#include "agents/output_parsing.h"

namespace kelvo::Detect {
namespace {

namespace fs = std::filesystem;
using SignIn = HarnessStatus::SignIn;

constexpr std::string_view kNotInstalled = "Not installed";
constexpr std::string_view kAPIKeyNote = "Signed in with an API key: every send is billed per token.";
constexpr std::string_view kCursorNote =
    "Print mode cannot ask for permission, so Cursor refuses commands that need approval.";
constexpr std::string_view kUnverifiedNote = "Written from public docs; not verified on this computer.";
constexpr std::string_view kGrokNote = "Runs on your Grok plan. Edits go through; a command that needs approval is refused.";
constexpr std::string_view kOmbrelNote = "Runs the model in Ombrel's cloud. Off until you turn it on.";

// What Claude Code's "auth status" gives as "authMethod" for a subscription
// sign-in, and the consumer Grok service's domain in grok's "models" output.
constexpr std::string_view kClaudeSubscription = "claude.ai";
constexpr std::string_view kGrokConsumerDomain = "grok.com";

// A tool prints what it likes; a version or plan name longer than this is
// not one, and is cut.
constexpr size_t kVersionLength = 80;
constexpr size_t kPlanTypeLength = 40;

constexpr size_t kRecentLimit = 200;
constexpr size_t kListedDropped = 4;

struct Reading {
  SignIn signIn = SignIn::unknown;
  std::optional<Billing> billing;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

Spawn::Captured captureNow(const Spawn::Command& command, async::Duration timeout) {
  asio::io_context ctx;
  return async::runUntilDone(ctx, [&] { return Spawn::capture(command, timeout); });
}

// None when the probe could not be started: it gave no answer.
std::optional<Spawn::Captured> probe(const std::string& executable, std::vector<std::string> arguments,
                                     async::Duration timeout, const LaunchEnvironment& env, const Probes& probes) {
  const Spawn::Command command{executable, std::move(arguments), env.base, std::nullopt, std::nullopt};
  try {
    return probes.run ? probes.run(command, timeout) : captureNow(command, timeout);
  } catch (const std::exception& e) {
    log::info("detect", "A probe of " + log::abbreviateHome(executable) + " did not start: " + e.what());
    return std::nullopt;
  }
}

// The first line with more than spaces and tabs, trimmed of them.
std::string versionLine(const std::string& output) {
  for (std::string_view line : text::lines(output)) {
    const std::string_view trimmed = text::trimmedOf(line, " \t");
    if (!trimmed.empty()) return UntrustedText(trimmed).shortened(kVersionLength);
  }
  return {};
}

PlanID claudePlan(const std::string* subscriptionType) {
  if (subscriptionType == nullptr || subscriptionType->empty()) return PlanID::claude();
  const std::string type = UntrustedText(*subscriptionType).shortened(kPlanTypeLength);
  return PlanID{Provider::anthropic, "Claude " + text::upperFirst(type) + " plan"};
}

Reading readClaude(const Spawn::Captured& out) {
  const auto doc = json::Value::parse(out.stdout, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  const json::Value* loggedIn = J::member(doc, "loggedIn");
  if (loggedIn == nullptr || !loggedIn->is_boolean() || !loggedIn->get<bool>()) return {SignIn::signedOut, {}};
  const std::string* method = J::string(doc, "authMethod");
  if (method != nullptr && contains(*method, kClaudeSubscription))
    return {SignIn::signedIn, BillingPlan{claudePlan(J::string(doc, "subscriptionType"))}};
  return {SignIn::signedIn, BillingAPIKey{Provider::anthropic}};
}

Reading readCodex(const Spawn::Captured& out) {
  // The two streams apart, so no word is made across their seam.
  const std::string said = text::lowercased(out.string() + "\n" + sanitizeUTF8(out.stderr));
  if (contains(said, "chatgpt")) return {SignIn::signedIn, BillingPlan{PlanID::chatgpt()}};
  if (contains(said, "api key")) return {SignIn::signedIn, BillingAPIKey{Provider::openai}};
  if (contains(said, "not logged in")) return {SignIn::signedOut, {}};
  return {};
}

// "not logged in" holds "logged in": the negative is tested first.
bool saysLoggedIn(std::string_view said) { return contains(said, "logged in") && !contains(said, "not logged in"); }

Reading readCursor(const Spawn::Captured& out) {
  const std::string said = text::lowercased(out.string());
  if (saysLoggedIn(said)) return {SignIn::signedIn, BillingPlan{PlanID::cursor()}};
  if (contains(said, "not logged in") || contains(said, "login")) return {SignIn::signedOut, {}};
  return {};
}

Reading readGrok(const Spawn::Captured& out) {
  const std::string said = text::lowercased(out.string());
  if (saysLoggedIn(said)) {
    if (!contains(said, kGrokConsumerDomain) && contains(said, "api key"))
      return {SignIn::signedIn, BillingAPIKey{Provider::xai}};
    return {SignIn::signedIn, BillingPlan{PlanID::grok()}};
  }
  if (contains(said, "not logged") || contains(said, "sign in") || contains(said, "log in"))
    return {SignIn::signedOut, {}};
  return {};
}

// An account answers with its address; anything else, a time-out included,
// means no usable sign-in.
Reading readOmbrel(const Spawn::Captured& out) {
  if (out.exitCode == 0 && contains(out.string(), "@")) return {SignIn::signedIn, BillingPlan{PlanID::ombrel()}};
  return {SignIn::signedOut, {}};
}

struct SignInProbe {
  std::vector<std::string> arguments;
  async::Duration Timeouts::*timeout;
  Reading (*read)(const Spawn::Captured&);
};

// opencode and Copilot have no status command we can rely on.
std::optional<SignInProbe> signInProbe(Harness harness) {
  switch (harness) {
    case Harness::claudeCode: return SignInProbe{{"auth", "status"}, &Timeouts::signIn, readClaude};
    case Harness::codex: return SignInProbe{{"login", "status"}, &Timeouts::signIn, readCodex};
    case Harness::cursor: return SignInProbe{{"status"}, &Timeouts::cursorStatus, readCursor};
    case Harness::grok: return SignInProbe{{"models"}, &Timeouts::signIn, readGrok};
    case Harness::ombrel: return SignInProbe{{"whoami"}, &Timeouts::signIn, readOmbrel};
    case Harness::opencode:
    case Harness::copilot: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> notes(Harness harness, const std::optional<Billing>& billing) {
  std::vector<std::string> out;
  if (billing && std::holds_alternative<BillingAPIKey>(*billing)) out.emplace_back(kAPIKeyNote);
  switch (harness) {
    case Harness::cursor: out.emplace_back(kCursorNote); break;
    case Harness::opencode:
    case Harness::copilot: out.emplace_back(kUnverifiedNote); break;
    case Harness::grok: out.emplace_back(kGrokNote); break;
    case Harness::ombrel: out.emplace_back(kOmbrelNote); break;
    case Harness::claudeCode:
    case Harness::codex: break;
  }
  return out;
}

std::string codexNote(const std::string& provider) {
  return "Codex: your config sets model_provider to " + provider + ". " + std::string(Brand::name) +
         " pins it to openai for its agents.";
}

bool isKeyVariable(const std::string& name) { return name.ends_with("_API_KEY") || name.ends_with("_TOKEN"); }

// A key left out of the agents' environment is still usable: saved in the
// settings, it is handed to the tool for the turns billed to it.
std::string droppedNote(const std::vector<std::string>& dropped) {
  std::string listed;
  for (size_t i = 0; i < std::min(dropped.size(), kListedDropped); ++i) listed += (i ? ", " : "") + dropped[i];
  std::string note = "Your shell exports " + std::to_string(dropped.size()) + " endpoint or credential variable" +
                     (dropped.size() == 1 ? "" : "s") + " (" + listed + "). " + std::string(Brand::name) +
                     " leaves them out of its agents.";
  if (std::any_of(dropped.begin(), dropped.end(), isKeyVariable))
    note += " To use an API key, save it in " + std::string(Brand::name) + "'s settings.";
  return note;
}

std::vector<std::string> routedAround(const LaunchEnvironment& env) {
  const Paths& paths = env.paths;
  std::vector<std::string> out =
      ClaudeProfile::build(paths.claudeUserSettings(), paths.root.string(), paths.home, false).notes;
  if (auto provider = codexProvider(paths); provider && *provider != "openai") out.push_back(codexNote(*provider));
  if (!env.dropped.empty()) out.push_back(droppedNote(env.dropped));
  return out;
}

}  // namespace

HarnessStatus status(Harness harness, const LaunchEnvironment& env, const Probes& probes) {
  HarnessStatus out;
  out.harness = harness;
  out.fragile = fragile(harness);
  const auto found = env.executables.find(harness);
  if (found == env.executables.end()) {
    out.notes = {std::string(kNotInstalled)};
    return out;
  }
  out.path = found->second;
  if (auto version = probe(found->second, {"--version"}, probes.timeouts.version, env, probes))
    out.version = versionLine(version->string());
  Reading reading;
  if (auto signIn = signInProbe(harness))
    if (auto answer = probe(found->second, signIn->arguments, probes.timeouts.*signIn->timeout, env, probes))
      reading = signIn->read(*answer);
  out.signIn = reading.signIn;
  out.billing = reading.billing;
  out.notes = notes(harness, reading.billing);
  return out;
}

DoctorReport doctor(const LaunchEnvironment& env, bool onDeviceModel, const Probes& probes) {
  // One thread per harness: each probe blocks its thread until the tool
  // answers or its time-out passes. Waiting on the futures in allCases order
  // keeps the report's order whichever probe ends first.
  std::vector<std::future<HarnessStatus>> examined;
  for (Harness harness : allCases<Harness>)
    examined.push_back(std::async(std::launch::async, [&env, &probes, harness] { return status(harness, env, probes); }));

  DoctorReport report;
  report.routedAround = routedAround(env);
  report.discoveredSessions = static_cast<int64_t>(
      Discovery::recent(env.paths, kRecentLimit, Discovery::window, probes.clock->now(),
                        Discovery::temporaryRoots(env.base))
          .size());
  report.onDeviceModel = onDeviceModel;
  for (auto& harness : examined) report.harnesses.push_back(harness.get());
  const auto ombrel = std::ranges::find(report.harnesses, Harness::ombrel, &HarnessStatus::harness);
  report.ombrel = ombrel != report.harnesses.end() && ombrel->path && ombrel->signIn != SignIn::signedOut;
  return report;
}

std::optional<std::string> codexProvider(const Paths& paths) { return CodexConfig::setting(paths, "model_provider"); }

}  // namespace kelvo::Detect
