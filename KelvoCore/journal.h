#pragma once
// The event journal ("journal.jsonl"): the daemon's only durable record of
// the fleet, one envelope per line, appended and never rewritten. Every event
// is numbered, written and synced here before it is sent (and, unless its
// lines are written aside, before it is folded), and what `append` and
// `stage` return is the envelope decoded back from the encoded bytes, so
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
//  - Lines no caller waits on (a long answer's outcome, or any change the
//    disk refused that is to be kept) may be written by the journal's own
//    thread (`writeAside`), so the caller's thread never waits for their
//    sync. Every write, aside or not, reaches the file in the order it was
//    asked for.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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
  // Waits for the lines handed aside to be written (or, while the disk
  // refuses them, gives them up, said in the log).
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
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

  // Hands staged lines to the journal's writer thread, which writes them
  // with one write and one sync after everything asked for before, then
  // calls `written` there. Lines the disk refuses are kept and tried again
  // until they are in, and `written` waits for that: they were meant to be
  // kept. `refused` is called there, once, at the first refusal of these
  // lines. They are tried again at `retryAside`, every `retryEvery` when
  // set, at every `append` or `write` (whose lines would have to follow
  // them: each throws the refusal when the try fails again), and once more
  // when the journal closes.
  using Lines = std::shared_ptr<const std::vector<std::string>>;
  void writeAside(Lines lines, std::function<void()> written, std::function<void(std::error_code)> refused = nullptr);
  void retryAside();
  // Whether lines handed aside are still to be written, and whether the
  // disk refused the first of them.
  bool writingAside() const;
  bool stuck() const;
  // How often the writer has tried lines handed aside, written or refused.
  uint64_t triesAside() const;
  // Unset, the refused lines wait for one of the other reasons to try again.
  std::optional<std::chrono::milliseconds> retryEvery;

  std::vector<Envelope> load() const { return read(url()); }
  void load(const Each& each) const { read(url(), each); }

  // Every readable envelope of the file in file order; a missing or
  // unreadable file has none. Never fails of its own accord.
  static std::vector<Envelope> read(const std::filesystem::path& url);
  // `decoders`: threads that decode (the caller among them), 0 for as many
  // as decodersFor gives for the file's size. Envelopes reach `each` on the
  // calling thread in file order whatever the count.
  static void read(const std::filesystem::path& url, const Each& each, unsigned decoders = 0);
  // How many threads decode a journal of this size as it is read (1: the
  // caller alone).
  static unsigned decodersFor(uint64_t bytes);

 private:
  Staged stageHeld(Event event, double at);  // with lock_ held
  // Waits until nothing is left aside, then writes in the caller's thread
  // with aside_ held, so no aside batch can start meanwhile.
  void writeInTurn(const std::vector<std::string>& lines);
  void writeAsideLoop();

  JournalFile file_;
  mutable std::mutex lock_;
  int64_t seq_ = 0;
  EnvelopeDecoder decoder_;  // with lock_ held: the reader replay uses

  // The batches handed aside, oldest first; the first stays until written.
  // With aside_ held, and taken after lock_ when both are.
  struct Batch {
    Lines lines;
    std::function<void()> written;
    std::function<void(std::error_code)> refused;  // emptied once called
  };
  mutable std::mutex aside_;
  std::condition_variable asideChanged_;
  std::deque<Batch> batches_;
  std::error_code refused_;  // of the first batch's latest try
  uint64_t tries_ = 0;       // the writer's tries so far, written or refused
  bool retryNow_ = false;
  bool stopping_ = false;
  std::thread writer_;  // started with the first batch
};

}  // namespace kelvo
