// Copilot's plain-text output, billed to its plan so plan caps are read too.
#include "agents/plain_text_parser.h"
#include "fuzz/stream_parser_fuzz.h"

KELVO_FUZZ_STREAM_PARSER(kelvo::PlainTextParser(kelvo::ModelID("gpt-6-luna"), kelvo::PlanID::copilot()))
