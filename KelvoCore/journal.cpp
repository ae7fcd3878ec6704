#include "KelvoCore/journal.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "KelvoCore/envelope_decoder.h"
#include "KelvoCore/json.h"

namespace kelvo {

Journal::Journal(const std::filesystem::path& url) : Journal(url, [](Envelope&&) {}) {}

Journal::Journal(const std::filesystem::path& url, const Each& each) : file_(url) {
  read(url, [&](Envelope&& e) {
    seq_ = std::max(seq_, e.seq);
    each(std::move(e));
  });
}

Envelope Journal::append(Event event, double at) {
  // Numbered and written under one hold of the lock: two appends never
  // reach the file out of the order of their numbers.
  std::lock_guard guard(lock_);
  Staged staged = stageHeld(std::move(event), at);
  file_.append(staged.line);
  return std::move(staged.envelope);
}

Journal::Staged Journal::stage(Event event, double at) {
  std::lock_guard guard(lock_);
  return stageHeld(std::move(event), at);
}

Journal::Staged Journal::stageHeld(Event event, double at) {
  if (seq_ == std::numeric_limits<int64_t>::max())
    throw std::system_error(std::make_error_code(std::errc::value_too_large),
                            "the journal's sequence numbers are used up");
  const Envelope built{++seq_, at, std::move(event)};
  std::string line = json::encode(built);
  // Read back by replay's own reader, so the state holds what a restart
  // will; a line it refuses is read by the tree, whose error says why.
  std::optional<Envelope> written = decoder_.decode(line);
  if (!written) written = json::decode<Envelope>(line);
  return Staged{std::move(*written), std::move(line)};
}

void Journal::write(const std::vector<std::string>& lines) {
  std::lock_guard guard(lock_);
  file_.append(lines);
}

int64_t Journal::lastSeq() const {
  std::lock_guard guard(lock_);
  return seq_;
}

std::vector<Envelope> Journal::read(const std::filesystem::path& url) {
  std::vector<Envelope> out;
  read(url, [&](Envelope&& e) { out.push_back(std::move(e)); });
  return out;
}

void Journal::read(const std::filesystem::path& url, const Each& each) {
  EnvelopeDecoder decoder;
  JournalFile::forEachLine(url, [&](std::string_view line) {
    if (auto envelope = decoder.decode(line, /*padded=*/true)) each(std::move(*envelope));
  });
}

}  // namespace kelvo
