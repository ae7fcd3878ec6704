// The daemon ended at every write it makes, and started again on what the
// disk holds. Each story plays the user and one server whose link comes and
// goes, once to its end, then once more for every write k of that run (the
// journal's and the stops list's): right after write k the daemon is gone,
// with no goodbye, and only what was written stays. A new daemon starts on
// that data root (its start ends what the old one left running here), the
// link comes back, time runs on, and then:
//  - the user's words reached the tool at most once, and when they never
//    did, the card says why; a retry is never lost to a restart;
//  - no stop went out after one landed or was given up, and nothing went to
//    a server after its removal from Settings;
//  - nothing waits, runs or is left to stop, and every tool on the server
//    ended, or its card says it was left there;
//  - no card says two things of its server, nor that a turn never started
//    when it went out;
//  - the journal replays twice to the same state, the daemon's own.
//
// The server is a folder of files and ssh a stand-in that reads them: a
// fleet-level simulation on a manual clock, so a story takes a fraction of
// a second and all of them run in CI. Each life of the daemon has its own
// event loop and clock, and is never run again once it ended: its pending
// work dies with it, as a killed daemon's does, and what it spawns after
// its last write reaches nothing (its ssh finds the daemon dead and exits).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/turn_groups.h"
#include "agents/tests/remote_support.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Candidate kSonnet{Harness::claudeCode, ModelID("claude-sonnet-5-5"), Effort::high, BillingPlan{PlanID::claude()}};
// Long enough for every retry (20, 90 and 300 s) and the stops' schedule.
constexpr int kRunOnSeconds = 400;

// The server, files of the folder W. New connections get in while W/up
// exists; they are refused at once while W/refuse exists, and wait for one
// of those otherwise. W/cut loses the connections that are up. A turn's
// tool ends at once with "Done." ("Shall I add tests?" when its words hold
// "[asks]"), unless its words hold "[long]": W/tools/T is then turn T's
// tool at work there, until a stop ends it. W/log is what the server saw:
// "sent" as the daemon starts an ssh, then what reached the server; the
// test adds the journal's writes in between ("J kind turn"), in order.
// A daemon that is gone (W/dead-N for life N) starts nothing. Every ssh
// that has said what it is marks itself in W/seen, so the test waits for
// that before the daemon goes on.
std::string serverScript(const fs::path& w, int life) {
  return "#!/bin/sh\nW='" + w.string() + "'; LIFE=" + std::to_string(life) + R"(
set -f
# ssh's own words go to the file after -E, as the real one's do.
say=/dev/stderr
[ "$1" != -E ] || say=$2
for last; do :; done
set -- $last
sub=${2#"'"}; sub=${sub%"'"}
turn=${3#"'"}; turn=${turn%"'"}
dead() { [ -e "$W/dead-$LIFE" ]; }
connect() {
  while :; do
    dead && exit 255
    [ -e "$W/up" ] && return 0
    if [ -e "$W/refuse" ]; then printf 'ssh: connect to host box port 22: Connection refused\r\n' >> "$say"; exit 255; fi
    sleep 0.01
  done
}
case $sub in
  run)
    dead && exit 255
    printf 'sent run %s\n' "$turn" >> "$W/log"
    : > "$W/seen/$$"
    connect
    IFS= read -r prompt || :
    printf 'run %s %s\n' "$turn" "$prompt" >> "$W/log"
    printf '{"type":"system","subtype":"init","session_id":"s-%s","model":"claude-sonnet-5-5"}\n' "$turn"
    case $prompt in
      *'[long]'*) ;;
      *) said='Done.'
         case $prompt in *'[asks]'*) said='Shall I add tests?' ;; esac
         printf '{"type":"result","subtype":"success","is_error":false,"result":"%s","session_id":"s-%s","duration_ms":5}\n' "$said" "$turn"
         exit 0 ;;
    esac
    : > "$W/tools/$turn"
    trap 'exit 255' INT TERM
    while [ -e "$W/tools/$turn" ]; do
      if [ -e "$W/cut" ]; then printf 'client_loop: send disconnect: Broken pipe\r\n' >> "$say"; exit 255; fi
      sleep 0.01
    done
    exit 143 ;;
  stop)
    dead && exit 255
    printf 'sent stop %s\n' "$turn" >> "$W/log"
    : > "$W/seen/$$"
    connect
    printf 'stop %s\n' "$turn" >> "$W/log"
    if [ -e "$W/tools/$turn" ]; then rm -f "$W/tools/$turn"; echo stopped; fi ;;
  doctor)
    : > "$W/seen/$$"
    connect
    printf 'claude\t/c\t1\tplan:max\n' ;;
