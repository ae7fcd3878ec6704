#include "KelvoCore/envelope_decoder.h"

#include "KelvoCore/journal_file.h"
#include "KelvoCore/json_dom.h"

namespace kelvo {

static_assert(JournalFile::kLinePadding >= simdjson::SIMDJSON_PADDING, "simdjson reads this far past a line");

struct EnvelopeDecoder::Parser {
  simdjson::dom::parser dom;
};

EnvelopeDecoder::EnvelopeDecoder() : parser_(std::make_unique<Parser>()) {}
EnvelopeDecoder::~EnvelopeDecoder() = default;

EnvelopeDecoder::Fast EnvelopeDecoder::decodeFast(std::string_view line, Envelope& out, bool padded) {
  switch (json::decodeDom(parser_->dom, line, out, padded)) {
    case json::DomVerdict::read: return Fast::read;
    case json::DomVerdict::refused: return Fast::refused;
    case json::DomVerdict::undecided: break;
  }
  return Fast::undecided;
}

std::optional<Envelope> EnvelopeDecoder::decodeTree(std::string_view line) {
  try {
    return json::decode<Envelope>(line);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  } catch (const json::Value::exception&) {
    return std::nullopt;
  }
}

std::optional<Envelope> EnvelopeDecoder::decode(std::string_view line, bool padded) {
  // Read straight into the returned value: an envelope is large, and replay
  // would otherwise move every one of them once more.
  std::optional<Envelope> envelope(std::in_place);
  if (decodeFast(line, *envelope, padded) == Fast::read) return envelope;
  // Refused lines are rare (damage, a torn tail): nlohmann rules on them, so
  // its verdict is the journal's whatever simdjson thought.
  return decodeTree(line);
}

}  // namespace kelvo
