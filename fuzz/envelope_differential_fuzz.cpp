// One journal line through both of the journal's decoders: simdjson's
// (replay) and nlohmann's (the socket, and replay's judge of any line
// simdjson leaves undecided). Whatever simdjson reads, nlohmann must read to
// the same envelope, down to its encoded bytes; whatever the rules refuse on
// simdjson's side, nlohmann must refuse; and the journal's verdict is
// nlohmann's on every line.
#include "KelvoCore/envelope_decoder.h"
#include "KelvoCore/json.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EnvelopeDecoder decoder;
  const std::string_view line = fuzz::bytes(data, size);
  const std::optional<Envelope> tree = EnvelopeDecoder::decodeTree(line);
  Envelope fast;
  switch (decoder.decodeFast(line, fast)) {
    case EnvelopeDecoder::Fast::read:
      fuzz::require(tree.has_value(), "a line simdjson reads, nlohmann reads");
      fuzz::require(*tree == fast, "both decoders read the same envelope");
      fuzz::require(json::encode(*tree) == json::encode(fast), "both envelopes encode to the same bytes");
      break;
    case EnvelopeDecoder::Fast::refused:
      fuzz::require(!tree.has_value(), "a line the rules refuse on simdjson's side, nlohmann refuses");
      break;
    case EnvelopeDecoder::Fast::undecided:
      break;
  }
  const std::optional<Envelope> replayed = decoder.decode(line);
  fuzz::require(replayed.has_value() == tree.has_value(), "replay keeps exactly the lines nlohmann reads");
  fuzz::require(!replayed || *replayed == *tree, "replay reads nlohmann's envelope");
  return 0;
}