esac
)";
}

// The turn named by an event, if it names one.
std::string turnOf(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (requires { e.turn; })
          return e.turn.rawValue;
        else
          return "-";
      },
      event);
}

// What the card says of the turn's end.
std::string cardOf(const TurnOutcome& outcome) {
  if (const auto* failed = std::get_if<TurnStatusFailed>(&outcome.status)) return failed->reason;
  if (const auto* stopped = std::get_if<TurnStatusStopped>(&outcome.status))
    return "Stopped" + (stopped->note ? ": " + *stopped->note : "");
  return outcome.summary.raw();
}

// What a card may say of its turn's tool on the server: it was stopped
// there, or it was left.
const std::vector<std::string> kLanded = {std::string(EventTurnStoppedOnServer::stopped),
                                          std::string(EventTurnStoppedOnServer::gone)};
const std::vector<std::string> kLeft = {std::string(Fleet::removedServerSentence), "gave up stopping it",
                                        "could not be stopped on the server"};

size_t saying(const std::string& card, const std::vector<std::string>& sentences) {
  size_t n = 0;
  for (const auto& s : sentences)
    for (size_t at = card.find(s); at != std::string::npos; at = card.find(s, at + 1)) ++n;
  return n;
}

// One play of a story: the daemon's lives on one data root and one server,
// the first ended at each write in `crashes` (counted over all lives).
class Play {
 public:
  explicit Play(std::set<int> crashes) : crashes_(std::move(crashes)) {
    fs::create_directories(world() / "tools");
    fs::create_directories(world() / "seen");
    fs::create_directories(paths().home);
    startLife();
    Settings settings;
    settings.servers = {Server{"box", "box", "~"}};
    settings.undoSeconds = 5;
    fleet().record(EventSettingsChanged{settings});
    settle();
  }
  ~Play() {
    for (const auto& life : lives_) touch(deadFile(life->number));
    TurnGroups::endNotedTurns(TurnGroups::folder(paths().root), TurnGroups::Ending::leftByEarlierDaemon);
    for (auto& life : lives_) {
      life->fleet.reset();
      life->clock.reset();
      life->ctx.reset();
    }
  }

  Paths paths() const { return Paths{dir_.path() / "data", dir_.path() / "home"}; }
  fs::path world() const { return dir_.path() / "server"; }
  Fleet& fleet() { return *lives_.back()->fleet; }
  bool dead() const { return lives_.back()->dead; }
  int writes() const { return writes_; }
  // What write k (from 1) wrote.
  const std::string& write(int k) const { return writeNames_.at(static_cast<size_t>(k - 1)); }
  int lives() const { return static_cast<int>(lives_.size()); }
  const std::vector<std::string>& words() const { return words_; }

  // ---- The link ----
  void linkUp() {
    fs::remove(world() / "refuse");
    fs::remove(world() / "cut");
    touch(world() / "up");
  }
  // New connections are refused; those up stay up.
  void refuse() {
    fs::remove(world() / "up");
    touch(world() / "refuse");
  }
  // New connections wait for the link; those up stay up, unaware.
  void hang() {
    fs::remove(world() / "up");
    fs::remove(world() / "refuse");
  }
  // The connections up are lost, and new ones refused.
  void cut() {
    refuse();
    touch(world() / "cut");
  }

