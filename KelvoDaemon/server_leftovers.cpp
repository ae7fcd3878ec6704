/*
 * Keeps a list of turns by host in memory and mirrors it to a JSON file. The constructor fills the
 * list from the file once; after that memory leads, and each change ends in save(), which rewrites
 * the whole file. entries_ holds the order and since_ the times by turn, so both must change
 * together. A failed write only sets unsaved_, and the next change or saveAgain() writes the full
 * list again.
 */
#include "KelvoDaemon/server_leftovers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "KelvoCore/log.h"
#include "KelvoCore/write_fully.h"

namespace kelvo {
namespace {

constexpr std::string_view kLogCategory = "fleet";

struct Read {
  std::vector<ServerLeftovers::Entry> entries;
  std::map<TurnID, double> since;
};

// All or nothing: one item with a missing or mistyped field also discards those read before it, so
// no half list is returned. A file that does not open gives an empty list without a log line.
Read read(const std::filesystem::path& file, double now) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  Read out;
  try {
    const nlohmann::json whole = nlohmann::json::parse(text.str());
    for (const auto& item : whole.at("turns")) {
      out.entries.push_back({item.at("host").get<std::string>(), AgentID(item.at("agent").get<std::string>()),
                             TurnID(item.at("turn").get<std::string>())});
      // The fallback to now is for an absent key; a since that is not a number throws as the other
      // fields do.
      out.since[out.entries.back().turn] = item.value("since", now);
    }
  } catch (const nlohmann::json::exception&) {
    log::error(kLogCategory, "server stops list unreadable, left aside");
    return {};
  }
  return out;
}

// False when any step failed; the old file then stays as it was.
bool writeWhole(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temporary = file.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Flushed before the rename, so the real name does not come to point at text still on its way to
  // the disk. A crash in between leaves the old file and a stray .new, which O_TRUNC empties next
  // time.
  const bool written = writeFully(fd, text) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (written && ::rename(temporary.c_str(), file.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace

ServerLeftovers::ServerLeftovers(std::filesystem::path file, double now) : file_(std::move(file)) {
  Read kept = read(file_, now);
  entries_ = std::move(kept.entries);
  since_ = std::move(kept.since);
}

void ServerLeftovers::add(Entry entry, double since) {
  // Equal in host, agent and turn: the earlier time stays and nothing is written.
  if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return;
  // Must come before the move below, which may leave entry.turn empty.
  since_[entry.turn] = since;
  entries_.push_back(std::move(entry));
  save();
}

void ServerLeftovers::remove(const TurnID& turn) {
  const auto gone = std::erase_if(entries_, [&](const Entry& e) { return e.turn == turn; });
  if (gone == 0) return;
  since_.erase(turn);
  save();
}

std::vector<ServerLeftovers::Entry> ServerLeftovers::dropHost(const std::string& host) {
  std::vector<Entry> dropped;
  for (const auto& e : entries_)
    if (e.host == host) dropped.push_back(e);
  if (dropped.empty()) return dropped;
  std::erase_if(entries_, [&](const Entry& e) { return e.host == host; });
  for (const auto& e : dropped) since_.erase(e.turn);
  save();
  return dropped;
}

double ServerLeftovers::since(const TurnID& turn) const {
  const auto found = since_.find(turn);
  return found == since_.end() ? 0 : found->second;
}

bool ServerLeftovers::has(const std::string& host) const { return first(host).has_value(); }

bool ServerLeftovers::holds(const TurnID& turn) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.turn == turn; });
}

std::optional<ServerLeftovers::Entry> ServerLeftovers::first(const std::string& host) const {
  // add() appends, and both erasing and the JSON array keep the order, so the first match is the
  // one added earliest, also after a restart.
  for (const auto& e : entries_)
    if (e.host == host) return e;
  return std::nullopt;
}

std::vector<std::string> ServerLeftovers::hosts() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (std::find(out.begin(), out.end(), e.host) == out.end()) out.push_back(e.host);
  return out;
}

bool ServerLeftovers::saveAgain() {
  if (unsaved_) save();
  return !unsaved_;
}

void ServerLeftovers::save() {
  // Without a path the list lives in memory alone; unsaved_ stays false, so saveAgain() returns
  // true.
  if (file_.empty()) return;
  nlohmann::json turns = nlohmann::json::array();
  for (const auto& e : entries_)
    turns.push_back(
        {{"host", e.host}, {"agent", e.agent.rawValue}, {"turn", e.turn.rawValue}, {"since", since(e.turn)}});
  const nlohmann::json whole{{"turns", std::move(turns)}};
  const bool written = writeWhole(file_, whole.dump() + "\n");
  // Said once a failure and once its end: the tries between say nothing.
  if (!written && !unsaved_) log::error(kLogCategory, "server stops list not written; kept to write again");
  if (written && unsaved_) log::info(kLogCategory, "server stops list written");
  // Set before the hooks run, so one that asks unsaved() sees the outcome of this write.
  unsaved_ = !written;
  if (unsaved_ && whenUnsaved) whenUnsaved();
  if (written && whenWritten) whenWritten();
}

}  // namespace kelvo
