#include "KelvoCore/journal.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "KelvoCore/envelope_decoder.h"
#include "KelvoCore/json.h"
#include "KelvoCore/log.h"

namespace kelvo {

Journal::Journal(const std::filesystem::path& url) : Journal(url, [](Envelope&&) {}) {}

Journal::Journal(const std::filesystem::path& url, const Each& each) : file_(url) {
  read(url, [&](Envelope&& e) {
    seq_ = std::max(seq_, e.seq);
    each(std::move(e));
  });
}

Journal::~Journal() {
  {
    std::lock_guard guard(aside_);
    stopping_ = true;
  }
  asideChanged_.notify_all();
  if (writer_.joinable()) writer_.join();
}

Envelope Journal::append(Event event, double at) {
  // Numbered and written under one hold of the lock: two appends never
  // reach the file out of the order of their numbers.
  std::lock_guard guard(lock_);
  Staged staged = stageHeld(std::move(event), at);
  writeInTurn({staged.line});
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
  writeInTurn(lines);
}

void Journal::writeInTurn(const std::vector<std::string>& lines) {
  std::unique_lock held(aside_);
  asideChanged_.wait(held, [&] { return batches_.empty() || refused_; });
  if (!batches_.empty())
    throw std::system_error(refused_, "an earlier change is still to be written to " + url().string());
  file_.append(lines);
}

void Journal::writeAside(Lines lines, std::function<void()> written) {
  std::lock_guard guard(aside_);
  batches_.push_back(Batch{std::move(lines), std::move(written)});
  if (!writer_.joinable()) writer_ = std::thread([this] { writeAsideLoop(); });
  asideChanged_.notify_all();
}

bool Journal::writingAside() const {
  std::lock_guard guard(aside_);
  return !batches_.empty();
}

bool Journal::stuck() const {
  std::lock_guard guard(aside_);
  return !batches_.empty() && refused_;
}

void Journal::writeAsideLoop() {
  std::unique_lock held(aside_);
  for (;;) {
    asideChanged_.wait(held, [&] { return stopping_ || !batches_.empty(); });
    if (batches_.empty()) return;
    // Written without the lock: a caller may stage meanwhile, and a write in
    // turn waits for the batch to leave the queue.
    const Lines lines = batches_.front().lines;
    held.unlock();
    std::error_code refused;
    try {
      file_.append(*lines);
    } catch (const std::system_error& e) {
      refused = e.code();
    }
    held.lock();
    if (refused) {
      refused_ = refused;
      asideChanged_.notify_all();
      if (stopping_) {
        log::error("journal",
                   std::to_string(batches_.size()) + " changes not saved at exit (" + refused.message() + ")");
        batches_.clear();
        return;
      }
      asideChanged_.wait_for(held, retryEvery, [&] { return stopping_; });
      continue;
    }
    refused_.clear();
    // Told before the batch leaves the queue, so a write in turn that
    // follows it finds it told.
    std::function<void()> written = std::move(batches_.front().written);
    held.unlock();
    if (written) written();
    held.lock();
    batches_.pop_front();
    asideChanged_.notify_all();
  }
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