  // ---- The user ----
  // Asks the server (or the agent, when given) through the ask panel's
  // road; the agent that took it.
  std::optional<AgentID> ask(const std::string& words, std::optional<AgentID> agent = std::nullopt) {
    if (dead()) return std::nullopt;
    words_.push_back(words);
    Ask a;
    a.text = agent ? words : "@box " + words;
    a.target = agent;
    a.pinned = kSonnet;
    auto reply = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(fleet().serial().strand(), fleet().ask(a),
                   [reply](std::exception_ptr e, Reply r) { *reply = e ? Reply(ReplyError{"threw"}) : std::move(r); });
    if (!waitUntil([&] { return reply->has_value(); }, "the ask's reply")) return std::nullopt;
    const auto* asked = std::get_if<ReplyAsked>(&**reply);
    EXPECT_TRUE(asked) << words;
    if (!asked) return std::nullopt;
    settle();
    return asked->agent;
  }
  void stop(const AgentID& agent) {
    if (dead()) return;
    EXPECT_TRUE(std::holds_alternative<ReplyOk>(fleet().stop(agent)));
    settle();
  }
  void reply(const AgentID& agent, const std::string& words) {
    if (dead()) return;
    const auto question = fleet().state.agents.at(agent).openQuestion;
    ASSERT_TRUE(question);
    words_.push_back(words);
    EXPECT_TRUE(std::holds_alternative<ReplyOk>(fleet().answer(Answer{*question, ChoiceReply{}, words})));
    settle();
  }
  void removeServer() {
    if (dead()) return;
    Settings without = fleet().state.settings;
    without.servers.clear();
    EXPECT_TRUE(std::holds_alternative<ReplyOk>(fleet().settings(without)));
    settle();
  }

