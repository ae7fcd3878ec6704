#pragma once
// The fleet: the daemon's single owner of state. It holds the replayed
// FleetState, the journal, detection results, the learned model, the
// execution backends and every table of live work (running turns, their
// progress, suspended permission requests, delayed answers and starts).
//  - Every operation runs on one strand (`serial()`), one at a time; an
//    operation that suspends lets others run in between, so it re-reads the
//    tables after every co_await.
//  - Every change of persistent state goes through `emit`: append to the
//    journal (written and synced), apply with the shared reducer, push to the
//    subscribers, in one step without suspending. Nothing is pushed that is
//    not on disk.
//  - A request's events are all or nothing: inside a `Change` each emit is
//    applied at once, so the request reads what it did, and all of them are
//    written with one write and one sync when it commits. A change the
//    journal did not take is taken back from the state, its side effects are
//    undone, and the request answers with the sentence of `notSaved`.
//  - A long change no request waits on (a turn's finish quoting a long
//    answer) is written and synced by the journal's thread: the strand goes
//    on at once, and its events are pushed, and its steps run, once they are
//    on disk, in the order of their numbers. A snapshot waits for them.
//  - What the daemon records on its own (a turn's start and end, a failed
//    start, a stall, a plan cap, a delayed start, a carried-out answer,
//    recovery) is never dropped: a change of it that the journal refuses is
//    held, in order, and written again every `unsavedRetrySeconds`, or at
//    once when a later write comes. The daemon goes on from it, but no
//    client is shown it until it is on disk: pushes wait for the write, and
//    a snapshot leaves out whatever is still held, so every client and the
//    journal agree at every moment. Everything written after it waits
//    behind it: a request's change fails as long as the held one cannot be
//    written, the daemon's own changes are held behind it, and a tool whose
//    start is held starts once that is written. A restart replays only what
//    was written, which is what the clients were shown.
//  - Time comes from the injected Clock, so tests move undo windows, retries
//    and stall watches by hand.
//  - Blocking work (detection, ssh checks, keyring calls, journal scans)
//    runs on threads that `offload` hands it to; the strand only waits.
//  - Log lines name events by kind and identifiers only: never task text,
//    agent output, failure texts or settings values.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "KelvoCore/async.h"
#include "KelvoCore/fleet_state.h"
#include "KelvoCore/flight.h"
#include "KelvoCore/hand_off.h"
#include "KelvoCore/helper_identity.h"
#include "KelvoCore/journal.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/protocol.h"
#include "KelvoCore/protocol_server.h"
#include "KelvoCore/reports.h"
#include "KelvoCore/secrets.h"
#include "KelvoCore/state_undo.h"
#include "KelvoDaemon/backends.h"
#include "KelvoDaemon/server_leftovers.h"
#include "agents/launch_environment.h"
#include "agents/remote.h"
#include "agents/turn_contract.h"
#include "agents/turn_runner.h"
#include "router/learned_model.h"
#include "router/router.h"
#include "router/triage.h"

namespace kelvo {

// The answer to a request whose operation this build does not carry out.
inline constexpr std::string_view kNotBuiltYet = "This version of kelvod cannot do that yet.";

class Fleet final : public RequestHandler {
 public:
  // The live progress of one running turn.
  struct Progress {
    std::string text;                // the agent's latest text
    std::vector<std::string> files;  // reported changed, first-report order, no repeats
    double started = 0;              // wall time the process started
    double lastSignal = 0;           // wall time of the turn's latest signal
  };

  struct Options {
    Paths paths;
    LaunchEnvironment env;
    std::shared_ptr<Triager> triager;  // HeuristicTriage when empty
    std::optional<std::filesystem::path> bridgeExecutable;
    std::vector<std::shared_ptr<AgentFleetBackend>> backends;  // in priority order
    async::Clock* clock = &async::systemClock();
  };

  static constexpr std::string_view continuePrompt = "Continue where you stopped.";
  static constexpr std::string_view logCategory = "fleet";

  // Prepares the data folders, opens and replays the journal, fits the
  // learned model and drops old attachments. Throws std::system_error or
  // std::filesystem::filesystem_error when the folders or the journal
  // cannot be made or opened.
  Fleet(async::Executor ex, Options options);

