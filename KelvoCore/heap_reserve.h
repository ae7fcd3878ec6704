#pragma once
// Replay builds the daemon's state in memory it keeps for its whole life,
// and the kernel zeroes every page of it on first touch. On a virtual
// machine that costs as much as decoding the journal, and most when the host
// took back memory the guest had left unused for a few seconds, as at a
// login. HeapReserve has malloc take the memory the replay is about to fill
// in one step, on transparent huge pages, and other threads fault it in
// ahead of the replay, so the zeroing runs beside the decoding instead of
// inside it. One thread zeroes no faster than the replay fills memory on
// such a host, and then the replay catches up with it and waits on the
// same faults: a few threads share the work, each taking every few huge
// pages from the low end, the order the replay fills them in. Whatever
// the replay did not use goes back when it ends.
//
// glibc's heap only (it grows by `sbrk`); elsewhere, and where the kernel
// cannot fault memory in without writing it (MADV_POPULATE_WRITE, Linux
// 5.14), it does nothing.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvo {

class HeapReserve {
 public:
  // Below this a replay takes a few milliseconds: not worth a thread.
  static constexpr size_t kWorthIt = 8u << 20;
  // The most reserved; a larger journal's replay faults in the rest itself.
  static constexpr size_t kMost = size_t{1} << 30;
  // The most threads faulting in, where the machine has a processor for
  // each beside the replay's.
  static constexpr unsigned kMostThreads = 3;

  explicit HeapReserve(size_t bytes);
  ~HeapReserve();
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // What the replay of this journal fills in the calling thread's heap: the
  // state it keeps is about the journal's size (turns' texts are most of
  // both), less the part helpers decode into heaps of their own; 0 when the
  // file cannot be read.
  static size_t forReplayOf(const std::filesystem::path& journal);

  // Bytes handed to the faulting threads (0: reserving did not happen).
  size_t reserved() const { return reserved_; }

  // Whether this process's heap and kernel allow reserving at all.
  static bool supported();

 private:
  size_t reserved_ = 0;
  std::vector<std::jthread> faulting_;
};

// A whole fleet state passed through as one frame (a snapshot the daemon
// encodes, or one the app decodes and mirrors) leaves its coding's blocks
// freed in the heap, tens of MB of them, and glibc keeps their pages for
// the life of the process. Daemon and app both call this once the frame and
// its coding are gone, so those pages go back to the system.
void handBackPassingPeak();

// That trim walks every free block of every arena and advises the kernel of
// their pages: after a long inbox's cards are freed it takes milliseconds,
// which a thread that draws frames cannot spare. Such a thread asks
// HeapTrimmer, whose thread trims once for every request made before it
// starts; `request` returns at once. The trim takes each arena's lock in
// turn, so a thread that allocates meanwhile waits for its own arena's
// share, never more.
class HeapTrimmer {
 public:
  using Trim = std::function<void()>;
  explicit HeapTrimmer(Trim trim = handBackPassingPeak);
  // A trim that has not started yet is dropped.
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  void request();
  // The process's one (the heap is the process's), never destroyed: a
  // request made late in the process's exit still finds it.
  static HeapTrimmer& process();

 private:
  Trim trim_;
  std::mutex mutex_;
  std::condition_variable_any asked_;
  bool pending_ = false;
  std::jthread thread_;  // last: it stops before the fields it reads go
};

// A long answer passes through a few buffers of its size on the daemon's
// event thread, and on a virtual machine the first touch of each 4 KiB page
// costs microseconds: over 100 ms for the first 5 MB answer (measured
// here). So the daemon's heap:
//  - is on transparent huge pages: glibc's malloc takes them when told so
//    at start, by a tunable read from the environment only, so this starts
//    the process once more (same pid, arguments and name) with the tunable,
//    and in the second start takes it out of the environment again, which child
//    processes inherit. Not where the user set the tunable already or the
//    process cannot start itself again;
//  - serves blocks up to 32 MB itself instead of mapping each anew, and
//    keeps up to 64 MB freed at its top for the next long answer (a
//    snapshot's peak is still handed back, see handBackPassingPeak).
// Call it first thing in main.
void useDaemonHeap(char** argv);
// The app's heap: a block of 1 MiB or more is always its own mapping,
// handed back to the system as it is freed. glibc otherwise raises that
// limit to the largest block freed so far (up to 32 MB) and then serves
// such blocks from the freeing thread's arena, whose free top it keeps
// (malloc_trim leaves a thread arena's top alone). The app decodes an 8 MB
// night still on the thread pool at every show of an empty inbox, and each
// still kept 8 MB in some pool thread's arena until every arena held one:
// tens of MB over a day's opens that never came back. Where the user set
// the limit (GLIBC_TUNABLES), theirs holds. Call it first thing in main.
void useAppHeap();
inline constexpr size_t kAppOwnMappingBytes = size_t{1} << 20;
// Whether this build allocates from glibc's own heap (not a sanitizer's):
// only then is there anything to tune.
bool glibcHeap();
// `tunables` (GLIBC_TUNABLES) without the one the restart added.
std::string tunablesWithoutHugeHeap(std::string_view tunables);

}  // namespace kelvo
