/*
 * Keeps the journal, the in-memory state and the subscribers in step. A lone event goes through
 * `emit`: append, apply, broadcast. Inside a `Change`, events are staged and applied at once with
 * undo records kept in `change_`; the outermost commit writes them in one go, or `drop` restores
 * the state. Changes for the journal's thread queue in `aside_` by rising ticket, and `afterWrite`
 * pops them, pushes their lines and runs their steps. The tables have no lock: the journal
 * thread's callbacks post to the strand before touching them.
 */
#include "KelvoDaemon/fleet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

#include "KelvoCore/brand.h"
#include "KelvoCore/heap_reserve.h"
#include "KelvoCore/log.h"
#include "KelvoCore/process_tree.h"
#include "KelvoDaemon/delayed_starts.h"
#include "KelvoDaemon/fleet_waiting.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

// By-value parameters, so the frame owns them; the fleet is touched only
// while it lives. Ends when cancelled or when nothing is held any more.
async::awaitable<void> retryHeld(Fleet* fleet, std::weak_ptr<Fleet*> alive, async::Clock* clock, double every) {
  for (;;) {
    const bool slept = co_await fleet_waiting::sleptUncancelled(*clock, every);
    // `alive` is tested before `fleet` is dereferenced: the fleet may have ended during the sleep,
    // and the raw pointer says nothing about that.
    if (!slept || alive.expired() || !fleet->holdsUnwritten()) co_return;
    fleet->journal().retryAside();
  }
}

// The hosts once among the servers and no longer there: nothing goes to
// them again, across restarts too.
class RemovedServerWalk {
 public:
  // A settings event carries the full server list, so `now_` is rebuilt while `had_` only grows.
  // Lists {a, b} and then {b, c} leave `had_` = {a, b, c} and `now_` = {b, c}, and `take` yields
  // {a}. A host removed and later put back is in `now_` again, so it is not reported.
  void see(const Event& event) {
    const auto* changed = std::get_if<EventSettingsChanged>(&event);
    if (!changed) return;
    now_.clear();
    for (const Server& server : changed->_0.servers) {
      had_.insert(server.host);
      now_.insert(server.host);
    }
  }
  std::set<std::string> take() {
    for (const auto& host : now_) had_.erase(host);
    return std::move(had_);
  }

 private:
  std::set<std::string> had_, now_;
};

}  // namespace

Fleet::Fleet(async::Executor ex, Options options)
    : paths(std::move(options.paths)),
      env(std::move(options.env)),
      triager(std::move(options.triager)),
      bridgeExecutable(std::move(options.bridgeExecutable)),
      backends(std::move(options.backends)),
      serial_(std::move(ex)),
      clock_(options.clock) {
  if (!triager) triager = std::make_shared<HeuristicTriage>();
  // The folders must be ready before the journal inside them is opened.
  paths.prepare();
  Replayed replayed = replay(paths.journal());
  journal_ = std::move(replayed.journal);
  state = std::move(replayed.state);
  learned = std::move(replayed.learned);
  delayedAtStart = std::move(replayed.delayed);
  removedServers = std::move(replayed.removedServers);
  leftovers = ServerLeftovers(ServerLeftovers::fileIn(paths.root), clock_->now());
  leftovers.whenUnsaved = [this] { saveLeftoversLater(); };
  leftovers.whenWritten = [this] {
    if (afterEachWrite) afterEachWrite();
  };
  // Set before anything can be written: `afterWrite` calls it without testing it, and an empty
  // std::function would throw. It gives a refused stops list another try whenever the journal has
  // just got through.
  whenWritten_ = [this] { leftovers.saveAgain(); };
  dropOldAttachments(paths.attachments(), clock_->now());
}

void Fleet::atStop() {
  if (!leftovers.saveAgain()) log::error(logCategory, "server stops list still not written at stop");
}

Fleet::Replayed Fleet::replay(const fs::path& journal) {
  // One pass over the file replays the state, fits the learned model, finds
  // the delayed starts and the next number, an envelope at a time: start-up
  // never holds the whole journal decoded.
  Replayed out;
  LearnedModel::Fitter fitter;
  DelayedStartWalk delayed;
  RemovedServerWalk removed;
  {
    // Scoped to this block, so the reserve ends with the replay.
    const HeapReserve reserve(HeapReserve::forReplayOf(journal));
    out.journal = std::make_unique<Journal>(journal, [&](Envelope&& e) {
      fitter.see(e);
      delayed.see(e.event);
      removed.see(e.event);
      // Last, because it moves the envelope away; the three walks above still read it.
      out.state.apply(std::move(e));
    });
  }
  out.learned = fitter.take();
  out.delayed = delayed.take();
  out.removedServers = removed.take();
  return out;
}

