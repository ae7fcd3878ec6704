// Grok's JSON-lines output.
#include "agents/grok_stream_parser.h"
#include "fuzz/stream_parser_fuzz.h"

// Only the input varies between runs; the model is fixed.
KELVO_FUZZ_STREAM_PARSER(kelvo::GrokStreamParser(kelvo::ModelID("grok-5")))
