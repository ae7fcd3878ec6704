#pragma once
// The parser of Copilot's prompt mode, whose output is plain text: it
// builds the finish from the output and the exit code at the end. Only the
// last 400 lines are kept, so a tool that writes without end uses bounded
// memory.
//
// Copilot closes its standard error with a summary table ("Changes",
// "Duration", "Tokens", "Resume" rows) even when a run failed, and words an
// error as a headline with indented hints below it. The reason of a failed
// run is therefore read past the table: the last line starting "error:" in
// any case, else the last line that is not an indented hint, else the last
// non-empty line. The table's "Resume copilot --resume=<id>" row names the
// session, which the finish reports so the next turn continues it. A run a
// signal ended prints "Exiting…" above the table: its reason says it was
// stopped instead.
//
// The "Tokens" row rounds its counts ("1.2m", "54.3k") and, on a resumed
// session, adds up every turn of it. So a turn's tokens come from the usage
// records Copilot logs in the session's events file, counting only those
// logged after the point the log had reached when the parser was made
// (before the tool starts). The row is read only when that log cannot be,
// and then only for a new session, where it covers this turn alone.
//
// A tool call Copilot shows as refused ("✗" headline, then "Denied, no one to
// approve" in prompt mode, or a deny rule's "Permission to run this tool was
// denied") is reported as a denial while the tool runs, once per call.
//
// The files a turn changed come from the headlines of the edit calls that
// ran: "● Edit NAME +1 -1" or "● Create NAME +2" (the file's folder, when it
// has one, on the "└ " line below), and the patch tool's "● Edit" whose
// lines below list "Edit PATH", "Create PATH" or "Delete PATH". A shell call
// that ran, a patch line of another kind, or a summary counting changed
// lines that no headline named leaves the list incomplete, and the finish
// says so: the output cannot tell what else changed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn_contract.h"

namespace kelvo {

class PlainTextParser final : public StreamParser {
 public:
  static constexpr size_t kKeptLines = 400;

  // Copilot's log of a session's events, "<sessions>/<id>/events.jsonl".
  struct SessionLog {
    std::filesystem::path sessions;  // Copilot's "session-state" folder
    // How long the resumed session's log was before the turn; absent when
    // it could not be read.
    std::optional<uintmax_t> resumedSize;

    // Notes how far `resumed`'s log reaches now.
    static SessionLog before(std::filesystem::path sessions, const std::optional<std::string>& resumed);
    static std::filesystem::path file(const std::filesystem::path& sessions, const std::string& session);
  };

  // `plan` is the subscription the turn draws on; a failure that reads as
  // its cap ends capped. `resumed` is the session the turn continues.
  explicit PlainTextParser(ModelID model, std::optional<PlanID> plan = std::nullopt,
                           std::optional<std::string> resumed = std::nullopt,
                           std::optional<SessionLog> log = std::nullopt);

  std::vector<AgentSignal> consume(std::string_view line) override;
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override;

  // The line of a standard-error tail that says why the run failed; empty
  // when it has none.
  static std::string_view reason(std::string_view stderrTail);
  // The session the summary offers to resume, when it names a safe one.
  static std::optional<std::string> session(std::string_view stderrTail);
  // The summary's "Tokens" row, as near as its rounding allows.
  static std::optional<TokenUsage> summaryTokens(std::string_view stderrTail);
  // Whether the summary's "Changes" row counts any changed line; none
  // without the row.
  static std::optional<bool> summaryChanges(std::string_view stderrTail);
  // The tokens of the usage records in the log `file` from byte `from` on;
  // none when the file cannot be read there.
  static std::optional<TokenUsage> loggedTokens(const std::filesystem::path& file, uintmax_t from);

 private:
  TokenUsage usage(const std::optional<std::string>& session, std::string_view stderrTail) const;
  // Reads a headline or a line below it for the files an edit call changed.
  void readEdit(std::string_view line, std::vector<AgentSignal>& out);
  void closeEdit(std::vector<AgentSignal>& out);
  void changed(std::string path, std::vector<AgentSignal>& out);

  // The edit call whose block the output is in: one file named by its
  // headline, or a patch listing its files below.
  struct Edit {
    std::string name;  // the headline's name; empty for a patch
    std::string path;  // the name, or the fuller path below it
  };

  ModelID requested_;
  std::optional<PlanID> plan_;
  std::optional<std::string> resumed_;
  std::optional<SessionLog> log_;
  std::deque<std::string> lines_;
  // The tool call whose block the output is in, until it is refused or ends.
  std::optional<std::string> call_;
  int64_t denials_ = 0;
  std::optional<Edit> edit_;
  std::vector<std::string> files_;
  bool unreadable_ = false;  // a change the output does not name may have been made
};

}  // namespace kelvo