  // ---- Time ----
  // Seconds pass, one at a time, until none is left or nothing waits for one.
  void runOn(int seconds) {
    for (int s = 0; s < seconds && !dead() && lives_.back()->clock->sleepers() > 0; ++s) {
      lives_.back()->clock->advance(1s);
      settle();
    }
  }
  // Runs the daemon until `done`, or until it is gone.
  bool waitUntil(const std::function<bool()>& done, const std::string& what) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!dead()) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "never came: " << what;
        return false;
      }
      step();
    }
    return false;
  }
  // Runs what is due, and what the processes and threads under way bring,
  // until only the link or the clock can move it on.
  void settle() {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!dead()) {
      ctx().restart();
      if (ctx().poll() > 0) continue;
      if (quiet()) return;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the daemon never settled";
        return;
      }
      step();
    }
  }

  // ---- The end of the story ----
  // The daemon is gone: a new one starts on what the disk holds, after
  // ending what the old one left running here, as the daemon's start does.
  void restart() {
    std::set<std::string> ended;
    TurnGroups::endNotedTurns(TurnGroups::folder(paths().root), TurnGroups::Ending::leftByEarlierDaemon, &ended);
    for (const auto& name : {paths().journal(), ServerLeftovers::fileIn(paths().root)}) {
      const fs::path kept = snapshot() / name.filename();
      fs::remove(name);
      if (fs::exists(kept)) fs::copy_file(kept, name);
    }
    seen_ = seenAtCrash_;
    startLife();
    for (const auto& turn : ended) fleet().endedAtStart.emplace(turn);
  }
  // The link back, and time running on, through as many lives as the play
  // ends.
  void end() {
    for (;;) {
      if (dead()) restart();
      linkUp();
      settle();
      runOn(kRunOnSeconds);
      if (!dead()) return;
    }
  }

  // ---- What the server saw ----
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::readFile(world() / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The tools still at work there.
  std::set<std::string> tools() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(world() / "tools")) out.insert(entry.path().filename());
    return out;
  }

 private:
  struct Life {
    int number = 0;
    std::unique_ptr<asio::io_context> ctx;
    std::unique_ptr<async::ManualClock> clock;
    std::unique_ptr<Fleet> fleet;
    bool dead = false;
  };

  asio::io_context& ctx() { return *lives_.back()->ctx; }
  fs::path snapshot() const { return dir_.path() / "at-crash"; }
  fs::path deadFile(int life) const { return world() / ("dead-" + std::to_string(life)); }
  static void touch(const fs::path& file) { std::ofstream(file).put('\n'); }

  void startLife() {
    auto life = std::make_unique<Life>();
    life->number = lives();
    life->ctx = std::make_unique<asio::io_context>();
    // A start takes its moment: the wall clock goes on from the last life's.
    life->clock =
        std::make_unique<async::ManualClock>(lives_.empty() ? 1'700'000'000.0 : lives_.back()->clock->now() + 1);
    const std::string ssh = testing::writeExecutable(dir_.path() / "bin" / ("ssh-" + std::to_string(life->number)),
                                                     serverScript(world(), life->number))
                                .string();
    auto backend = std::make_shared<RemoteBackend>();
    backend->ssh = ssh;
    LaunchEnvironment env;
    env.paths = paths();
    env.base = {{"HOME", paths().home.string()}, {"PATH", "/usr/bin:/bin"}};
    life->fleet = std::make_unique<Fleet>(
        life->ctx->get_executor(), Fleet::Options{paths(), env, nullptr, std::nullopt, {backend}, life->clock.get()});
    life->fleet->sshExecutable = ssh;
    life->fleet->afterEachWrite = [this, at = life.get()] { written(*at); };
    lives_.push_back(std::move(life));
    recovered_ = std::make_shared<bool>(false);
    asio::co_spawn(fleet().serial().strand(), fleet().recover(),
                   [done = recovered_](std::exception_ptr) { *done = true; });
  }

  // Every write of every life: the journal's new events go to the log, and
  // at a crash point the daemon is gone with what is on disk.
  void written(Life& life) {
    if (life.dead) return;
    ++writes_;
    writeNames_.push_back(logNewEvents());
    if (!crashes_.contains(writes_)) return;
    fs::remove_all(snapshot());
    fs::create_directories(snapshot());
    for (const auto& name : {paths().journal(), ServerLeftovers::fileIn(paths().root)})
      if (fs::exists(name)) fs::copy_file(name, snapshot() / name.filename());
    seenAtCrash_ = seen_;
    touch(deadFile(life.number));
    life.dead = true;
  }

  // The events of the journal's new write, or the stops list's write.
  std::string logNewEvents() {
    std::ifstream in(paths().journal());
    std::ofstream out(world() / "log", std::ios::app);
    std::string kinds;
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || n++ < seen_) continue;
      const Envelope envelope = json::decode<Envelope>(line);
      const std::string_view kind = caseNames(Tag<Event>{})[envelope.event.index()];
      kinds += (kinds.empty() ? "" : " ") + std::string(kind);
      out << "J " << kind << ' ' << turnOf(envelope.event);
      if (const auto* settings = std::get_if<EventSettingsChanged>(&envelope.event))
        for (const auto& server : settings->_0.servers) out << " server:" << server.host;
      out << '\n';
    }
    seen_ = n;
    return kinds.empty() ? "the stops list" : kinds;
  }

  void step() {
    ctx().restart();
    if (ctx().run_one_for(1ms) == 0) std::this_thread::sleep_for(200us);
  }

  // Nothing is under way that ends by itself: every ssh has said what it
  // is, and waits for the link or carries a long tool at work.
  bool quiet() {
    Fleet& f = fleet();
    if (!*recovered_ || !f.checks.empty()) return false;
    for (const pid_t pid : Spawn::live())
      if (!exited(pid) && !fs::exists(world() / "seen" / std::to_string(pid))) return false;
    const bool waitsForLink = !fs::exists(world() / "up") && !fs::exists(world() / "refuse");
    if (!f.clearingHosts.empty() && !waitsForLink) return false;
    for (const auto& [turn, run] : f.running) {
      const bool atWork = fs::exists(world() / "tools" / turn.rawValue) && !fs::exists(world() / "cut");
      if (!(waitsForLink || atWork) || exited(run->pid())) return false;
    }
    return true;
  }
  // Ended, and not yet collected.
  static bool exited(pid_t pid) {
    const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
  }

  testing::TempDir dir_;
  std::set<int> crashes_;
  std::vector<std::unique_ptr<Life>> lives_;
  std::shared_ptr<bool> recovered_;
  int writes_ = 0;
  std::vector<std::string> writeNames_;
  size_t seen_ = 0, seenAtCrash_ = 0;
  std::vector<std::string> words_;
};