const HelperIdentity& Fleet::identity() {
  static const HelperIdentity self = [] {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    // A binary replaced by an update reads "path (deleted)"; the app compares
    // the path it launches, which is the path without the mark.
    constexpr std::string_view deleted = " (deleted)";
    // Cuts the ten characters of the mark: "/opt/x (deleted)" becomes "/opt/x". When the link
    // could not be read, `exe` is empty and `ec` makes the path below empty too.
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return HelperIdentity{std::string(Brand::version), ec ? std::string() : fs::path(exe).lexically_normal().string(),
                          static_cast<int32_t>(::getpid())};
  }();
  return self;
}

std::optional<Envelope> Fleet::emit(Event event) {
  if (change_) return emitInChange(std::move(event));
  // Built before `append` takes the event, since the failure branch needs it when there is no
  // envelope to describe.
  const std::string line = logLine(event);
  std::optional<Envelope> envelope;
  try {
    envelope = journal_->append(std::move(event), clock_->now());
  } catch (const std::exception& e) {
    failed(e);
    log::error(logCategory, "journal write failed: " + line);
    return std::nullopt;
  }
  // Anything written aside before it is on disk too, and goes out first;
  // its steps run after this event is out, as they may emit.
  std::vector<std::function<void()>> steps;
  // `asideTickets_` is the last ticket handed out, so this empties the whole queue, not just a
  // part of it.
  afterWrite(asideTickets_, &steps);
  log::info(logCategory, line);
  // Read before applying: which agents the event changes.
  const std::vector<AgentID> touched = agentIndex_ ? state.changeOf(envelope->event).agents : std::vector<AgentID>{};
  state.apply(*envelope);
  // After `apply`, since the index is refreshed from the agents as the state now holds them.
  reindex(touched);
  broadcast(FrameEvent{*envelope});
  for (auto& step : steps) step();
  return envelope;
}

std::optional<Envelope> Fleet::emitInChange(Event event) {
  OpenChange& change = *change_;
  // Past a failure nothing more is prepared: the change is dropped anyway.
  if (change.failed) return std::nullopt;
  std::optional<Journal::Staged> staged;
  try {
    staged = journal_->stage(std::move(event), clock_->now());
  } catch (const std::exception& e) {
    failed(e);
    change.failed = true;
    return std::nullopt;
  }
  // Must come before `apply`: it keeps the values the event is about to overwrite, for `drop` and
  // for `shown`.
  change.saved.push_back(saveBefore(state, staged->envelope.event));
  state.apply(staged->envelope);
  // The undo record already names the agents the event touches, so it doubles as the list to
  // reindex.
  if (agentIndex_)
    for (const auto& saved : change.saved.back().agents) reindex({saved.first});
  change.lines.push_back(std::move(staged->line));
  // What the log says of it: the envelope itself is the state's now.
  change.logged.push_back(logLine(staged->envelope.event));
  // Each kind brings its own leading space, so the log lines can append the list straight after
  // their colon.
  change.kinds += " " + std::string(caseNames(Tag<Event>{})[staged->envelope.event.index()]);
  return std::move(staged->envelope);
}

const AgentIndex& Fleet::agentIndex() {
  if (!agentIndex_) agentIndex_.emplace(state.agents);
  return *agentIndex_;
}

void Fleet::reindex(const std::vector<AgentID>& agents) {
  // Before its first use there is no index to maintain; `agentIndex` then builds it from the state
  // of that moment.
  if (!agentIndex_) return;
  for (const AgentID& id : agents) {
    auto it = state.agents.find(id);
    agentIndex_->update(id, it == state.agents.end() ? nullptr : &it->second);
  }
}

// Keeps the reason as a code, from which `notSaved` words its sentence later. An exception that is
// not a system_error carries no code and is filed as invalid_argument.
void Fleet::failed(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e))
    lastFailure_ = system->code();
  else
    lastFailure_ = std::make_error_code(std::errc::invalid_argument);  // an event that does not encode
}