  // What start-up takes from the journal in one pass over it: the state,
  // the learned model, the delayed starts, and the journal open to append
  // after its largest number. The constructor calls it, and so does the
  // benchmark of the daemon's start. Throws as the Journal does.
  struct Replayed {
    std::unique_ptr<Journal> journal;
    FleetState state;
    LearnedModel learned;
    std::map<TurnID, double> delayed;
    std::set<std::string> removedServers;
  };
  static Replayed replay(const std::filesystem::path& journal);

  // The daemon's identity for `hello`: computed once per process.
  static const HelperIdentity& identity();

  const async::Serial& serial() const { return serial_; }

  // The daemon's stop, once the tools had their interrupt, on the event
  // loop's thread: a stops list the disk refused is written once more, so
  // the next start finds every turn on it.
  void atStop();

  // Run after each write that reached the disk, the journal's or the stops
  // list's, before anything else follows from it: tests end the daemon
  // there, at one write after another.
  std::function<void()> afterEachWrite;

  // ---- Core (fleet.cpp) ----
  // Absent when the journal write failed; nothing is then applied or pushed.
  // Inside a change the envelope is applied at once and returned, and it is
  // written and pushed when the change commits; absent once any event of the
  // change failed to be numbered or encoded.
  std::optional<Envelope> emit(Event event);

  // The events of one request, made without suspending between its start
  // and its commit. Changes nest: an inner one joins the one open, and only
  // the outermost writes. Leaving the outermost without a commit drops it.
  class Change {
   public:
    explicit Change(Fleet& fleet);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    // Writes every event of the change with one write and one sync, then
    // logs and pushes them and runs the `afterCommit` steps. False when the
    // journal did not take them: the state is then as before the change and
    // the `ifDropped` steps have run, newest first. An inner change only
    // says whether its events could be prepared so far.
    bool commit();
    // For a change the daemon makes on its own, no request waiting on it:
    // one of at least `kWriteAside` bytes, or one that would follow a change
    // still being written, goes to the journal's thread and is pushed once
    // written; a shorter one is written at once. One that the journal
    // refuses is held until it is written (see above); its `afterCommit`
    // steps run then. False only when an event of it could not be numbered
    // or encoded: the change is then dropped as by `commit`.
    bool commitAside();

   private:
    Fleet& fleet_;
    bool outer_;
    bool done_ = false;
  };
  static constexpr size_t kWriteAside = 64 * 1024;
  // The daemon's own event outside any request: one change of its own,
  // committed aside; inside an open change it joins that one.
  void record(Event event);
  // Returns once no change written aside waits to be pushed, or at once
  // while the disk refuses it (the state then holds it, unshown).
  async::awaitable<void> asideWritten();
  // What the clients have been shown: the state without the changes still
  // to be written. A copy of the state only while one is.
  FleetState shown() const;
  bool holdsUnwritten() const { return !aside_.empty(); }
  // Runs `step` once the open change is in the journal; at once outside a change.
  void afterCommit(std::function<void()> step);
  // Runs `step` if the open change is dropped; outside a change, never.
  void ifDropped(std::function<void()> step);
  // The sentence of a request whose events were not saved, for "task",
  // "answer" or "change", with the system's reason.
  std::string notSaved(std::string_view what) const;
  // Pushes a frame to every subscribed connection; a failed write is dropped.
  void broadcast(const ServerFrame& frame);
  // Registers the connection and returns a copy of the state, in one step.
  FleetState subscribe(const std::shared_ptr<LineConnection>& connection);
  // The same registration alone, for a snapshot encoded in the same step.
  void addSubscriber(const std::shared_ptr<LineConnection>& connection);
  bool isAgentProcess(int32_t pid) const;
  bool isProcess(int32_t pid, const TurnID& turn) const;
  // The agent's turn whose process runs, from the fleet's own table: it
  // holds every process started, even one whose turnStarted never reached
  // the journal.
  std::optional<TurnID> runningTurn(const AgentID& agent) const;
  static std::string logLine(const Event& event);
  static void dropOldAttachments(const std::filesystem::path& folder, double now);
  double now() const { return clock_->now(); }

  // ---- Requests (fleet_dispatch.cpp) ----
  // RequestHandler: both hop onto the fleet's strand.
  async::awaitable<std::vector<TurnProcess>> runningTurns() override;
  async::awaitable<Reply> handle(const Request& request, const RequestContext& context) override;
  // `snapshot` and `subscribe`: the state encoded on the strand, where it
  // cannot change meanwhile, instead of a copy of it.
  async::awaitable<std::string> handleWholeState(int64_t id, const Request& request,
                                                 const RequestContext& context) override;