// Everything found wrong at the end of a play, one sentence each.
std::vector<std::string> faults(Play& play) {
  std::vector<std::string> found;
  Fleet& fleet = play.fleet();
  const std::vector<std::string> log = play.log();

  // Which turns went out, and reached the server, with which words.
  std::map<std::string, int> reached;  // words
  std::set<std::string> sent;          // turns whose run went out
  for (const auto& line : log) {
    if (line.starts_with("sent run ")) sent.insert(line.substr(9));
    if (line.starts_with("run ")) {
      const size_t space = line.find(' ', 4);
      ++reached[line.substr(space + 1)];
    }
  }
  for (const auto& words : play.words()) {
    if (reached[words] > 1)
      found.push_back("\"" + words + "\" reached the tool " + std::to_string(reached[words]) + " times");
    if (reached[words] > 0) continue;
    const TurnRecord* last = nullptr;
    for (const auto& [id, agent] : fleet.state.agents)
      for (const auto& turn : agent.turns)
        if (turn.ask == words) last = &turn;
    if (!last) continue;  // the ask itself never reached the disk: its sender was told
    if (!last->outcome)
      found.push_back("\"" + words + "\" never reached the tool and its turn never ended");
    else if (last->retryOf && cardOf(*last->outcome) == TurnOutcome::notStartedReason())
      found.push_back("\"" + words + "\" never reached the tool: its retry was ended by the restart (\"" +
                      cardOf(*last->outcome) + "\")");
    else if (cardOf(*last->outcome).empty() || isSuccess(last->outcome->status))
      found.push_back("\"" + words + "\" never reached the tool and its card does not say why");
  }

  // What went out after it should not have.
  std::set<std::string> settled;  // turns whose stop landed or was given up
  bool removed = false;
  for (const auto& line : log) {
    if (line.starts_with("J turnStoppedOnServer ") || line.starts_with("J turnStopGivenUp "))
      settled.insert(line.substr(line.find(' ', 2) + 1));
    if (line.starts_with("J settingsChanged ")) removed = line.find("server:box") == std::string::npos;
    if (line.starts_with("sent stop ") && settled.contains(line.substr(10)))
      found.push_back("a stop of " + line.substr(10) + " went out after its stop landed or was given up");
    if (line.starts_with("sent ") && removed) found.push_back("\"" + line + "\" went to the server after its removal");
  }

  // Nothing left under way.
  if (!fleet.leftovers.empty())
    found.push_back(std::to_string(fleet.leftovers.entries().size()) + " stops still listed");
  if (!fleet.running.empty()) found.push_back("a turn still runs");
  if (!fleet.waitingOnServer.empty()) found.push_back("a turn still waits for its server");
  if (!fleet.waits.empty()) found.push_back("a delayed start is still set");
  const std::set<std::string> tools = play.tools();
  for (const auto& [id, agent] : fleet.state.agents)
    for (const auto& turn : agent.turns) {
      const std::string name = turn.id.rawValue;
      if (!turn.outcome) {
        found.push_back("turn " + name + " (\"" + turn.ask + "\") never ended");
        continue;
      }
      const std::string card = cardOf(*turn.outcome);
      if (turn.outcome->leftRunningOn) found.push_back("turn " + name + " is still marked as left on its server");
      if (saying(card, kLanded) + saying(card, kLeft) > 1) found.push_back("a card says two things: \"" + card + "\"");
      if (saying(card, kLanded) > 0 && tools.contains(name))
        found.push_back("the card says it was stopped on the server, yet its tool runs: \"" + card + "\"");
      if (tools.contains(name) && saying(card, kLeft) == 0)
        found.push_back("the tool of turn " + name + " still runs on the server: \"" + card + "\"");
      if (turn.retryOf && card == TurnOutcome::notStartedReason())
        found.push_back("the retry " + name + " (\"" + turn.ask + "\") was ended by a restart");
      if (card == TurnOutcome::notStartedReason() && sent.contains(name))
        found.push_back("the card of turn " + name + " says it never started, yet it went to the server");
    }

  // The journal holds what the daemon shows, and says it alike twice.
  FleetState first, second;
  Journal::read(play.paths().journal(), [&](Envelope&& e) { first.apply(std::move(e)); });
  Journal::read(play.paths().journal(), [&](Envelope&& e) { second.apply(std::move(e)); });
  if (!(first == second)) found.push_back("two replays of the journal differ");
  if (!(first == fleet.state)) found.push_back("the journal does not replay to the daemon's state");
  return found;
}