// Undo runs newest first, because a later record holds what an earlier event produced. If two
// events took a value from A to B to C, the records hold A and B; restoring B and then A ends at
// A, while the other order would end at B. Both callers clear `change_` beforehand, so a step that
// emits does not join the change being dropped.
void Fleet::drop(OpenChange change) {
  for (auto it = change.saved.rbegin(); it != change.saved.rend(); ++it) {
    std::vector<AgentID> touched;
    // Collected before the record is moved into `restore`.
    for (const auto& saved : it->agents) touched.push_back(saved.first);
    restore(state, std::move(*it));
    reindex(touched);
  }
  for (auto it = change.ifDropped.rbegin(); it != change.ifDropped.rend(); ++it) {
    // Caught per step, so one that throws does not keep the older ones from running, nor escape
    // through `~Change`.
    try {
      (*it)();
    } catch (const std::exception&) {
      log::error(logCategory, "a dropped change was not fully undone");
    }
  }
}

// `outer_` is settled before the body opens anything: a nested change finds `change_` set, stays
// inner, and neither writes nor drops.
Fleet::Change::Change(Fleet& fleet) : fleet_(fleet), outer_(!fleet.change_) {
  if (outer_) fleet_.change_.emplace(OpenChange{});
}

Fleet::Change::~Change() {
  if (!outer_ || done_ || !fleet_.change_) return;
  OpenChange change = std::move(*fleet_.change_);
  fleet_.change_.reset();
  fleet_.drop(std::move(change));
}

bool Fleet::Change::commit() {
  if (!outer_) return !fleet_.change_->failed;
  // From here the destructor must leave the change alone, whichever way the commit ends.
  done_ = true;
  OpenChange change = std::move(*fleet_.change_);
  // Closed before the write and the steps, so that a step which emits writes its own event instead
  // of joining this finished change.
  fleet_.change_.reset();
  if (!change.failed && !change.lines.empty()) {
    try {
      fleet_.journal_->write(change.lines);
    } catch (const std::exception& e) {
      fleet_.failed(e);
      change.failed = true;
    }
  }
  if (change.failed) {
    log::error(logCategory, "journal write failed (" + fleet_.lastFailure_.message() + "); not saved:" +
                                (change.kinds.empty() ? std::string(" an event that did not encode") : change.kinds));
    fleet_.drop(std::move(change));
    return false;
  }
  fleet_.published(std::move(change));
  return true;
}

bool Fleet::Change::commitAside() {
  if (!outer_) return !fleet_.change_->failed;
  OpenChange& open = *fleet_.change_;
  size_t bytes = 0;
  for (const auto& line : open.lines) bytes += line.size();
  // An event that could not be numbered or encoded never will be.
  if (open.failed || open.lines.empty()) return commit();
  done_ = true;
  OpenChange change = std::move(open);
  fleet_.change_.reset();
  // With nothing queued, a change of 40,000 bytes is written right here and one of 70,000 goes
  // aside (the limit is 65,536). With something queued, even a short one joins the queue.
  if (bytes >= kWriteAside || !fleet_.aside_.empty()) {
    fleet_.writeAside(std::move(change), false);
    return true;
  }
  try {
    fleet_.journal_->write(change.lines);
  } catch (const std::system_error& e) {
    fleet_.failed(e);
    // Unlike in `commit`, the state keeps the change: it is queued as held and tried again, which
    // is why the caller is told true.
    fleet_.writeAside(std::move(change), true);
    return true;
  }
  fleet_.published(std::move(change));
  return true;
}

// The commit's result is not needed here: a refused write is held, and an event that cannot be
// encoded has been dropped and logged. Inside an open change both calls act on that outer one,
// which alone decides about writing.
void Fleet::record(Event event) {
  Change change(*this);
  emit(std::move(event));
  change.commitAside();
}

void Fleet::published(OpenChange change) {
  std::vector<std::function<void()>> steps;
  afterWrite(asideTickets_, &steps);
  // Pushed between collecting the older changes' steps and running them, so frames a step causes
  // come after this change's own.
  push(std::make_shared<const std::vector<std::string>>(std::move(change.lines)), change.logged);
  for (auto& step : steps) step();
  for (auto& step : change.afterCommit) step();
}

