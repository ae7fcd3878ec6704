#pragma once
// Server turns the daemon gave up on while their server did not answer: the
// tool, its connector and the session's sshd may still run there, as a dead
// connection tells the server nothing. Each waits here, by host, until the
// connector's stop reaches it.
//  - Kept in a private file of the data root (0600, replaced whole by a
//    rename), not in the journal: it is the daemon's own work list, which
//    shrinks as stops land, while the journal keeps only what the user is
//    shown (the stop's note on the card is an event there).
//  - A file that cannot be read counts as empty; one that cannot be written
//    (a full disk) is logged once and the list lives on in memory, unsaved,
//    until `saveAgain` writes it: the fleet tries on the journal's own
//    schedule for what it holds, and before a graceful stop ends. What a
//    kill took before that is not lost: the journal marks each turn given
//    up on (`TurnOutcome::leftRunningOn`), and recovery lists it again.
//  - Each turn keeps the time it went on the list, so a stop that has
//    failed for days can be given up; a list written before that was kept
//    counts from when it is read.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/typed_id.h"

namespace kelvo {

class ServerLeftovers {
 public:
  struct Entry {
    std::string host;
    AgentID agent;
    TurnID turn;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  ServerLeftovers() = default;
  // Reads the list kept at `file`, at the time `now`.
  ServerLeftovers(std::filesystem::path file, double now);

  static std::filesystem::path fileIn(const std::filesystem::path& root) { return root / "server-stops.json"; }

  // Each writes the file again when the list changed. `since` is when the
  // turn was given up on.
  void add(Entry entry, double since);
  void remove(const TurnID& turn);
  // Takes every turn on `host` off the list and returns them.
  std::vector<Entry> dropHost(const std::string& host);

  bool empty() const { return entries_.empty(); }
  bool has(const std::string& host) const;
  bool holds(const TurnID& turn) const;
  // The oldest waiting on `host`.
  std::optional<Entry> first(const std::string& host) const;
  std::vector<std::string> hosts() const;
  const std::vector<Entry>& entries() const { return entries_; }
  // When a turn on the list went on it; 0 for one that is not.
  double since(const TurnID& turn) const;

  // The file does not hold the list as it is.
  bool unsaved() const { return unsaved_; }
  // Writes the file when it is unsaved; true once it holds the list.
  bool saveAgain();
  // Run after each write that failed, and each that reached the disk.
  std::function<void()> whenUnsaved;
  std::function<void()> whenWritten;

 private:
  void save();

  std::filesystem::path file_;
  std::vector<Entry> entries_;
  std::map<TurnID, double> since_;
  bool unsaved_ = false;
};

}  // namespace kelvo
