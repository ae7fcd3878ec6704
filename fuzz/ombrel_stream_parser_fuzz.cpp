// ombrel's JSON reply, whole or in lines.
#include "agents/ombrel_parser.h"
#include "fuzz/stream_parser_fuzz.h"

KELVO_FUZZ_STREAM_PARSER(kelvo::OmbrelParser(kelvo::ModelID("ombrel-1")))