struct Story {
  const char* name;
  // Plays the user's part, until the link is to come back.
  std::function<void(Play&)> play;
  // What the story's own end shows when no restart comes in its way.
  std::function<void(Play&)> expect;
};

const TurnRecord& firstTurn(Play& play, const AgentID& agent) {
  return play.fleet().state.agents.at(agent).turns.at(0);
}

bool toolAtWork(Play& play, const std::optional<AgentID>& agent) {
  return agent && play.tools().contains(firstTurn(play, *agent).id.rawValue);
}

bool ended(Play& play, const std::optional<AgentID>& agent, size_t turn = 0) {
  if (!agent) return false;
  const auto& turns = play.fleet().state.agents.at(*agent).turns;
  return turns.size() > turn && turns[turn].outcome.has_value();
}

// How many times the words reached the tool.
int reached(Play& play, const std::string& words) {
  int n = 0;
  for (const auto& line : play.log())
    if (line.starts_with("run ") && line.substr(line.find(' ', 4) + 1) == words) ++n;
  return n;
}

std::string cardOfTurn(Play& play, const std::string& words) {
  for (const auto& [id, agent] : play.fleet().state.agents)
    for (const auto& turn : agent.turns)
      if (turn.ask == words && turn.outcome) return cardOf(*turn.outcome);
  return "(no card)";
}

// A long tool at work on the server, asked with the link up.
std::optional<AgentID> atWork(Play& p, const std::string& words) {
  p.linkUp();
  const auto agent = p.ask("[long] " + words);
  p.waitUntil([&] { return toolAtWork(p, agent); }, "the tool at work: " + words);
  return agent;
}

// The user's Stop, until the turn has ended here: at once when its stop
// could not go out, after a few seconds when it is on its way.
void stopHere(Play& p, const std::optional<AgentID>& agent) {
  if (agent) p.stop(*agent);
  p.runOn(5);
  p.waitUntil([&] { return ended(p, agent); }, "the stop here");
}

const std::string kStoppedThere = "Stopped: The agent was stopped on the server.";

