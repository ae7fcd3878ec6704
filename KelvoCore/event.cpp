#include "KelvoCore/event.h"

#include "KelvoCore/json.h"

namespace kelvo {

void kelvoEncode(json::Value& out, const Envelope& envelope) { json::writeFields(out, envelope); }
void kelvoEncodeText(std::string& out, const Envelope& envelope) { json::writeFieldsText(out, envelope); }

void kelvoDecode(const json::Value& in, Envelope& envelope) {
  Envelope read;
  json::readFields(in, read);
  envelope = std::move(read);
}

}  // namespace kelvo
