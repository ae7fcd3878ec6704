// opencode's run --format json output, billed to a plan so plan caps are read too.
#include "agents/opencode_stream_parser.h"
#include "fuzz/stream_parser_fuzz.h"

KELVO_FUZZ_STREAM_PARSER(kelvo::OpencodeStreamParser(kelvo::ModelID("gpt-6-luna"), kelvo::PlanID::copilot()))
