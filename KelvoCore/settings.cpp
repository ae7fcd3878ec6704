#include "KelvoCore/settings.h"

#include "KelvoCore/json.h"

namespace kelvo {

const HotKey& HotKey::defaults() {
  static const HotKey value{};
  return value;
}

const Settings& Settings::defaults() {
  static const Settings value{};
  return value;
}

void kelvoEncode(json::Value& out, const Settings& settings) { json::writeFields(out, settings); }
void kelvoEncodeText(std::string& out, const Settings& settings) { json::writeFieldsText(out, settings); }

void kelvoDecode(const json::Value& in, Settings& settings) {
  // Into a fresh default value, so a failed read leaves nothing half done
  // and every missing key takes its default (the fields say which may).
  Settings read;
  json::readFields(in, read);
  settings = std::move(read);
}

}  // namespace kelvo
