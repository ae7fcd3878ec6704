#include "KelvoCore/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <thread>

#include "KelvoCore/fleet_state.h"
#include "KelvoCore/json.h"
#include "testing/records.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::readFile;
using testing::TempDir;

std::string line(int64_t seq, const char* agent = "a1") {
  return json::encode(Envelope{seq, 1700000000.5, EventAgentSeen{AgentID(agent)}}) + "\n";
}

std::vector<int64_t> seqs(const std::vector<Envelope>& envelopes) {
  std::vector<int64_t> out;
  for (const auto& e : envelopes) out.push_back(e.seq);
  return out;
}

// A few envelopes of every size a journal holds, from a one-key event to a
// finished turn with its routing trace and summary.
std::vector<Event> sampleEvents() {
  Agent agent = testing::sampleAgent();
  TurnOutcome outcome = testing::sampleOutcome();
  outcome.summary = UntrustedText(std::string(600, 's') + " / done\nnext line");
  return {EventAgentCreated{agent},
          EventTurnRouted{agent.id, TurnID("t2"), "add the tests", testing::sampleDecision()},
          EventTurnStarted{agent.id, TurnID("t2")},
          EventTurnEnded{agent.id, TurnID("t2"), outcome},
          EventSessionBound{agent.id, "sess-1"},
          EventAgentSeen{agent.id}};
}

// The file size limit of this process, lowered for a scope: writes past it
// fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

TEST(Journal, OpeningAMissingFolderStartsAtOne) {
  TempDir dir;
  Journal journal(dir / "data/root/journal.jsonl");
  EXPECT_EQ(journal.lastSeq(), 0);
  EXPECT_EQ(journal.append(EventAgentSeen{AgentID("a1")}, 5).seq, 1);
  EXPECT_EQ(journal.lastSeq(), 1);
}

// Numbering continues after the largest readable number wherever it stands,
// so a subscriber that has seen it does not drop the next envelope.
TEST(Journal, NumberingContinuesAfterTheLargestReadableSeq) {
  std::string upTo41;
  for (int64_t i = 1; i <= 41; ++i) upTo41 += line(i);
  struct Case {
    const char* name;
    std::string content;
    int64_t last;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"in order", upTo41, 41},
      {"largest not last", line(1) + line(2) + line(7) + line(3), 7},
      {"undecodable line with a larger number", line(1) + R"({"seq":99,"at":1,"event":{}})" "\n" + line(2), 2},
      {"torn tail", line(5) + R"({"seq":9,"at":1,"event":{"agentSeen":)", 5},
      {"no line feed anywhere", line(3).substr(0, 20), 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.write("journal.jsonl", c.content);
    Journal journal(path);
    EXPECT_EQ(journal.lastSeq(), c.last) << c.name;
    Envelope next = journal.append(EventAgentSeen{AgentID("next")}, 9);
    EXPECT_EQ(next.seq, c.last + 1) << c.name;
    auto all = journal.load();
    ASSERT_FALSE(all.empty()) << c.name;
    EXPECT_EQ(all.back(), next) << c.name;
  }
}

TEST(Journal, ReadSkipsWhatDoesNotDecodeAndKeepsDuplicates) {
  TempDir dir;
  EXPECT_TRUE(Journal::read(dir / "missing.jsonl").empty());
  auto path = dir.write("j", line(1) + "\n" + "not json\n" + R"({"at":1,"event":{"agentSeen":{"_0":"a1"}}})" "\n" +
                                 R"({"seq":2,"at":1,"event":{"agentSeen":{"_0":"a"},"agentRemoved":{"_0":"a"}}})" "\n" +
                                 line(3) + line(3) + "\n");
  EXPECT_EQ(seqs(Journal::read(path)), (std::vector<int64_t>{1, 3, 3}));
}

TEST(Journal, ALineHoldingANulIsSkipped) {
  TempDir dir;
  std::string held = line(2);
  held.insert(held.size() - 1, std::string("\0", 1) + R"({"x":1})");
  std::string inString = line(3);
  inString.insert(inString.find("a1"), std::string("\0", 1));
  auto path = dir.write("j", line(1) + held + inString + line(4));
  EXPECT_EQ(seqs(Journal::read(path)), (std::vector<int64_t>{1, 4}));
}