  // ---- Detection (fleet_refresh.cpp) ----
  // Joins the detection under way, if any: one at a time.
  async::awaitable<void> refreshHarnesses();
  async::awaitable<Reply> doctor();
  async::awaitable<Reply> sessions();

  // ---- Week report (fleet_week.cpp) ----
  // Both read the whole journal; `readWeek` does it off the strand.
  WeekReport week(double now) const;
  static WeekReport week(const std::filesystem::path& journal, double now);
  async::awaitable<WeekReport> readWeek(double now);

  // ---- Settings and API keys (fleet_settings.cpp) ----
  Reply settings(const Settings& settings);
  // The keyring call runs off the strand.
  async::awaitable<Reply> setAPIKey(Provider provider, std::optional<std::string> key);

  // ---- Routing context and previews (fleet_routing.cpp) ----
  // The server an ask addresses ("@name" at the start of its text, which is
  // then removed), or the sentence saying why it cannot be used.
  async::awaitable<std::pair<std::optional<Server>, std::optional<std::string>>> server(Ask& ask);
  RouterContext context(const std::optional<Server>& server);
  // The index of `state.agents` that routing reads, made on first use and
  // from then on kept in step by every emit and every dropped change.
  const AgentIndex& agentIndex();
  async::awaitable<RoutePlan> preview(Ask ask);

  // ---- Asking (fleet_ask.cpp) ----
  async::awaitable<Reply> ask(Ask ask);
  std::filesystem::path newWorkspace(const std::string& text);
  static std::string folderName(const std::string& text);
  static std::string prompt(const Ask& ask);

  // ---- Turn start and agent signals, stall watch (fleet_turns.cpp) ----
  void startNext(const AgentID& agent);
  // What the keyring said of the key for a turn billed to it.
  struct SavedKey {
    Provider provider;
    Secrets::Reading reading;
  };
  // A turn billed to an API key starts once its key is read, off the strand.
  void start(const AgentID& agent, const TurnID& turn, std::optional<SavedKey> key = std::nullopt);
  void signal(const AgentID& agent, const TurnID& turn, AgentSignal signal);
  // Ends a turn whose tool never ran as failed with `reason`.
  void failStart(const AgentID& agent, const TurnID& turn, const Candidate& candidate, const std::string& reason);
  // The turn is the agent's and has no outcome yet.
  bool isQueued(const AgentID& agent, const TurnID& turn) const;
  bool hasCapQuestion(const AgentID& agent, const TurnID& turn) const;
  async::awaitable<void> watchStall(AgentID agent, TurnID turn);
  // Whether the process has a child at work (a build, a test run): the
  // stall watch leaves such a turn alone. The turn's own approval bridge
  // (`bridge` run as "mcp-approve") does not count: Claude Code keeps it for
  // the whole session.
  static bool busyBelow(int32_t pid, const std::optional<std::filesystem::path>& bridge);

  // ---- Server check (fleet_servers.cpp) ----
  // Joins the same check under way, if any.
  async::awaitable<ServerReport> checkServer(Server server, bool install);
  // The ssh executable of server checks and of the stops below; tests put a
  // stand-in here, and shorter keep-alives.
  std::string sshExecutable{Remote::ssh};
  Remote::KeepAlive keepAlive;

