#include "KelvoCore/heap_reserve.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "KelvoCore/journal.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A sanitizer's allocator replaces glibc's heap: nothing to reserve there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_SANITIZED_HEAP 1
#endif
#endif
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(KELVO_SANITIZED_HEAP)
#define KELVO_GLIBC_HEAP 1
#endif

namespace kelvo {
namespace {

#ifdef KELVO_GLIBC_HEAP
// glibc's default for M_TOP_PAD, put back once the replay is done.
constexpr int kDefaultTopPad = 128 * 1024;
// Faulted in a huge page at a time (the heap is on huge pages when the
// daemon runs), so a stop request is heard within a page.
constexpr uintptr_t kStep = uintptr_t{2} << 20;
// Blocks below glibc's mmap threshold, which come from the heap.
constexpr size_t kProbe = 64 * 1024;

// The most worth faulting in ahead: a quarter of the memory free now. A
// journal of mostly removed agents leaves a smaller state than its size,
// and what was faulted in for nothing must not push the machine to swap.
size_t mostToReserve() {
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<size_t>(pages) / 4 * static_cast<size_t>(pageSize);
}
#endif

}  // namespace

bool HeapReserve::supported() {
#ifdef KELVO_GLIBC_HEAP
  // The kernel must fault memory in without writing to it: the replay
  // writes the same pages meanwhile. An empty range only checks the advice.
  return ::madvise(nullptr, 0, MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
}

size_t HeapReserve::forReplayOf(const std::filesystem::path& journal) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(journal, ec);
  if (ec) return 0;
  // Measured on a journal of agents' lives: the decoded envelopes take about
  // three quarters of the file's size, and the replay's own maps and records
  // a fifth more. Helpers decoding part of the journal fill heaps of their
  // own with their share of the envelopes, so only the caller's share is
  // reserved here; what is not used goes back at the end, at a cost.
  const uint64_t decoders = Journal::decodersFor(size);
  return static_cast<size_t>(std::min<uint64_t>(size, size * 3 / 4 / decoders + size / 5));
}

HeapReserve::HeapReserve(size_t bytes) {
#ifdef KELVO_GLIBC_HEAP
  bytes = std::min({bytes, mostToReserve(), kMost});
  if (bytes < kWorthIt || !supported()) return;
  char* const before = static_cast<char*>(::sbrk(0));
  // The next time malloc grows its heap it grows by the whole padding; a
  // few small blocks make it grow now.
  static_assert(kMost <= INT32_MAX, "malloc takes its padding as an int");
  ::mallopt(M_TOP_PAD, static_cast<int>(bytes));
  std::vector<void*> probes;
  while (probes.size() < 64 && ::sbrk(0) == before) probes.push_back(::malloc(kProbe));
  for (void* p : probes) ::free(p);
  char* const end = static_cast<char*>(::sbrk(0));
  if (end <= before) {  // no room to move the break: the heap grew elsewhere
    ::mallopt(M_TOP_PAD, kDefaultTopPad);
    return;
  }
  reserved_ = static_cast<size_t>(end - before);
  // The state lives as long as the daemon: huge pages mean 512 times fewer
  // faults now and fewer TLB misses later. Where the system turned them
  // off, this asks for nothing.
  ::madvise(before, reserved_, MADV_HUGEPAGE);
  // Steps end on huge-page boundaries, so each step is whole pages; step i
  // goes to thread i % threads.
  const uintptr_t first = reinterpret_cast<uintptr_t>(before) / kStep;
  const uintptr_t last = (reinterpret_cast<uintptr_t>(end) - 1) / kStep;
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = static_cast<unsigned>(
      std::min<uintptr_t>({kMostThreads, std::max(1u, processors - 1), last - first + 1}));
  faulting_.reserve(threads);
  for (unsigned t = 0; t < threads; ++t)
    faulting_.emplace_back([=](std::stop_token stop) {
      for (uintptr_t step = first + t; step <= last && !stop.stop_requested(); step += threads) {
        char* const from = std::max(before, reinterpret_cast<char*>(step * kStep));
        char* const to = std::min(end, reinterpret_cast<char*>((step + 1) * kStep));
        if (::madvise(from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE) != 0) return;
      }
    });
#else
  (void)bytes;
#endif
}

HeapReserve::~HeapReserve() {
#ifdef KELVO_GLIBC_HEAP
  if (!reserved_) return;
  for (auto& thread : faulting_) thread.request_stop();
  faulting_.clear();  // joins them
  ::mallopt(M_TOP_PAD, kDefaultTopPad);
  ::malloc_trim(0);
#endif
}

void handBackPassingPeak() {
#ifdef KELVO_GLIBC_HEAP
  ::malloc_trim(0);
#endif
}

HeapTrimmer::HeapTrimmer(Trim trim)
    : trim_(std::move(trim)), thread_([this](std::stop_token stop) {
        for (;;) {
          {
            std::unique_lock lock(mutex_);
            if (!asked_.wait(lock, stop, [this] { return pending_; }) || stop.stop_requested()) return;
            pending_ = false;
          }
          trim_();
        }
      }) {}

HeapTrimmer::~HeapTrimmer() = default;

void HeapTrimmer::request() {
  {
    const std::lock_guard lock(mutex_);
    pending_ = true;
  }
  asked_.notify_one();
}

HeapTrimmer& HeapTrimmer::process() {
  static HeapTrimmer* const one = new HeapTrimmer();
  return *one;
}

namespace {
constexpr std::string_view kHugeHeap = "glibc.malloc.hugetlb=1";
#ifdef KELVO_GLIBC_HEAP
constexpr const char* kHugeHeapMark = "KELVO_HUGE_HEAP";

void keepLargeBlocks() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// The path of the running executable, to start it again under its own name:
// the kernel names a process after the file it starts, so a start through
// /proc/self/exe would show as "exe" to ps, top and pgrep. None when the file
// at that path is no longer the one running (an update replaced it).
std::optional<std::string> ownPath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  std::string path(buffer, static_cast<size_t>(n));
  struct stat running {};
  struct stat named {};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(path.c_str(), &named) != 0 || running.st_dev != named.st_dev ||
      running.st_ino != named.st_ino)
    return std::nullopt;
  return path;
}
#endif
}  // namespace