// A long journal is decoded in blocks on several threads and handed out in
// file order all the same: lines longer than a block, damaged lines, blank
// lines and a torn last line fall on and across the blocks' edges.
TEST(Journal, ManyDecodersHandOutWhatOneDoesInFileOrder) {
  TempDir dir;
  std::string text;
  std::vector<int64_t> expected;
  const std::vector<Event> events = sampleEvents();
  for (int64_t seq = 1; text.size() < (size_t{13} << 20); ++seq) {
    if (seq % 997 == 0) {
      text += "{\"seq\":" + std::to_string(seq) + ",\"at\":1,\"event\":\n";  // damaged
      continue;
    }
    if (seq % 1999 == 0) text += "\n\n";
    Event event = events[static_cast<size_t>(seq) % events.size()];
    if (seq % 6007 == 0) {
      Agent agent = testing::sampleAgent();
      agent.title = std::string((size_t{21} << 17) + static_cast<size_t>(seq), 't');  // longer than a block
      event = EventAgentCreated{agent};
    }
    text += json::encode(Envelope{seq, 1700000000.5, event}) + "\n";
    expected.push_back(seq);
  }
  const int64_t torn = expected.back() + 1;
  text += json::encode(Envelope{torn, 1700000000.5, EventAgentSeen{AgentID("a1")}});  // no line feed
  expected.push_back(torn);
  const auto path = dir.write("j", text);

  std::vector<std::string> alone;
  for (unsigned decoders : {1u, 2u, 3u, 4u}) {
    std::vector<Envelope> read;
    Journal::read(
        path, [&](Envelope&& e) { read.push_back(std::move(e)); }, decoders);
    ASSERT_EQ(seqs(read), expected) << decoders << " decoders";
    std::vector<std::string> lines;
    for (const Envelope& e : read) lines.push_back(json::encode(e));
    if (decoders == 1)
      alone = std::move(lines);
    else
      EXPECT_TRUE(lines == alone) << decoders << " decoders";
  }
  // A fold that throws ends the read with its error; the helpers, waiting
  // with their blocks decoded ahead, stop rather than hold it up.
  struct Stop {};
  EXPECT_THROW(Journal::read(
                   path, [](Envelope&&) { throw Stop{}; }, 4),
               Stop);
}