  // ---- Server turns given up on (fleet_server_stops.cpp) ----
  // A server turn whose connection was lost while its tool ran, or that ran
  // when the previous daemon ended (recovery puts it here), is stopped
  // there as soon as its server answers again: right after its finish, when
  // a check of that server succeeds, when a turn on that server is to start,
  // after a restart, and on a schedule while any is left: the first try
  // `leftoverRetryFirst` seconds after the list last grew, each next one
  // twice as late, at most `leftoverRetryLongest` apart. A try is one ssh
  // per host with its connect time-out (10 s), so a server that stays away
  // costs a connection attempt every 15 s, and one that returns has its
  // stops landed within about 20 s of its return. Each stop that lands is noted on
  // the turn's card.
  // `since`: when it was given up on, by default now.
  void leftOnServer(const std::string& host, const AgentID& agent, const TurnID& turn,
                    std::optional<double> since = std::nullopt);
  // A server removed from Settings is never used again: its stops leave the
  // list and the journal's marks, and its turns yet to start end, their
  // cards saying so. A stop already on its way there says what it found,
  // and is its turn's last. Joins the open change; the list follows once it
  // commits. A turn still at work there goes on until it ends; nothing is
  // sent there after it.
  void serverRemoved(const std::string& host);
  static constexpr std::string_view removedServerSentence =
      "Its server was removed from Settings, so it was not stopped there.";
  static constexpr std::string_view removedServerStartSentence =
      "Its server was removed from Settings, so this turn did not start.";
  // Hosts taken out of Settings, and not put back.
  std::set<std::string> removedServers;
  // The turn whose stop is on its way to each host, and the stops that were
  // on their way as their server was removed.
  std::map<std::string, TurnID> stopUnderWay;
  std::set<TurnID> lastTries;
  // Starts a round of the host's stops unless one is under way.
  void tryLeftovers(const std::string& host);
  void tryAllLeftovers();
  // A turn on a server where an earlier turn may still run waits, so a
  // resumed session never runs beside the tool it continues: its agent shows
  // as working with `waitingSentence`, and it starts once every turn left
  // on that server is stopped. A round that does not land leaves it waiting
  // for the next. True when it waits. Never suspends the strand.
  bool holdForLeftovers(const AgentID& agent, const TurnID& turn, const std::string& host);
  // The end of a round of the host's stops: its waiting turns start when
  // none is left there, and end when the stops cannot land until the user
  // acts (`stopsBlocked`).
  void leftoversRoundEnded(const std::string& host);
  // The user's stop of an agent whose turn waits: the turn is no longer
  // held, so the stop ends it as stopped. Joins the open change.
  void endServerWait(const AgentID& agent);
  // The user's stop of a turn that runs on a server goes there first, on
  // the list, so it is tried until it lands, whatever the link does, and
  // the card says what it found; the runner's own stop is not sent beside
  // it. Only then is the local ssh stopped (its end would end the tool
  // before the stop could find it): once that round of stops ends, or
  // `ownStopGrace` seconds on, so a link that is down holds the card that
  // long at most. ssh's end after it is no lost link.
  void stopOnServer(const std::string& host, const AgentID& agent, const TurnID& turn);
  double ownStopGrace = 4;
  std::map<TurnID, std::string> stoppingOnServer;  // by turn, its host, until the turn's finish
  // What became of a stop that was settled before its turn's end came back,
  // journalled after that end.
  std::map<TurnID, Event> settledBeforeTheEnd;
  static std::string waitingSentence(const std::string& host);
  // A stop that no retry lands until the user mends something: the server's
  // host key changed, or its login is refused. The stops go on being tried
  // on their schedule; meanwhile a turn to start there ends with
  // `blockedSentence` instead of waiting without end.
  struct StopsBlocked {
    std::string cause;  // "ssh refuses its host key, which changed"
    std::string fix;    // "Check the server's host key"
  };
  std::map<std::string, StopsBlocked> stopsBlocked;  // by host, as the last stop or check found it
  // What holds up the stops of turns left on `host`, if anything does.
  const StopsBlocked* stopsBlockedOn(const std::string& host) const;
  // For a waiting turn or an ask (`forTurn`), or for the server's row in settings.
  static std::string blockedSentence(const std::string& host, const StopsBlocked& blocked, bool forTurn);
  // What ssh's refusal says of a stop that cannot land until the user acts.
  static std::optional<StopsBlocked> blockedBy(const std::string& host, std::optional<Remote::Refusal> refused);
  // A list the disk refused is written again as the journal's held changes
  // are: every `unsavedRetrySeconds`, and with the next write that lands.
  void saveLeftoversLater();
  ServerLeftovers leftovers;
  double leftoverRetryFirst = 5;
  double leftoverRetryLongest = 15;
  std::set<std::string> clearingHosts;  // a round of their stops is under way
  struct ServerWait {
    TurnID turn;
    std::string host;
  };
  std::map<AgentID, ServerWait> waitingOnServer;
  // The turns whose processes this daemon's start ended, an earlier one
  // having been killed: ending a server turn's ssh ends its tool there when
  // the server hears of it, so its stop that lands finds it stopped by us.
  std::set<TurnID> endedAtStart;
  std::optional<async::Task> leftoverRetry;  // the schedule, while any turn is left
  std::optional<async::Task> leftoverSaving;  // while the list is unsaved

