// Outside text as an UntrustedText: redacted when made, cleaned when shown.
// A vendor key put anywhere into the text never survives redaction; what
// is shown is valid UTF-8 free of escapes, controls, zero-width and bidi
// characters and line separators; a shortened form is one line within its length.
#include <string>

#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "KelvoCore/utf8.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

namespace {

constexpr std::string_view kKeyBody = "Zq7xR2mWv9LbT4nKp8YcHs3D";

size_t count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

bool hidden(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x061C || c == 0xFEFF;
}

void checkShown(std::string_view shown) {
  fuzz::require(isValidUTF8(shown), "shown text is valid UTF-8");
  for (size_t i = 0; i < shown.size();) fuzz::require(!hidden(text::nextScalar(shown, i)), "shown text hides nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const UntrustedText untrusted(input);
  fuzz::require(isValidUTF8(untrusted.raw()), "stored text is valid UTF-8");
  checkShown(untrusted.display());
  checkShown(UntrustedText::clean(input, 16));
  for (size_t n : {size_t{1}, size_t{12}, UntrustedText::kDescriptionLength}) {
    const std::string line = untrusted.shortened(n);
    checkShown(line);
    fuzz::require(line.find('\n') == std::string::npos, "a shortened text is one line");
    fuzz::require(text::characterCount(line) <= n, "a shortened text keeps its length");
  }
  (void)untrusted.looksLikeInstructions();

  const size_t at = size == 0 ? 0 : data[0] % (size + 1);
  const std::string withKey =
      std::string(input.substr(0, at)) + "sk-ant-api03-" + std::string(kKeyBody) + std::string(input.substr(at));
  fuzz::require(count(UntrustedText::redactSecrets(withKey), kKeyBody) <= count(sanitizeUTF8(input), kKeyBody),
                "a key put into the text is redacted");
  return 0;
}