void Fleet::writeAside(OpenChange change, bool refused) {
  // Once one change is held, those queued after it are marked held too, as they cannot reach the
  // disk before it.
  const bool behind = std::any_of(aside_.begin(), aside_.end(), [](const WrittenAside& w) { return w.held; });
  auto lines = std::make_shared<const std::vector<std::string>>(std::move(change.lines));
  // The first ticket is 1, so `afterWrite(0)`, called when nothing was ever written aside,
  // releases nothing.
  const uint64_t ticket = ++asideTickets_;
  aside_.push_back(WrittenAside{ticket, lines, std::move(change.logged), std::move(change.afterCommit),
                                std::move(change.saved), std::move(change.kinds)});
  if (refused || behind) hold(aside_.back(), lastFailure_, behind);
  // Both told on the journal's thread, and carried onto the strand.
  const auto strand = serial_.strand();
  const std::weak_ptr<Fleet*> alive = alive_;
  // The callbacks carry the ticket, not a reference, as the entry may be gone when they run. With
  // 3 and 4 queued, an `emit` that lands releases both through `afterWrite(4)`; the posted
  // `afterWrite(3)` then finds nothing left to pop.
  journal_->writeAside(
      std::move(lines),
      [strand, alive, ticket] {
        asio::post(strand, [alive, ticket] {
          if (const auto fleet = alive.lock()) (*fleet)->afterWrite(ticket);
        });
      },
      [strand, alive, ticket](std::error_code why) {
        asio::post(strand, [alive, ticket, why] {
          const auto fleet = alive.lock();
          if (!fleet) return;
          for (auto& written : (*fleet)->aside_)
            if (written.ticket == ticket) {
              (*fleet)->lastFailure_ = why;
              (*fleet)->hold(written, why, false);
            }
        });
      });
  // A later write is a reason to try the held ones again now.
  if (behind) journal_->retryAside();
}

void Fleet::hold(WrittenAside& change, std::error_code why, bool behind) {
  if (change.held) return;
  change.held = true;
  // Once per change: the tries that follow say nothing.
  log::error(logCategory, std::string(behind ? "behind a held change" : "journal write failed") + " (" + why.message() +
                              "); held until written, shown to no one:" + change.kinds);
  // One loop is enough for any number of held changes, since it goes on until the queue is empty.
  if (retrying_) return;
  retrying_ = async::Task::start(
      serial_, [this] { return retryHeld(this, std::weak_ptr<Fleet*>(alive_), clock_, unsavedRetrySeconds); });
}

void Fleet::push(const Journal::Lines& lines, const std::vector<std::string>& logged) {
  // Relies on `logged` and `lines` matching index by index; `emitInChange` adds one entry to each
  // per event.
  for (size_t i = 0; i < logged.size(); ++i) {
    log::info(logCategory, logged[i]);
    // The frame around the line, which the connections share with the journal's copy.
    subscribers_.pushEvent(std::shared_ptr<const std::string>(lines, &(*lines)[i]));
  }
}

void Fleet::afterWrite(uint64_t ticket, std::vector<std::function<void()>>* later) {
  if (afterEachWrite) afterEachWrite();
  whenWritten_();
  // Popped before anything runs: a step may emit, and its emit publishes
  // what is left.
  while (!aside_.empty() && aside_.front().ticket <= ticket) {
    WrittenAside written = std::move(aside_.front());
    aside_.pop_front();
    if (written.held) log::info(logCategory, "held events written:" + written.kinds);
    push(written.lines, written.logged);
    for (auto& step : written.afterCommit) {
      if (later)
        later->push_back(std::move(step));
      else
        step();
    }
  }
  // Tested after the steps, which may have queued changes of their own. While any is left, the
  // waiters and the retry loop stay.
  if (!aside_.empty()) return;
  for (const auto& waiter : asideWaiters_)
    if (const auto timer = waiter.lock()) timer->cancel();
  asideWaiters_.clear();
  if (retrying_) {
    retrying_->cancel();
    retrying_.reset();
  }
}

FleetState Fleet::shown() const {
  FleetState out = state;
  // Taken back newest first, as a dropped change is.
  for (auto change = aside_.rbegin(); change != aside_.rend(); ++change)
    for (auto saved = change->saved.rbegin(); saved != change->saved.rend(); ++saved) restore(out, *saved);
  return out;
}

