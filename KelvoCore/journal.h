#pragma once
// The event journal ("journal.jsonl"): the daemon's only durable record of
// the fleet, one envelope per line, appended and never rewritten. Every event
// is numbered, written and synced here before it is folded or sent, and what
// `append` returns is the envelope decoded back from the written bytes, so
// the daemon folds and sends exactly what a later replay yields.
//  - Numbering continues after the largest `seq` among the readable lines,
//    not after the last line's: a subscriber drops every envelope whose
//    number it has already passed.
//  - A line is in the file exactly when its append returned (see
//    JournalFile): a crash or a failed write costs at most the envelope
//    being written, never an acknowledged one nor the next one.
//  - A failed append still uses its number; the next one skips it. At the
//    largest 64-bit number (only a damaged file gets there) appends fail
//    without writing.
//  - Reading streams: replaying hundreds of MB holds one line and the state
//    being built, never the file. Lines that do not decode (damaged, foreign,
//    a torn tail) are skipped; numbers are not checked for order or gaps.
// Appends are serialised by the journal's lock; reads take none and may miss
// a line being written at that moment.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KelvoCore/envelope_decoder.h"
#include "KelvoCore/event.h"
#include "KelvoCore/journal_file.h"

namespace kelvo {

class Journal {
 public:
  using Each = std::function<void(Envelope&&)>;

  // Opens or creates the journal (folders 0700, file 0600). Throws
  // std::system_error when the folder or file cannot be made or opened.
  explicit Journal(const std::filesystem::path& url);
  // The same, handing every readable envelope to `each` in file order during
  // the pass that finds the number to continue from: the daemon replays its
  // state while opening, reading the file once.
  Journal(const std::filesystem::path& url, const Each& each);

  const std::filesystem::path& url() const { return file_.path(); }

  // Numbers, writes and syncs one envelope and returns it as decoded from
  // the written line. Throws std::system_error (write, sync, numbers used
  // up) or json::EncodeError / json::DecodeError; nothing is then written.
  Envelope append(Event event, double at);

  // Appends in two steps, for changes whose events go to the file together:
  // `stage` numbers and encodes an envelope without writing it (throwing as
  // `append` does), and `write` puts the staged lines in the file with one
  // write and one sync, all of them or, when it throws std::system_error,
  // none. A staged envelope that is never written still uses its number.
  // Lines are in the file in the order of their numbers only when each
  // change is staged and written by one thread at a time (the fleet's).
  struct Staged {
    Envelope envelope;  // as decoded from `line`
    std::string line;
  };
  Staged stage(Event event, double at);
  void write(const std::vector<std::string>& lines);
  int64_t lastSeq() const;

  std::vector<Envelope> load() const { return read(url()); }
  void load(const Each& each) const { read(url(), each); }

  // Every readable envelope of the file in file order; a missing or
  // unreadable file has none. Never fails of its own accord.
  static std::vector<Envelope> read(const std::filesystem::path& url);
  static void read(const std::filesystem::path& url, const Each& each);

 private:
  Staged stageHeld(Event event, double at);  // with lock_ held

  JournalFile file_;
  mutable std::mutex lock_;
  int64_t seq_ = 0;
  EnvelopeDecoder decoder_;  // with lock_ held: the reader replay uses
};

}  // namespace kelvo