const Story kStories[] = {
    {"ARetryWaitingBehindItsServersStop",
     [](Play& p) {
       const auto b = atWork(p, "build the parser");
       p.refuse();
       const auto a = p.ask("write the docs");
       p.waitUntil([&] { return ended(p, a); }, "A's first try refused");
       stopHere(p, b);
       p.runOn(20);  // A's retry comes, and waits for B's stop
     },
     [](Play& p) {
       EXPECT_EQ(reached(p, "write the docs"), 1);
       EXPECT_EQ(cardOfTurn(p, "[long] build the parser"), kStoppedThere);
     }},
    {"AStopWithTheLinkDown",
     [](Play& p) {
       const auto a = atWork(p, "refactor the cache");
       p.refuse();
       stopHere(p, a);
       p.runOn(30);
     },
     [](Play& p) { EXPECT_EQ(cardOfTurn(p, "[long] refactor the cache"), kStoppedThere); }},
    {"AServerRemovedWithItsStopInFlight",
     [](Play& p) {
       const auto a = atWork(p, "tidy the logs");
       p.hang();
       stopHere(p, a);  // its stop waits for the link
       if (a) p.ask("go on with the logs", *a);
       p.removeServer();
     },
     [](Play& p) {
       EXPECT_EQ(reached(p, "go on with the logs"), 0);
       EXPECT_EQ(cardOfTurn(p, "go on with the logs"),
                 "Its server was removed from Settings, so this turn did not start.");
       EXPECT_EQ(cardOfTurn(p, "[long] tidy the logs"), kStoppedThere);
     }},
    {"ALinkLostMidTurn",
     [](Play& p) {
       const auto a = atWork(p, "port the tests");
       p.cut();
       p.waitUntil([&] { return ended(p, a); }, "the link lost");
       if (a) p.ask("and the benchmarks", *a);  // waits for the stop of the first
       p.runOn(10);
     },
     [](Play& p) {
       EXPECT_EQ(reached(p, "and the benchmarks"), 1);
       EXPECT_EQ(cardOfTurn(p, "[long] port the tests"),
                 "client_loop: send disconnect: Broken pipe. Orvane will continue it once it is stopped on the "
                 "server. The agent was stopped on the server.");
       EXPECT_EQ(reached(p, std::string(Fleet::continuePrompt)), 1);
     }},
    {"AReplyInItsUndoWindow",
     [](Play& p) {
       p.linkUp();
       const auto a = p.ask("[asks] write the parser");
       p.waitUntil([&] { return a && p.fleet().state.agents.at(*a).openQuestion; }, "the agent's question");
       if (a) p.reply(*a, "yes, add tests");
       p.refuse();
       p.runOn(10);  // the reply goes out once its undo window ends, and is refused
     },
     [](Play& p) { EXPECT_EQ(reached(p, "yes, add tests"), 1); }},
};

void PrintTo(const Story& story, std::ostream* out) { *out << story.name; }

class Restarts : public ::testing::TestWithParam<Story> {
 protected:
  // The story to its end, with no restart: what each of its writes wrote.
  std::vector<std::string> playWhole() {
    Play whole({});
    GetParam().play(whole);
    whole.end();
    report(whole, "without a restart");
    GetParam().expect(whole);
    std::vector<std::string> written;
    for (int k = 1; k <= whole.writes(); ++k) written.push_back(whole.write(k));
    return written;
  }
  // The story with the daemon ended at each of `crashes`.
  void playEndedAt(const std::set<int>& crashes, const std::string& at) {
    Play play(crashes);
    GetParam().play(play);
    play.end();
    // A next start that writes nothing is not ended: the play goes on.
    EXPECT_GE(play.lives(), 2) << at << ": that write never came";
    report(play, at);
  }
  // Each fault, then what the server saw, once.
  static void report(Play& play, const std::string& at) {
    const std::vector<std::string> found = faults(play);
    for (const auto& fault : found) ADD_FAILURE() << at << ": " << fault;
    if (found.empty()) return;
    std::string seen;
    for (const auto& line : play.log()) seen += "\n  " + line;
    ADD_FAILURE() << at << ": what the server saw, with the journal's writes:" << seen;
  }
};

TEST_P(Restarts, EndedAtEveryWriteTheDaemonLosesNothingAndRepeatsNothing) {
  const std::vector<std::string> written = playWhole();
  ASSERT_GT(written.size(), 3u);
  for (size_t k = 1; k <= written.size(); ++k)
    playEndedAt({static_cast<int>(k)}, "ended after write " + std::to_string(k) + " (" + written[k - 1] + ")");
}

// The next daemon ends too, at its own first write (mostly recovery's).
TEST_P(Restarts, EndedTwiceInARowTheDaemonLosesNothingAndRepeatsNothing) {
  const std::vector<std::string> written = playWhole();
  ASSERT_GT(written.size(), 3u);
  for (size_t k = 1; k <= written.size(); ++k)
    playEndedAt({static_cast<int>(k), static_cast<int>(k) + 1},
                "ended after write " + std::to_string(k) + " (" + written[k - 1] + ") and the next start's first");
}

INSTANTIATE_TEST_SUITE_P(Stories, Restarts, ::testing::ValuesIn(kStories),
                         [](const ::testing::TestParamInfo<Story>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
