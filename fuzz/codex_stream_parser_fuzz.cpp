// Codex's exec --json output; no sessions folder, so nothing is read from disk.
#include "agents/codex_stream_parser.h"
#include "fuzz/stream_parser_fuzz.h"

KELVO_FUZZ_STREAM_PARSER(kelvo::CodexStreamParser(kelvo::ModelID("gpt-6-luna"), std::nullopt, [] { return 1.0e9; }))
