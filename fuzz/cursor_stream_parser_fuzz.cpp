// cursor-agent's stream-json output.
#include "agents/cursor_stream_parser.h"
#include "fuzz/stream_parser_fuzz.h"

// The model is the only setting here; no clock or plan is passed.
KELVO_FUZZ_STREAM_PARSER(kelvo::CursorStreamParser(kelvo::ModelID("cursor-auto")))
