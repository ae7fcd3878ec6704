#include "agents/adapters.h"

#include "agents/claude_adapter.h"
#include "agents/codex_adapter.h"
#include "agents/copilot_adapter.h"
#include "agents/cursor_adapter.h"
#include "agents/grok_adapter.h"
#include "agents/ombrel_adapter.h"
#include "agents/opencode_adapter.h"

namespace kelvo::Adapters {
namespace {

const ClaudeAdapter kClaude;
const CodexAdapter kCodex;
const CursorAdapter kCursor;
const OpencodeAdapter kOpencode;
const CopilotAdapter kCopilot;
const GrokAdapter kGrok;
const OmbrelAdapter kOmbrel;

}  // namespace

const HarnessAdapter& adapter(Harness harness) {
  switch (harness) {
    case Harness::claudeCode: return kClaude;
    case Harness::codex: return kCodex;
    case Harness::cursor: return kCursor;
    case Harness::opencode: return kOpencode;
    case Harness::copilot: return kCopilot;
    case Harness::grok: return kGrok;
    case Harness::ombrel: return kOmbrel;
  }
  return kClaude;  // unreachable: every harness is listed above
}

std::unique_ptr<StreamParser> parser(const TurnRequest& request, const Paths& paths) {
  if (request.candidate.harness == Harness::codex) return kCodex.parser(request, paths.codexSessions());
  if (request.candidate.harness == Harness::copilot) return kCopilot.parser(request, paths.copilotSessions());
  return adapter(request.candidate.harness).parser(request);
}

}  // namespace kelvo::Adapters