  // ---- Overrides, stops, removals, adopted sessions (fleet_agents.cpp) ----
  Reply override(const AgentID& agent, const Candidate& candidate);
  Reply stop(const AgentID& agent);
  Reply remove(const AgentID& agent);
  Reply adopt(const DiscoveredSession& session);

  // ---- Turn finish and outcome (fleet_finish.cpp) ----
  // What a finish takes from the turn's final text, worked out in one pass:
  // the text redacted once (the outcome's summary, and the question that
  // quotes it whole), the claimed-file check and the question back. Pure:
  // made on the strand for a short text, on a thread of its own for a long
  // one, from the ask and the changed files as they were then.
  struct FinalText {
    std::string text;  // as the agent wrote it
    std::string ask;
    std::vector<std::string> files;
    bool filesKnown = true;  // the files are all the turn changed
    UntrustedText summary;
    std::optional<Witness> witness;             // a succeeded turn's only
    bool asksBack = false;                      // likewise
    std::optional<UntrustedText> missedDetail;  // the proof-missed question's text
  };
  static FinalText readFinalText(std::string text, std::string ask, std::vector<std::string> files, bool succeeded,
                                 bool filesKnown = true);
  // Above this size the final text is read off the strand.
  static constexpr size_t kFinalTextOnStrand = 64 * 1024;

  // Without `read`, reads the final text on the strand; a read over another
  // ask or other files than the turn's at this point is made again from its
  // text.
  void finish(const AgentID& agent, const TurnID& turn, const Finish& finish,
              std::optional<FinalText> read = std::nullopt);
  // The finish of a turn's finished signal: a long final text is read on a
  // thread of `offload`, the strand going on with other work meanwhile, and
  // the finish follows on the strand. The caller waits, so the turn's later
  // signals still come after its finish.
  async::awaitable<void> finishReadingAside(AgentID agent, TurnID turn, Finish finish);
  static bool asksBack(const std::string& text);

  // ---- Plan caps, network retries, delayed starts (fleet_waits.cpp) ----
  void capped(const AgentID& agent, const TurnRecord& turn, const PlanID& plan, std::optional<double> resetsAt);
  static bool isNetworkFailure(const std::string& reason);
  int networkFailuresInARow(const AgentID& agent) const;
  void scheduleWait(const AgentID& agent, const TurnID& turn, double until, double slack);

  // ---- Answers, undo and dispatch (fleet_answers.cpp) ----
  Reply answer(const Answer& answer);
  Reply undo(const QuestionID& question);
  void dispatch(const QuestionID& question);
  // Carries out the queued answer after `delay` seconds, unless undone.
  void dispatchAfter(const QuestionID& question, double delay);

  // ---- Permission questions (fleet_permission.cpp) ----
  async::awaitable<PermissionVerdict> permission(PermissionAsk ask);

  // ---- Start-up recovery (fleet_recovery.cpp) ----
  async::awaitable<void> recover();
  // The turns whose plan-cap question was answered "wait" and that neither
  // started nor ended since, with the reset time each waits for.
  static std::map<TurnID, double> delayedStarts(const std::filesystem::path& journal);
  // Found while replaying, so recovery reads no file on the strand.
  std::map<TurnID, double> delayedAtStart;

  // ---- State (read and written on the strand by every operation) ----
  std::vector<double> networkRetryDelays{20, 90, 300};
  // How often a change the journal refused is tried again.
  double unsavedRetrySeconds = 30;
  double stallSeconds = 1800;
  std::set<TurnID> stalled;
  Paths paths;
  FleetState state;
  LaunchEnvironment env;
  std::vector<HarnessStatus> harnesses;
  std::map<std::string, std::vector<HarnessStatus>> remote;  // by server host
  LearnedModel learned;
  std::map<std::string, Harness> habits;  // by workspace path
  std::shared_ptr<Triager> triager;
  std::optional<std::filesystem::path> bridgeExecutable;
  std::vector<std::shared_ptr<AgentFleetBackend>> backends;
  std::map<TurnID, std::shared_ptr<RunningTurn>> running;
  std::map<TurnID, Progress> progress;
  // A permission request suspended until the person answers or its turn
  // ends. It keeps its agent and turn so the turn's end releases it even
  // when its question has already left the state (the agent was stopped or
  // removed while the request waited).
  struct PermissionWaiter {
    AgentID agent;
    TurnID turn;
    std::function<void(PermissionVerdict)> resume;  // delivers at most once
  };
  std::map<QuestionID, PermissionWaiter> waiters;
  std::map<QuestionID, async::Task> dispatches;  // answers inside their undo window
  std::map<TurnID, async::Task> waits;           // delayed starts