async::awaitable<void> Fleet::asideWritten() {
  while (!aside_.empty() && !journal_->stuck()) {
    // Looks again each second, in case the disk has refused them meanwhile.
    const auto timer = std::make_shared<asio::steady_timer>(serial_.strand(), std::chrono::seconds(1));
    // Each pass leaves one expired timer behind, so without this a long wait would add an entry
    // per second.
    std::erase_if(asideWaiters_, [](const auto& waiter) { return waiter.expired(); });
    asideWaiters_.push_back(timer);
    std::error_code ignored;
    // A cancel from `afterWrite` ends the wait with an error, which is ignored here; the loop
    // condition decides whether to go on.
    co_await timer->async_wait(asio::redirect_error(async::use_awaitable, ignored));
  }
}

void Fleet::afterCommit(std::function<void()> step) {
  if (change_)
    change_->afterCommit.push_back(std::move(step));
  else
    step();
}

void Fleet::ifDropped(std::function<void()> step) {
  if (change_) change_->ifDropped.push_back(std::move(step));
}

std::string Fleet::notSaved(std::string_view what) const {
  std::string reason;
  // Only in these two categories is the value an errno; elsewhere the same number could mean
  // something else.
  if (lastFailure_.category() == std::generic_category() || lastFailure_.category() == std::system_category()) {
    switch (lastFailure_.value()) {
      case ENOSPC: reason = "the disk is full"; break;
      case EDQUOT: reason = "the disk quota is used up"; break;
      case EROFS: reason = "the disk is read-only"; break;
      case EIO: reason = "the disk reported an error"; break;
      case EACCES:
      case EPERM: reason = "it may not write to its data folder"; break;
      case EOVERFLOW: reason = "its journal has run out of numbers"; break;
      default: break;
    }
  }
  if (reason.empty()) {
    reason = lastFailure_ ? lastFailure_.message() : "the journal did not take it";
    // Lowered because it follows a colon: "Invalid argument" becomes "invalid argument". The cast
    // matters, as tolower is undefined for negative char values.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return std::string(Brand::name) + " couldn't save this " + std::string(what) + ": " + reason + ".";
}

void Fleet::broadcast(const ServerFrame& frame) {
  // By the time `emit` gets here its event is journalled and applied, so a frame that fails must
  // not make the emit fail.
  try {
    subscribers_.push(frame);
  } catch (const std::exception&) {
    log::error(logCategory, "frame not encodable");
  }
}

// No suspension lies between registering and copying, so no event falls in the gap. Changes still
// queued are missing from the copy, and their frames reach the connection once they are written.
FleetState Fleet::subscribe(const std::shared_ptr<LineConnection>& connection) {
  addSubscriber(connection);
  return shown();
}

void Fleet::addSubscriber(const std::shared_ptr<LineConnection>& connection) {
  if (connection) subscribers_.add(connection);
}

bool Fleet::isAgentProcess(int32_t pid) const {
  std::set<int32_t> pids;
  for (const auto& [turn, run] : running) pids.insert(run->pid());
  return ProcessTree::descends(pid, pids);
}

bool Fleet::isProcess(int32_t pid, const TurnID& turn) const {
  auto it = running.find(turn);
  return it != running.end() && ProcessTree::descends(pid, {it->second->pid()});
}

std::optional<TurnID> Fleet::runningTurn(const AgentID& agent) const {
  const auto it = state.agents.find(agent);
  if (it == state.agents.end()) return std::nullopt;
  // The state's own entry counts only if the table has a process for it; otherwise the agent's
  // other turns are searched.
  if (it->second.running && running.contains(*it->second.running)) return it->second.running;
  for (const auto& turn : it->second.turns)
    if (running.contains(turn.id)) return turn.id;
  return std::nullopt;
}

void Fleet::dropOldAttachments(const fs::path& folder, double now) {
  std::error_code ec;
  // Stepping with an error code: a range-for would throw mid-listing, and an
  // unreadable folder must not stop the daemon from starting.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat dates a link itself, not its target, just as remove_all below removes the link and not
    // what it points to.
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // unreadable date: counts as now, so it stays
    const double at = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    std::error_code ignored;
    // Older than a day, strictly: with `now` at 200,000, an entry dated 113,600 stays and one
    // dated 113,599 goes. A date in the future gives a negative age and stays.
    if (now - at > 86400) fs::remove_all(it->path(), ignored);
  }
}

}  // namespace kelvo