// What append hands back is what a replay of its line yields, also when
// the writer had to change the value (invalid UTF-8 replaced).
TEST(Journal, AppendReturnsTheEnvelopeAsReplayed) {
  TempDir dir;
  Journal journal(dir / "journal.jsonl");
  const std::vector<std::pair<Event, double>> cases = {
      {EventSessionBound{AgentID("a1"), "plain/ref"}, 1700000000.25},
      {EventSessionBound{AgentID("a1"), "bad \xff byte"}, 1700000001.1},
      {sampleEvents()[3], 0.1 + 0.2},
  };
  std::vector<Envelope> returned;
  for (const auto& [event, at] : cases) returned.push_back(journal.append(event, at));
  EXPECT_EQ(journal.load(), returned);
  EXPECT_EQ(std::get<EventSessionBound>(returned[1].event).ref, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(returned[2].at, 0.1 + 0.2);
}

TEST(Journal, AFailedAppendUsesItsNumberAndWritesNothing) {
  TempDir dir;
  auto path = dir / "journal.jsonl";
  Journal journal(path);
  journal.append(EventAgentSeen{AgentID("a1")}, 1);
  const std::string before = readFile(path);

  EXPECT_THROW(journal.append(EventAgentSeen{AgentID("a1")}, std::nan("")), json::EncodeError);
  EXPECT_EQ(journal.lastSeq(), 2);
  {
    FileSizeLimit limit(before.size() + 10);
    EXPECT_THROW(journal.append(EventAgentSeen{AgentID("a1")}, 2), std::system_error);
  }
  EXPECT_EQ(journal.lastSeq(), 3);
  EXPECT_EQ(readFile(path), before);

  EXPECT_EQ(journal.append(EventAgentSeen{AgentID("a1")}, 3).seq, 4);
  EXPECT_EQ(seqs(journal.load()), (std::vector<int64_t>{1, 4}));
}

TEST(Journal, AppendFailsWithoutWritingWhenNumbersAreUsedUp) {
  TempDir dir;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto path = dir.write("journal.jsonl", line(kMax));
  Journal journal(path);
  EXPECT_EQ(journal.lastSeq(), kMax);
  EXPECT_THROW(journal.append(EventAgentSeen{AgentID("a1")}, 1), std::system_error);
  EXPECT_EQ(journal.lastSeq(), kMax);
  EXPECT_EQ(readFile(path), line(kMax));
}

// A crash can stop a write anywhere. For every prefix of the file that ends
// inside its last two lines: the complete lines replay, numbering goes on
// after them and the next envelope lands on a line of its own.
TEST(Journal, EveryCutOfTheLastTwoLinesReplaysTheCompleteOnes) {
  TempDir dir;
  auto source = dir / "whole.jsonl";
  std::vector<Envelope> written;
  std::vector<size_t> ends;  // file size after each line
  {
    Journal journal(source);
    for (const Event& e : sampleEvents()) {
      written.push_back(journal.append(e, 1700000000.5 + static_cast<double>(written.size())));
      ends.push_back(std::filesystem::file_size(source));
    }
  }
  const std::string whole = readFile(source);
  for (size_t cut = ends[ends.size() - 3]; cut <= whole.size(); ++cut) {
    auto path = dir.write("cut.jsonl", whole.substr(0, cut));
    const size_t complete = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
    std::vector<Envelope> expected(written.begin(), written.begin() + static_cast<ptrdiff_t>(complete));

    std::vector<Envelope> replayed;
    Journal journal(path, [&](Envelope&& e) { replayed.push_back(std::move(e)); });
    EXPECT_EQ(replayed, expected) << "cut at byte " << cut;
    EXPECT_EQ(journal.lastSeq(), static_cast<int64_t>(complete)) << "cut at byte " << cut;

    expected.push_back(journal.append(EventAgentSeen{AgentID("after")}, 9));
    EXPECT_EQ(expected.back().seq, static_cast<int64_t>(complete) + 1);
    EXPECT_EQ(journal.load(), expected) << "cut at byte " << cut;
  }
}

// Every envelope whose append returned must survive a SIGKILL of the writer.
TEST(Journal, AcknowledgedEnvelopesSurviveKill) {
  TempDir dir;
  auto path = dir / "journal.jsonl";
  const auto events = sampleEvents();
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  pid_t child = fork();
  if (child == 0) {
    close(acks[0]);
    Journal journal(path);
    for (size_t i = 0;; ++i) {
      int64_t seq = journal.append(events[i % events.size()], static_cast<double>(i)).seq;
      if (write(acks[1], &seq, sizeof seq) != sizeof seq) _exit(1);
    }
  }
  close(acks[1]);
  std::vector<int64_t> acked;
  int64_t seq = 0;
  while (acked.size() < 60 && read(acks[0], &seq, sizeof seq) == sizeof seq) acked.push_back(seq);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(acks[0]);
  ASSERT_EQ(acked.size(), 60u);

  Journal journal(path);
  std::map<int64_t, Envelope> present;
  for (auto& e : journal.load()) present.emplace(e.seq, std::move(e));
  for (int64_t n : acked) {
    auto it = present.find(n);
    ASSERT_NE(it, present.end()) << "envelope " << n << " was acknowledged but lost";
    EXPECT_EQ(it->second.event, events[static_cast<size_t>(n - 1) % events.size()]);
  }
  Envelope next = journal.append(EventAgentSeen{AgentID("after")}, 1);
  EXPECT_EQ(next.seq, present.rbegin()->first + 1);
  EXPECT_EQ(journal.load().back(), next);
}

TEST(Journal, ConcurrentAppendsGetConsecutiveNumbersAndWholeLines) {
  TempDir dir;
  Journal journal(dir / "journal.jsonl");
  constexpr int kEach = 60;
  std::vector<int64_t> got[2];
  auto writer = [&](int w) {
    for (int i = 0; i < kEach; ++i)
      got[w].push_back(journal.append(EventAgentSeen{AgentID("writer" + std::to_string(w))}, i).seq);
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();

  for (const auto& g : got) EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
  std::vector<int64_t> expected(2 * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(seqs(journal.load()), expected) << "every line whole, in the order of its number";
  std::vector<int64_t> all = got[0];
  all.insert(all.end(), got[1].begin(), got[1].end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, expected);
}

// The daemon replays while opening; the state must equal a fold of `load`.
TEST(Journal, ReplayWhileOpeningFoldsTheSameState) {
  TempDir dir;
  auto path = dir / "journal.jsonl";
  {
    Journal journal(path);
    for (const Event& e : sampleEvents()) journal.append(e, 1700000000);
  }
  FleetState streamed;
  Journal journal(path, [&](Envelope&& e) { streamed.apply(std::move(e)); });
  EXPECT_EQ(streamed, FleetState::replaying(journal.load()));
  EXPECT_EQ(streamed.seq, journal.lastSeq());
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// Waits up to five seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

Journal::Lines linesOf(std::initializer_list<std::string> lines) {
  return std::make_shared<const std::vector<std::string>>(lines);
}

// Lines handed aside are written by the journal's thread in the order asked
// for; while the disk refuses them they are tried again, and every write in
// the caller's thread fails at once (its lines would have to follow); once
// the disk takes them they are written, told, and later writes go on.
TEST(Journal, LinesWrittenAsideKeepTheirPlaceAndWaitForTheDisk) {
  TempDir dir;
  const auto path = dir / "journal.jsonl";
  Journal journal(path);
  journal.retryEvery = std::chrono::milliseconds(5);
  const auto first = journal.stage(EventAgentSeen{AgentID("a1")}, 1);
  const auto aside = journal.stage(EventAgentSeen{AgentID("a2")}, 2);
  journal.write({first.line});
  const std::string before = readFile(path);
  std::atomic<int> told{0};
  {
    FileSizeLimit limit(before.size() + 10);
    journal.writeAside(linesOf({aside.line}), [&] { ++told; });
    ASSERT_TRUE(eventually([&] { return journal.stuck(); }));
    const auto refused = journal.stage(EventAgentSeen{AgentID("a3")}, 3);
    EXPECT_THROW(journal.write({refused.line}), std::system_error);
    EXPECT_THROW(journal.append(EventAgentSeen{AgentID("a4")}, 4), std::system_error);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(readFile(path), before);
  }
  ASSERT_TRUE(eventually([&] { return told == 1; }));
  EXPECT_FALSE(journal.writingAside());
  journal.append(EventAgentSeen{AgentID("a5")}, 5);
  EXPECT_EQ(seqs(journal.load()), (std::vector<int64_t>{1, 2, 5}));
}

// A sync write waits for the batches handed aside before it; the journal's
// end writes what is still aside.
TEST(Journal, AWriteFollowsWhatWasHandedAsideAndTheEndWritesTheRest) {
  TempDir dir;
  const auto path = dir / "journal.jsonl";
  {
    Journal journal(path);
    std::vector<std::string> bulk;
    for (int i = 0; i < 50; ++i)
      bulk.push_back(journal.stage(EventAgentSeen{AgentID("a" + std::to_string(i))}, i).line);
    journal.writeAside(std::make_shared<const std::vector<std::string>>(bulk), nullptr);
    journal.append(EventAgentSeen{AgentID("after")}, 60);
    const auto last = journal.stage(EventAgentSeen{AgentID("last")}, 61);
    journal.writeAside(linesOf({last.line}), nullptr);
  }
  std::vector<int64_t> expected(52);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(seqs(Journal::read(path)), expected);
}

}  // namespace
}  // namespace kelvo
