// One journal line, or one pushed `event` frame's envelope: decoded, it must
// encode again and read back the same, since the daemon folds what a replay
// of the written line yields; and the line is the bytes nlohmann's own
// serializer writes for it, which stored journals hold.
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
  const json::Value tree = json::toValue(envelope);
  fuzz::require(line == tree.dump(-1, ' ', false, json::Value::error_handler_t::replace),
                "an envelope is written as nlohmann writes it");
  Envelope again;
  try {
    again = json::decode<Envelope>(line);
  } catch (const json::DecodeError&) {
    fuzz::require(false, "an encoded envelope decodes");
  }
  fuzz::require(again == envelope, "an envelope reads back the same");
  return 0;
}