  // Where blocking work goes; tests hold it back here.
  async::Launcher offload = async::launchOnNewThread;
  // Keyring calls land in the order the fleet made them.
  async::Lane keyring;
  // A per-token turn's key read, run on the keyring's lane; tests play the keyring here.
  std::function<Secrets::Reading(Provider)> readKey = [](Provider p) { return Secrets::readAPIKey(p); };
  // The newest setAPIKey call per provider: an older save that ends later must not list its key again.
  std::map<Provider, uint64_t> keyRequests;
  std::set<AgentID> readingKeys;  // agents whose turn start waits for its key
  std::shared_ptr<async::Flight<void>> detecting;
  using ServerCheck = std::tuple<std::string, std::string, std::string, bool>;  // name, host, folder, install
  std::map<ServerCheck, std::shared_ptr<async::Flight<ServerReport>>> checks;

  async::Clock& clock() const { return *clock_; }
  Journal& journal() { return *journal_; }
  // Expires with the fleet: work that outlives a co_await checks it first.
  std::weak_ptr<Fleet*> lifetime() const { return alive_; }

 private:
  async::Serial serial_;
  async::Clock* clock_;
  std::unique_ptr<Journal> journal_;
  Subscribers subscribers_;

  struct OpenChange {
    std::vector<std::string> lines;
    std::vector<std::string> logged;  // each event's log line
    std::string kinds;                // the events' kinds, for a failure's log
    std::vector<SavedState> saved;
    std::vector<std::function<void()>> afterCommit, ifDropped;
    bool failed = false;
  };
  std::optional<OpenChange> change_;
  std::error_code lastFailure_;  // of the latest event the journal did not take
  // Run after each journal write that reached the disk (appended, written
  // with its change or written aside): room, perhaps, for what the disk
  // refused elsewhere.
  std::function<void()> whenWritten_;
  std::optional<AgentIndex> agentIndex_;

  // Reads the agents again into the index, once it exists.
  void reindex(const std::vector<AgentID>& agents);

  // Changes handed to the journal's thread, oldest first, until pushed.
  struct WrittenAside {
    uint64_t ticket;
    Journal::Lines lines;
    std::vector<std::string> logged;
    std::vector<std::function<void()>> afterCommit;
    std::vector<SavedState> saved;  // to show the state without it
    std::string kinds;
    bool held = false;  // the journal refused it (said once in the log)
  };
  std::deque<WrittenAside> aside_;
  uint64_t asideTickets_ = 0;
  std::vector<std::weak_ptr<asio::steady_timer>> asideWaiters_;  // cancelled when `aside_` empties
  std::optional<async::Task> retrying_;                          // while a change is held
  // The writer thread's way back onto the strand: expires with the fleet.
  std::shared_ptr<Fleet*> alive_ = std::make_shared<Fleet*>(this);

  std::optional<Envelope> emitInChange(Event event);
  void failed(const std::exception& e);
  void drop(OpenChange change);
  // Pushes a change just written, after what was written aside before it,
  // and runs the steps of both.
  void published(OpenChange change);
  // Hands a change to the journal's thread; `refused` when the journal has
  // just refused it.
  void writeAside(OpenChange change, bool refused);
  // Marks a change held and keeps trying; `behind` when it only waits
  // behind one the journal refused.
  void hold(WrittenAside& change, std::error_code why, bool behind);
  // Logs and pushes events that are on disk, from their journal lines.
  void push(const Journal::Lines& lines, const std::vector<std::string>& logged);
  // Run after each journal write that reached the disk (an append, a
  // change's write, or a batch the journal's thread wrote up to `ticket`),
  // the one place every such write passes: tells `whenWritten_`, then
  // pushes the changes written aside up to `ticket` (those before it are on
  // disk too, as the journal writes in order) and runs their steps, or
  // hands the steps to `later` when the caller has its own events to push
  // first.
  void afterWrite(uint64_t ticket, std::vector<std::function<void()>>* later = nullptr);
};

}  // namespace kelvo
