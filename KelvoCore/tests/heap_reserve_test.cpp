#include "KelvoCore/heap_reserve.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "KelvoCore/journal.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

constexpr size_t kMB = size_t{1} << 20;

// Resident bytes of the process's heap (the break's segment, which advice
// may have split into several mappings).
size_t heapResident() {
  std::ifstream smaps("/proc/self/smaps");
  bool inHeap = false;
  size_t total = 0;
  for (std::string line; std::getline(smaps, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) inHeap = line.ends_with("[heap]");  // a mapping's first line
    if (inHeap && line.starts_with("Rss:")) total += std::stoul(line.substr(4)) * 1024;
  }
  return total;
}

size_t heapSize() {
  static char* const start = static_cast<char*>(::sbrk(0));
  return static_cast<size_t>(static_cast<char*>(::sbrk(0)) - start);
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class HeapReserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HeapReserve::supported()) GTEST_SKIP() << "no glibc heap or no MADV_POPULATE_WRITE here";
    heapSize();
  }
};

// The replay fills the reservation from its low end while other threads
// fault it in; when the replay ends, the part it did not fill goes back.
TEST_F(HeapReserveTest, FaultsInAheadAndGivesBackWhatTheReplayDidNotUse) {
  const size_t residentBefore = heapResident();
  std::vector<std::unique_ptr<char[]>> kept;
  {
    HeapReserve reserve(96 * kMB);
    ASSERT_GE(reserve.reserved(), 90 * kMB);
    // Nothing here touches the reservation: the resident heap grows anyway.
    EXPECT_TRUE(eventually([&] { return heapResident() >= residentBefore + 64 * kMB; }))
        << heapResident() / kMB << " MB resident";
    for (int i = 0; i < 4000; ++i) {  // about 12 MB of what a replay keeps
      kept.emplace_back(new char[3000]);
      std::memset(kept.back().get(), 'x', 3000);
    }
  }
  EXPECT_LT(heapSize(), 40 * kMB);
  EXPECT_LT(heapResident(), residentBefore + 40 * kMB);
  for (const auto& block : kept) ASSERT_EQ(block[2999], 'x');

  // The heap grows in small steps again.
  const size_t before = heapSize();
  std::vector<void*> blocks;
  while (heapSize() == before && blocks.size() < 1000) blocks.push_back(::malloc(64 * 1024));
  EXPECT_LT(heapSize() - before, 4 * kMB);
  for (void* p : blocks) ::free(p);
}

// The largest journals are the slowest to replay: they get the most there
// is, not nothing.
TEST_F(HeapReserveTest, AJournalBeyondTheMostReservesTheMost) {
  HeapReserve reserve(size_t{4} << 30);
  EXPECT_GT(reserve.reserved(), 0u);
  EXPECT_LE(reserve.reserved(), HeapReserve::kMost + 4 * kMB);
}

TEST_F(HeapReserveTest, SmallReplaysReserveNothing) {
  const size_t before = heapSize();
  HeapReserve reserve(HeapReserve::kWorthIt - 1);
  EXPECT_EQ(reserve.reserved(), 0u);
  EXPECT_EQ(heapSize(), before);
}

TEST(HeapReserve, EstimatesFromTheJournalsSize) {
  testing::TempDir dir;
  EXPECT_EQ(HeapReserve::forReplayOf(dir / "missing.jsonl"), 0u);
  std::ofstream(dir / "journal.jsonl") << std::string(1234, 'x');
  const size_t small = HeapReserve::forReplayOf(dir / "journal.jsonl");
  EXPECT_LE(small, 1234u);
  EXPECT_GE(small, 1234u * 9 / 10);
  // A long journal decoded on several threads: the caller's heap takes
  // only its share of the envelopes.
  constexpr uint64_t kLong = uint64_t{64} << 20;
  std::filesystem::resize_file(dir / "journal.jsonl", kLong);
  const size_t whole = HeapReserve::forReplayOf(dir / "journal.jsonl");
  if (Journal::decodersFor(kLong) > 1)
    EXPECT_LT(whole, kLong * 3 / 4);
  else
    EXPECT_GE(whole, kLong * 9 / 10);
}

// The app's window asks for the trim between frames: it runs on the
// trimmer's thread, never the asker's, and the requests made while one trim
// runs are answered by one more, not one each.
TEST(HeapTrimmer, TrimsOnItsOwnThreadOnceForTheRequestsMadeMeanwhile) {
  using namespace std::chrono_literals;
  std::binary_semaphore started(0);
  std::binary_semaphore release(0);
  std::atomic<int> trims = 0;
  std::thread::id trimmedOn;
  {
    HeapTrimmer trimmer([&] {
      if (trims++ > 0) return;
      trimmedOn = std::this_thread::get_id();
      started.release();
      (void)release.try_acquire_for(10s);
    });
    trimmer.request();
    ASSERT_TRUE(started.try_acquire_for(10s));
    EXPECT_NE(trimmedOn, std::this_thread::get_id());
    for (int i = 0; i < 3; ++i) trimmer.request();
    release.release();
    ASSERT_TRUE(eventually([&] { return trims == 2; }));
  }
  EXPECT_EQ(trims, 2);
}

}  // namespace
}  // namespace kelvo

// The daemon's second start takes back only the tunable its first start
// added (last), and leaves the user's own.
TEST(HeapReserve, TheRestartTakesBackOnlyItsOwnTunable) {
  const struct {
    std::string_view given, left;
  } cases[] = {
      {"glibc.malloc.hugetlb=1", ""},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1", "glibc.malloc.arena_max=2"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2"},
      {"glibc.malloc.hugetlb=1:glibc.malloc.arena_max=2", "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo::tunablesWithoutHugeHeap(c.given), c.left) << c.given;
}

// What glibc keeps in its arenas after a thread decodes a large image twice
// (the second a little smaller, as a still and its scaled copy are) and
// frees it each time, in a fresh process of its own (the setting is the
// process's, and the tests before leave their own blocks in the heap). By
// default the first free raises glibc's limit for a mapping of its own,
// the second block comes from the thread's arena, and its free stays there
// for good; the app's heap hands both back.
void churnOnAThread() {
  for (size_t bytes : {size_t{9} << 20, size_t{8} << 20})
    std::thread([bytes] {
      void* block = std::malloc(bytes);
      std::memset(block, 1, bytes);
      asm volatile("" : : "r"(block) : "memory");  // the compiler keeps the block
      std::free(block);
    }).join();
}

TEST(AppHeap, ABlockFreedOnAnotherThreadGoesBackToTheSystem) {
  if (!kelvo::glibcHeap()) GTEST_SKIP() << "not glibc's heap";
  if (std::getenv("GLIBC_TUNABLES")) GTEST_SKIP() << "GLIBC_TUNABLES is set";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    bool appHeap;
    bool kept;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          if (c.appHeap) kelvo::useAppHeap();
          const size_t before = ::mallinfo2().fordblks;
          churnOnAThread();
          const bool kept = ::mallinfo2().fordblks >= before + (size_t{8} << 20);
          std::exit(kept == c.kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.appHeap ? "with" : "without") << " the app's heap";
  }
}
