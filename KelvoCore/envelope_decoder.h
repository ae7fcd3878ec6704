#pragma once
// Decodes journal lines into envelopes for replay, where start-up time goes:
// simdjson reads each line (json_dom.h), and whatever it cannot settle, a
// damaged line above all, is read by the nlohmann path, whose verdict stands.
// Both paths follow the same coding rules (json.h), so a line replays to the
// same envelope either way. One decoder per thread: it keeps simdjson's
// buffers between lines.
#include <memory>
#include <optional>
#include <string_view>

#include "KelvoCore/event.h"

namespace kelvo {

class EnvelopeDecoder {
 public:
  EnvelopeDecoder();
  ~EnvelopeDecoder();
  EnvelopeDecoder(const EnvelopeDecoder&) = delete;
  EnvelopeDecoder& operator=(const EnvelopeDecoder&) = delete;

  // The envelope of one line, or none when the line does not decode.
  // `padded`: the line is followed by JournalFile::kLinePadding readable
  // bytes (as JournalFile::forEachLine hands lines out), so simdjson reads
  // it where it lies rather than from a copy.
  std::optional<Envelope> decode(std::string_view line, bool padded = false);

  // The two paths apart, for the checks that they agree. `decodeFast`: the
  // simdjson path alone (`refused` means the rules refuse the line,
  // `undecided` that it leaves the line to nlohmann); `out` must be a fresh
  // envelope, and holds part of the line unless the verdict is `read`.
  enum class Fast { read, refused, undecided };
  Fast decodeFast(std::string_view line, Envelope& out, bool padded = false);
  static std::optional<Envelope> decodeTree(std::string_view line);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace kelvo