bool glibcHeap() {
#ifdef KELVO_GLIBC_HEAP
  return true;
#else
  return false;
#endif
}

std::string tunablesWithoutHugeHeap(std::string_view tunables) {
  std::string out(tunables);
  const size_t at = out.rfind(kHugeHeap);
  if (at == std::string::npos || at + kHugeHeap.size() != out.size()) return out;  // the restart adds it last
  if (at == 0) return {};
  if (out[at - 1] == ':') out.erase(at - 1);
  return out;
}

void useDaemonHeap(char** argv) {
#ifdef KELVO_GLIBC_HEAP
  const char* given = std::getenv("GLIBC_TUNABLES");
  const std::string tunables = given ? given : "";
  if (std::getenv(kHugeHeapMark) != nullptr) {
    // The second start: malloc has read the tunable; the environment is put back.
    ::unsetenv(kHugeHeapMark);
    const std::string before = tunablesWithoutHugeHeap(tunables);
    if (before.empty())
      ::unsetenv("GLIBC_TUNABLES");
    else
      ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    keepLargeBlocks();
    return;
  }
  const auto self = ownPath();
  if (!self || tunables.find("glibc.malloc.hugetlb") != std::string::npos) {  // or the user's own choice
    keepLargeBlocks();
    return;
  }
  const std::string with = tunables.empty() ? std::string(kHugeHeap) : tunables + ":" + std::string(kHugeHeap);
  ::setenv("GLIBC_TUNABLES", with.c_str(), 1);
  ::setenv(kHugeHeapMark, "1", 1);
  ::execv(self->c_str(), argv);
  // Not started again: the process goes on with small pages.
  ::unsetenv(kHugeHeapMark);
  if (given)
    ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
  keepLargeBlocks();
#else
  (void)argv;
#endif
}

void useAppHeap() {
#ifdef KELVO_GLIBC_HEAP
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::string_view(tunables).find("glibc.malloc.mmap_threshold") != std::string_view::npos) return;
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAppOwnMappingBytes));
#endif
}

}  // namespace kelvo
