// One journal line, or one pushed `event` frame's envelope: decoded, it must
// encode again and read back the same, since the daemon folds what a replay
// of the written line yields.
#include "KelvoCore/event.h"
#include "KelvoCore/json.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Envelope envelope;
  try {
    envelope = json::decode<Envelope>(fuzz::bytes(data, size));
  } catch (const json::DecodeError&) {
    return 0;
  }
  std::string line;
  try {
    line = json::encode(envelope);
  } catch (const json::EncodeError&) {
    fuzz::require(false, "a decoded envelope encodes");
  }
  Envelope again;
  try {
    again = json::decode<Envelope>(line);
  } catch (const json::DecodeError&) {
    fuzz::require(false, "an encoded envelope decodes");
  }
  fuzz::require(again == envelope, "an envelope reads back the same");
  return 0;
}
