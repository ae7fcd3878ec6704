#include "agents/opencode_adapter.h"

#include "KelvoCore/json.h"
#include "agents/failure_reason.h"
#include "agents/launch_environment.h"
#include "agents/opencode_stream_parser.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

struct Prefix {
  std::string operator()(const BillingPlan&) const { return "github-copilot"; }
  std::string operator()(const BillingAPIKey& key) const { return std::string(json::rawName(key._0)); }
  std::string operator()(const BillingLocal&) const { return "ollama"; }
};

void checkBilling(const Billing& billing) {
  const auto* plan = std::get_if<BillingPlan>(&billing);
  if (plan != nullptr && plan->_0.provider != Provider::github)
    throw AdapterError::unsupported("opencode runs only with an API key, a local model or a Copilot plan.");
}

std::vector<std::string> arguments(const TurnRequest& request) {
  std::vector<std::string> args = {"run", "--format", "json", "--model", OpencodeAdapter::qualified(request.candidate)};
  if (const auto& ref = SessionRef::checked(request.sessionRef)) args.insert(args.end(), {"--session", *ref});
  args.push_back("--");
  return args;
}

Environment environment(const TurnRequest& request, const LaunchEnvironment& env) {
  Environment out = env.base;
  const auto* key = std::get_if<BillingAPIKey>(&request.candidate.billing);
  if (key != nullptr && request.apiKey) out[std::string(keyVariable(key->_0))] = *request.apiKey;
  return out;
}

}  // namespace

std::string OpencodeAdapter::qualified(const Candidate& candidate) {
  return std::visit(Prefix{}, candidate.billing) + "/" + candidate.model.rawValue;
}

LaunchSpec OpencodeAdapter::launch(const TurnRequest& request, const LaunchEnvironment& env) const {
  LaunchSpec spec;
  spec.executable = env.executable(harness());
  checkBilling(request.candidate.billing);
  spec.arguments = arguments(request);
  spec.input = request.prompt;
  spec.environment = environment(request, env);
  spec.directory = request.workspace;
  return spec;
}

std::unique_ptr<StreamParser> OpencodeAdapter::parser(const TurnRequest& request) const {
  return std::make_unique<OpencodeStreamParser>(request.candidate.model,
                                                FailureReason::planOf(request.candidate.billing));
}

}  // namespace kelvo
