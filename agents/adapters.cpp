#include "agents/adapters.h"

#include <array>
#include <string>

#include "agents/claude_adapter.h"
#include "agents/cursor_adapter.h"
#include "agents/grok_adapter.h"
#include "agents/ombrel_adapter.h"

namespace kelvo::Adapters {
namespace {

// Reports nothing; the turn runner makes up the finish.
class SilentParser final : public StreamParser {
 public:
  std::vector<AgentSignal> consume(std::string_view) override { return {}; }
  std::vector<AgentSignal> end(int32_t, const std::string&) override { return {}; }
};

// Stands for a harness whose adapter is not part of this build.
class UnavailableAdapter final : public HarnessAdapter {
 public:
  explicit UnavailableAdapter(Harness harness) : harness_(harness) {}
  Harness harness() const override { return harness_; }
  LaunchSpec launch(const TurnRequest&, const LaunchEnvironment&) const override {
    throw AdapterError::unsupported(std::string(displayName(harness_)) + " turns are not available in this build.");
  }
  std::unique_ptr<StreamParser> parser(const TurnRequest&) const override { return std::make_unique<SilentParser>(); }

 private:
  Harness harness_;
};

const ClaudeAdapter kClaude;
const CursorAdapter kCursor;
const GrokAdapter kGrok;
const OmbrelAdapter kOmbrel;
const std::array<UnavailableAdapter, 3> kUnavailable{
    UnavailableAdapter(Harness::codex), UnavailableAdapter(Harness::opencode), UnavailableAdapter(Harness::copilot)};

}  // namespace

const HarnessAdapter& adapter(Harness harness) {
  if (harness == Harness::claudeCode) return kClaude;
  if (harness == Harness::cursor) return kCursor;
  if (harness == Harness::grok) return kGrok;
  if (harness == Harness::ombrel) return kOmbrel;
  for (const auto& unavailable : kUnavailable)
    if (unavailable.harness() == harness) return unavailable;
  return kUnavailable.front();
}

std::unique_ptr<StreamParser> parser(const TurnRequest& request, const Paths&) {
  return adapter(request.candidate.harness).parser(request);
}

}  // namespace kelvo::Adapters
