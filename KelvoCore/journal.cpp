#include "KelvoCore/journal.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
  if (!batches_.empty() && refused_) {
    // These lines would follow the refused ones: a reason to try those
    // again first, and to fail only if the disk refuses them once more.
    const uint64_t before = tries_;
    retryNow_ = true;
    asideChanged_.notify_all();
    asideChanged_.wait(held, [&] { return batches_.empty() || (refused_ && tries_ != before); });
  } else {
    asideChanged_.wait(held, [&] { return batches_.empty() || refused_; });
  }
  if (!batches_.empty())
    throw std::system_error(refused_, "an earlier change is still to be written to " + url().string());
  file_.append(lines);
}

void Journal::writeAside(Lines lines, std::function<void()> written, std::function<void(std::error_code)> refused) {
  std::lock_guard guard(aside_);
  batches_.push_back(Batch{std::move(lines), std::move(written), std::move(refused)});
  if (!writer_.joinable()) writer_ = std::thread([this] { writeAsideLoop(); });
  asideChanged_.notify_all();
}

void Journal::retryAside() {
  {
    std::lock_guard guard(aside_);
    retryNow_ = true;
  }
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

uint64_t Journal::triesAside() const {
  std::lock_guard guard(aside_);
  return tries_;
}

void Journal::writeAsideLoop() {
  std::unique_lock held(aside_);
  for (;;) {
    asideChanged_.wait(held, [&] { return stopping_ || !batches_.empty(); });
    if (batches_.empty()) return;
    // Written without the lock: a caller may stage meanwhile, and a write in
    // turn waits for the batch to leave the queue.
    const Lines lines = batches_.front().lines;
    retryNow_ = false;
    held.unlock();
    std::error_code refused;
    try {
      file_.append(*lines);
    } catch (const std::system_error& e) {
      refused = e.code();
    }
    held.lock();
    ++tries_;
    if (refused) {
      refused_ = refused;
      asideChanged_.notify_all();
      if (auto tell = std::exchange(batches_.front().refused, nullptr)) {
        held.unlock();
        tell(refused);
        held.lock();
      }
      if (stopping_) {
        log::error("journal",
                   std::to_string(batches_.size()) + " changes not saved at exit (" + refused.message() + ")");
        batches_.clear();
        return;
      }
      const auto again = [&] { return stopping_ || retryNow_; };
      if (retryEvery)
        asideChanged_.wait_for(held, *retryEvery, again);
      else
        asideChanged_.wait(held, again);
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

namespace {

// Replay decodes a large journal on a few threads: simdjson's parse and the
// reading of fields are most of a start, and each line decodes on its own.
// The file goes out in blocks, block k to thread k % threads (the caller is
// thread 0), and the caller hands out every envelope in file order, its own
// blocks as it decodes them and the others' as they come. A helper keeps at
// most two blocks decoded ahead, their envelopes in batches the caller hands
// back emptied, so the memory in flight stays a few blocks whatever the
// journal's length.
constexpr off_t kDecodeBlock = off_t{2} << 20;
constexpr off_t kDecodeAlone = off_t{32} << 20;  // below this a thread saves a few milliseconds at most
constexpr unsigned kMostDecoders = 4;
constexpr size_t kAhead = 2;

class Decoders {
 public:
  Decoders(const JournalFile::Reader& file, unsigned threads) : file_(file) {
    for (off_t at = kDecodeBlock; at < file.size();) {
      const off_t start = file.lineStartFrom(at);
      if (start <= starts_.back() || start >= file.size()) break;
      starts_.push_back(start);
      at = start + kDecodeBlock;
    }
    const size_t helpers = std::min<size_t>(threads, starts_.size()) - 1;
    for (size_t h = 0; h < helpers; ++h) helpers_.emplace_back();
    try {
      for (size_t h = 0; h < helpers; ++h) threads_.emplace_back([this, h](std::stop_token stop) { decode(h, stop); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller reads the whole journal alone.
      threads_.clear();  // stops and joins those that started
      helpers_.clear();
    }
  }
  ~Decoders() {
    // A helper waiting for room wakes on its stop request.
    for (auto& thread : threads_) thread.request_stop();
  }
  Decoders(const Decoders&) = delete;
  Decoders& operator=(const Decoders&) = delete;

  void read(const Journal::Each& each) {
    EnvelopeDecoder decoder;
    const size_t threads = helpers_.size() + 1;
    for (size_t block = 0; block < starts_.size(); ++block) {
      if (block % threads == 0) {
        decodeBlock(block, decoder, each);
        continue;
      }
      Helper& helper = helpers_[block % threads - 1];
      std::vector<Envelope> batch;
      {
        std::unique_lock held(helper.lock);
        helper.changed.wait(held, [&] { return !helper.decoded.empty(); });
        batch = std::move(helper.decoded.front());
        helper.decoded.pop_front();
      }
      for (Envelope& e : batch) each(std::move(e));
      batch.clear();  // the vector's room goes back for a later block
      {
        std::lock_guard held(helper.lock);
        helper.emptied.push_back(std::move(batch));
      }
      helper.changed.notify_all();
    }
  }

 private:
  struct Helper {
    std::mutex lock;
    std::condition_variable_any changed;
    std::deque<std::vector<Envelope>> decoded;  // in block order
    std::vector<std::vector<Envelope>> emptied;
  };

  // Every readable envelope of the block to `to`, in file order.
  template <class To>
  void decodeBlock(size_t block, EnvelopeDecoder& decoder, To&& to) const {
    const off_t end = block + 1 < starts_.size() ? starts_[block + 1] : -1;
    file_.forEachLineIn(starts_[block], end, [&](std::string_view line) {
      if (auto envelope = decoder.decode(line, /*padded=*/true)) to(std::move(*envelope));
    });
  }

  void decode(size_t h, std::stop_token stop) {
    Helper& helper = helpers_[h];
    const size_t threads = helpers_.size() + 1;
    EnvelopeDecoder decoder;
    for (size_t block = h + 1; block < starts_.size() && !stop.stop_requested(); block += threads) {
      std::vector<Envelope> batch;
      {
        std::unique_lock held(helper.lock);
        if (!helper.changed.wait(held, stop, [&] { return helper.decoded.size() < kAhead; })) return;
        if (!helper.emptied.empty()) {
          batch = std::move(helper.emptied.back());
          helper.emptied.pop_back();
        }
      }
      decodeBlock(block, decoder, [&](Envelope&& e) { batch.push_back(std::move(e)); });
      {
        std::lock_guard held(helper.lock);
        helper.decoded.push_back(std::move(batch));
      }
      helper.changed.notify_all();
    }
  }

  const JournalFile::Reader& file_;
  std::vector<off_t> starts_{0};
  std::deque<Helper> helpers_;
  std::vector<std::jthread> threads_;  // last: stopped and joined first
};

}  // namespace

unsigned Journal::decodersFor(uint64_t bytes) {
  if (bytes < static_cast<uint64_t>(kDecodeAlone)) return 1;
  // Half the processors: the heap's faulting threads and the rest of the
  // machine keep the others.
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMostDecoders);
}

void Journal::read(const std::filesystem::path& url, const Each& each, unsigned decoders) {
  const JournalFile::Reader file(url);
  Decoders(file, decoders ? decoders : decodersFor(static_cast<uint64_t>(file.size()))).read(each);
}

}  // namespace kelvo
