// Claude Code's stream-json output, arbitrary lines included.
#include "agents/claude_stream_parser.h"
#include "fuzz/stream_parser_fuzz.h"

KELVO_FUZZ_STREAM_PARSER(kelvo::ClaudeStreamParser(kelvo::ModelID("claude-sonnet-5-5"), [] { return 1.0e9; }))
