#include "KelvoDaemon/fleet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "KelvoCore/brand.h"
#include "KelvoCore/heap_reserve.h"
#include "KelvoCore/log.h"
#include "KelvoCore/process_tree.h"
#include "KelvoDaemon/delayed_starts.h"

namespace kelvo {

namespace fs = std::filesystem;

Fleet::Fleet(async::Executor ex, Options options)
    : paths(std::move(options.paths)),
      env(std::move(options.env)),
      triager(std::move(options.triager)),
      bridgeExecutable(std::move(options.bridgeExecutable)),
      backends(std::move(options.backends)),
      serial_(std::move(ex)),
      clock_(options.clock) {
  if (!triager) triager = std::make_shared<HeuristicTriage>();
  paths.prepare();
  Replayed replayed = replay(paths.journal());
  journal_ = std::move(replayed.journal);
  state = std::move(replayed.state);
  learned = std::move(replayed.learned);
  delayedAtStart = std::move(replayed.delayed);
  dropOldAttachments(paths.attachments(), clock_->now());
}

Fleet::Replayed Fleet::replay(const fs::path& journal) {
  // One pass over the file replays the state, fits the learned model, finds
  // the delayed starts and the next number, an envelope at a time: start-up
  // never holds the whole journal decoded.
  Replayed out;
  LearnedModel::Fitter fitter;
  DelayedStartWalk delayed;
  {
    const HeapReserve reserve(HeapReserve::forReplayOf(journal));
    out.journal = std::make_unique<Journal>(journal, [&](Envelope&& e) {
      fitter.see(e);
      delayed.see(e.event);
      out.state.apply(std::move(e));
    });
  }
  out.learned = fitter.take();
  out.delayed = delayed.take();
  return out;
}

const HelperIdentity& Fleet::identity() {
  static const HelperIdentity self = [] {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    // A binary replaced by an update reads "path (deleted)"; the app compares
    // the path it launches, which is the path without the mark.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return HelperIdentity{std::string(Brand::version), ec ? std::string() : fs::path(exe).lexically_normal().string(),
                          static_cast<int32_t>(::getpid())};
  }();
  return self;
}

std::optional<Envelope> Fleet::emit(Event event) {
  const std::string line = logLine(event);
  std::optional<Envelope> envelope;
  try {
    envelope = journal_->append(std::move(event), clock_->now());
  } catch (const std::exception&) {
    log::error(logCategory, "journal write failed");
    return std::nullopt;
  }
  log::info(logCategory, line);
  state.apply(*envelope);
  broadcast(FrameEvent{*envelope});
  return envelope;
}

void Fleet::broadcast(const ServerFrame& frame) {
  try {
    subscribers_.push(frame);
  } catch (const std::exception&) {
    log::error(logCategory, "frame not encodable");
  }
}

FleetState Fleet::subscribe(const std::shared_ptr<LineConnection>& connection) {
  addSubscriber(connection);
  return state;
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
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // unreadable date: counts as now, so it stays
    const double at = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    std::error_code ignored;
    if (now - at > 86400) fs::remove_all(it->path(), ignored);
  }
}

}  // namespace kelvo
