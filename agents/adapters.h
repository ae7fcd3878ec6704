#pragma once
// The registry of agent-tool adapters: one per harness, each an immutable
// value that may be used from any thread. A harness whose adapter this
// build does not carry yet answers every launch with an `unsupported`
// refusal rather than failing later in a less readable way.
#include <memory>

#include "KelvoCore/paths.h"
#include "agents/turn_contract.h"

namespace kelvo::Adapters {

// The adapter of `harness`; it reports that harness.
const HarnessAdapter& adapter(Harness harness);

// A new parser for the request's turn. Codex's parser also reads the plan's
// rate limits from the session logs under `paths.home`, and Copilot's the
// turn's tokens, so the parser is chosen here, the same way for every
// backend, before the tool starts.
std::unique_ptr<StreamParser> parser(const TurnRequest& request, const Paths& paths);

}  // namespace kelvo::Adapters
