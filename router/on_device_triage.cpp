#include "router/on_device_triage.h"

#include <stdexcept>

#include "KelvoCore/async.h"
#include "KelvoCore/json.h"
#include "KelvoCore/text.h"

namespace kelvo {
namespace {

class NoLanguageModel final : public SystemLanguageModel {
 public:
  bool isAvailable() const override { return false; }
  asio::awaitable<std::string> respond(GenerationRequest) override {
    throw std::runtime_error("no on-device language model on this computer");
    co_return std::string();
  }
};

GenerationRequest requestFor(std::string_view text) {
  return GenerationRequest{std::string(OnDeviceTriage::instructions),
                           "Request:\n" + std::string(text::prefixCharacters(text, OnDeviceTriage::promptCharacters)),
                           triage_output::schema};
}

}  // namespace

std::shared_ptr<SystemLanguageModel> systemLanguageModel() {
  static const std::shared_ptr<SystemLanguageModel> none = std::make_shared<NoLanguageModel>();
  return none;
}

OnDeviceTriage::OnDeviceTriage(std::shared_ptr<SystemLanguageModel> model) : model_(std::move(model)) {}

Triage OnDeviceTriage::merge(const Triage& heuristic, const TriageOutput& output) {
  TaskKind kind = json::fromRawName<TaskKind>(output.kind).value_or(heuristic.kind);
  return Triage(kind, output.difficulty, output.risky || heuristic.risky, heuristic.needsVision,
                Triage::Source::onDevice);
}

asio::awaitable<Triage> OnDeviceTriage::triage(std::string text, std::vector<std::string> attachments) {
  const Triage heuristic = HeuristicTriage::classify(text, attachments);
  std::shared_ptr<SystemLanguageModel> model = model_;  // outlives a triager dropped mid-call
  if (!model->isAvailable()) co_return heuristic;
  std::optional<TriageOutput> output;
  try {
    std::string content = co_await model->respond(requestFor(text));
    output = json::decode<TriageOutput>(content);
  } catch (const std::exception&) {
    // Refused, malformed or failed: the keyword result stands, silently.
  }
  co_return output ? merge(heuristic, *output) : heuristic;
}

namespace Triagers {

std::unique_ptr<Triager> best(std::shared_ptr<SystemLanguageModel> model) {
  if (model->isAvailable()) return std::make_unique<OnDeviceTriage>(std::move(model));
  return std::make_unique<HeuristicTriage>();
}

bool onDeviceAvailable(const SystemLanguageModel& model) { return model.isAvailable(); }

asio::awaitable<void> warmUp(std::shared_ptr<SystemLanguageModel> model) {
  OnDeviceTriage warm(model);
  std::string text = "rename one variable";
  co_await warm.triage(std::move(text), {});
}

void prewarm(const asio::any_io_executor& executor, std::shared_ptr<SystemLanguageModel> model) {
  if (!model->isAvailable()) return;
  asio::co_spawn(executor, warmUp(std::move(model)), asio::detached);
}

}  // namespace Triagers

}  // namespace kelvo
