/*
 * Turns one request into what is needed to start the tool and to read what it prints. The launch
 * method fills in the program, arguments, environment, folder and input. Its arguments come from a
 * helper that also reads the user's configuration for private or contained turns, and the API key
 * goes in by way of the environment. The two parser overloads differ only in whether the parser
 * gets a session folder. Nothing is kept between calls.
 */
#include "agents/codex_adapter.h"

#include <algorithm>

#include "KelvoCore/json.h"
#include "agents/codex_config.h"
#include "agents/codex_stream_parser.h"
#include "agents/launch_environment.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

// Codex has no level above xhigh.
std::string effortWord(Effort effort) {
  return effort == Effort::max ? "xhigh" : std::string(json::rawName(effort));
}

// True only when the turn is billed to an OpenAI key and the request carries one, so launch may
// dereference request.apiKey after it without a further check.
bool usesAPIKey(const TurnRequest& request) {
  const auto* key = std::get_if<BillingAPIKey>(&request.candidate.billing);
  return key != nullptr && key->_0 == Provider::openai && request.apiKey.has_value();
}

// An address that can stand in a quoted TOML string as it is.
bool isPlainURL(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    // A quote would end the TOML string early and a backslash would start an escape. The cast
    // matters where char is signed: byte 0xC3 would be negative there and count as a control
    // character.
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"' || c == '\\';
  });
}

std::vector<std::string> arguments(const TurnRequest& request, const Paths& paths) {
  // This one checked reference decides both the word "resume" and the positional after "--", so
  // the two appear together or not at all.
  const auto& ref = SessionRef::checked(request.sessionRef);
  std::vector<std::string> args{"exec"};
  if (ref) args.push_back("resume");
  args.insert(args.end(), {"--json", "--skip-git-repo-check", "-m", request.candidate.model.rawValue, "-c",
                           "model_reasoning_effort=" + effortWord(request.candidate.effort), "-c",
                           "sandbox_mode=\"workspace-write\""});
  if (request.privacy || request.contained) {
    args.push_back("--ignore-user-config");
    // An address that is absent or not plain is left out without an error, and the turn goes ahead
    // without the override.
    if (auto url = CodexConfig::setting(paths, "openai_base_url"); url && isPlainURL(*url))
      args.insert(args.end(), {"-c", "openai_base_url=\"" + *url + "\""});
  }
  // Given on every run, not just private ones: a -c value overrides config.toml, which is still
  // read when --ignore-user-config is absent.
  args.insert(args.end(), {"-c", "model_provider=openai"});
  args.push_back("--");
  if (ref) args.push_back(*ref);
  // A new thread ends in "-- -" and a resumed one in "-- THREAD -"; the prompt itself travels in
  // spec.input.
  args.push_back("-");
  return args;
}

}  // namespace

LaunchSpec CodexAdapter::launch(const TurnRequest& request, const LaunchEnvironment& env) const {
  LaunchSpec spec;
  spec.executable = env.executable(harness());
  spec.arguments = arguments(request, env.paths);
  spec.environment = env.base;
  // Set after the base environment is in place, so the request's key replaces a CODEX_API_KEY
  // already there.
  if (usesAPIKey(request)) spec.environment["CODEX_API_KEY"] = *request.apiKey;
  spec.directory = request.workspace;
  spec.input = request.prompt;
  return spec;
}

std::unique_ptr<StreamParser> CodexAdapter::parser(const TurnRequest& request) const {
  return std::make_unique<CodexStreamParser>(request.candidate.model, std::nullopt);
}

std::unique_ptr<StreamParser> CodexAdapter::parser(const TurnRequest& request,
                                                   const std::filesystem::path& sessions) const {
  return std::make_unique<CodexStreamParser>(request.candidate.model, sessions);
}

}  // namespace kelvo
