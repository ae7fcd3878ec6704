/*
 * Turns the plain text of a Copilot run into signals: changed files and refused calls while it
 * runs, then the session and the finish. Each line passes through `consume`, which tracks two
 * separate blocks, an edit that ran (`edit_`) and a failed call (`call_`); an unindented headline
 * opens either, and the indented lines below refine it. `end` closes an open edit, then joins the
 * gathered state with what the static readers find in the standard-error tail. Lines must arrive
 * in order, with `end` after the last, and `SessionLog::before` must run before the tool adds to
 * its log.
 */
#include "agents/plain_text_parser.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "KelvoCore/text.h"
#include "KelvoCore/utf8.h"
#include "agents/failure_reason.h"
#include "agents/json_scan.h"
#include "agents/output_parsing.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kSummaryRows = {"Changes", "Duration", "Tokens", "Resume"};
constexpr std::string_view kResume = "copilot --resume=";
constexpr std::string_view kFailedCall = "\u2717 ";  // "✗ ", the headline of a call that did not run or failed
constexpr std::string_view kRanCall = "\u25CF ";     // "● ", the headline of a call that ran
constexpr std::string_view kCallDetail = "\u2502 ";  // "│ ", the call's command or path below it
constexpr std::string_view kCallResult = "\u2514 ";  // "└ ", what became of the call
// How a refused call's result starts: its approval check in prompt mode, or a deny rule.
constexpr std::string_view kRefusals[] = {"\u2717 Denied, no one to approve", "Permission to run this tool was denied"};
constexpr size_t kLabelArgument = 200;
constexpr std::string_view kExiting = "Exiting\u2026";  // what Copilot says when a signal ends it

// A row of the summary table: its name, then the column gap.
bool isSummaryRow(std::string_view line) {
  // The two spaces of the column gap are required, so an error such as "Changes were rejected" is
  // not taken for a row.
  for (std::string_view row : kSummaryRows)
    if (line.substr(0, row.size()) == row && line.substr(row.size(), 2) == "  ") return true;
  return false;
}

bool isError(std::string_view line) { return text::lowercased(line.substr(0, 6)) == "error:"; }

// The line must not be empty, since `front` needs a character; `consume` and `reason` skip empty
// lines before they ask.
bool isIndented(std::string_view line) { return line.front() == ' ' || line.front() == '\t'; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An indented line, trimmed, of a call's block that says it was refused.
bool isRefusal(std::string_view line) {
  if (!startsWith(line, kCallResult)) return false;
  line.remove_prefix(kCallResult.size());
  for (std::string_view refusal : kRefusals)
    if (startsWith(line, refusal)) return true;
  return false;
}

// "shell: Read hostname" from the headline "✗ Read hostname (shell)".
std::string callLabel(std::string_view headline) {
  // The last " (" is the one that counts, so "Read a (old) (shell)" gives the kind "shell" and the
  // title "Read a (old)". Without a closing parenthesis the kind stays "tool".
  std::string_view title = text::trimmed(headline.substr(kFailedCall.size()));
  std::string_view kind = "tool";
  const size_t open = title.rfind(" (");
  if (!title.empty() && title.back() == ')' && open != std::string_view::npos) {
    kind = title.substr(open + 2, title.size() - open - 3);
    title = title.substr(0, open);
  }
  return std::string(kind) + ": " + std::string(text::prefixCharacters(title, kLabelArgument));
}

// The label with the call's detail line in place of its title.
std::string withDetail(const std::string& label, std::string_view detail) {
  // The kind before the first ": " is kept, so "shell: Read hostname" with the detail "cat
  // /etc/hostname" becomes "shell: cat /etc/hostname".
  return label.substr(0, label.find(": ")) + ": " + std::string(text::prefixCharacters(detail, kLabelArgument));
}

// "Edit README.md +1 -1" less its line counts.
std::string_view withoutCounts(std::string_view title) {
  // Takes one count off the end per pass: "README.md +1 -1" loses "-1", then "+1", and then has no
  // space left. A last word that is not a sign with digits stops it, so names with spaces stay
  // whole.
  for (;;) {
    const size_t space = title.rfind(' ');
    if (space == std::string_view::npos) return title;
    const std::string_view last = title.substr(space + 1);
    if (last.size() < 2 || (last[0] != '+' && last[0] != '-') ||
        !std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return title;
    title = title.substr(0, space);
  }
}

// The patch tool's lines name a file after its verb.
constexpr std::string_view kPatchVerbs[] = {"Edit ", "Create ", "Delete "};

// A count of the summary row: digits with an optional fraction and a
// "k", "m" or "b" multiplier; what follows it is left in `text`.
std::optional<int64_t> roundedCount(std::string_view& text) {
  // "1.2m (1.0m cached)" yields 1200000 and leaves " (1.0m cached)" in `text`, so the caller can
  // go on reading from there. Commas are dropped first: "1,234" is 1234.
  text = text::trimmedWhiteSpace(text);
  size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ','))
    ++end;
  std::string digits;
  for (char c : text.substr(0, end))
    if (c != ',') digits += c;
  double value = 0;
  // The whole run of digits and points has to be one number, so "1.2.3" is refused and not read as
  // 1.2.
  const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || at != digits.data() + digits.size()) return std::nullopt;
  double scale = 1;
  if (end < text.size()) {
    // Setting bit 0x20 makes an ASCII capital small, so "K" and "k" count alike.
    const char unit = static_cast<char>(text[end] | 0x20);
    scale = unit == 'k' ? 1e3 : unit == 'm' ? 1e6 : unit == 'b' ? 1e9 : 1;
    if (scale != 1) ++end;
  }
  text.remove_prefix(end);
  const double count = std::round(value * scale);
  // The bound lies just under the largest 64-bit integer (about 9.22e18); converting a larger
  // double to `int64_t` would be undefined.
  if (!std::isfinite(count) || count >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(count);
}

void addRecord(TokenUsage& total, std::string_view line) {
  const auto event = json_scan::members(line);
  // The type is checked on the parsed member, because the text search in `loggedTokens` also lets
  // through lines that merely quote the name elsewhere.
  if (!event || json_scan::string(json_scan::find(*event, "type")) != "session.usage_record") return;
  const auto data = json_scan::members(json_scan::find(*event, "data"));
  if (!data) return;
  const json::Value usage = json_scan::parse(json_scan::find(*data, "usage"));
  if (!usage.is_object()) return;
  // An input of 1000 with 800 read from the cache adds 200 to `input` and 800 to `cacheRead`, so
  // no token is counted twice. A cached count above the input adds 0, not a negative number.
  const int64_t input = J::toInt(J::member(usage, "inputTokens"));
  const int64_t cached = J::toInt(J::member(usage, "cacheReadTokens"));
  // The input count holds the cached part, as OpenAI's does.
  total.input = J::saturatedSum(total.input, std::max<int64_t>(J::saturatedDifference(input, cached), 0));
  total.output = J::saturatedSum(total.output, J::toInt(J::member(usage, "outputTokens")));
  total.cacheRead = J::saturatedSum(total.cacheRead, cached);
  total.cacheWrite = J::saturatedSum(total.cacheWrite, J::toInt(J::member(usage, "cacheWriteTokens")));
}

}  // namespace

fs::path PlainTextParser::SessionLog::file(const fs::path& sessions, const std::string& session) {
  // The id goes into the path as given, so `before` tests it with `SessionRef::isSafe` before
  // building the path.
  return sessions / session / "events.jsonl";
}

PlainTextParser::SessionLog PlainTextParser::SessionLog::before(fs::path sessions,
                                                                const std::optional<std::string>& resumed) {
  SessionLog log{std::move(sessions), std::nullopt};
  if (resumed && SessionRef::isSafe(*resumed)) {
    std::error_code error;
    // The overload with an error code does not throw on a missing log. The size then stays absent,
    // which `usage` tells apart from 0: it will not count the log of a resumed session from an
    // unknown point.
    const uintmax_t size = fs::file_size(file(log.sessions, *resumed), error);
    if (!error) log.resumedSize = size;
  }
  return log;
}

PlainTextParser::PlainTextParser(ModelID model, std::optional<PlanID> plan, std::optional<std::string> resumed,
                                 std::optional<SessionLog> log)
    : requested_(std::move(model)), plan_(std::move(plan)), resumed_(std::move(resumed)), log_(std::move(log)) {}

void PlainTextParser::changed(std::string path, std::vector<AgentSignal>& out) {
  if (path.empty()) return;
  // The path is copied here before the next line moves it into the signal; swapping the two would
  // record a moved-from string. Repeated paths are kept, as `end` asks only whether there are any.
  files_.push_back(path);
  out.push_back(sig::FileChanged{std::move(path)});
}

void PlainTextParser::closeEdit(std::vector<AgentSignal>& out) {
  // A file named by its headline is reported when its block ends, because a line below may still
  // supply its folder. A patch has an empty name and has already reported its files one by one.
  if (edit_ && !edit_->name.empty()) changed(std::move(edit_->path), out);
  edit_.reset();
}

void PlainTextParser::readEdit(std::string_view line, std::vector<AgentSignal>& out) {
  if (!isIndented(line)) {
    closeEdit(out);
    // A "✗" headline also ends the open edit but starts none, so a failed edit is not reported as
    // a change.
    if (!startsWith(line, kRanCall)) return;
    const std::string_view title = text::trimmed(line.substr(kRanCall.size()));
    // Once set, this stays set for the rest of the turn: a shell command can change files its
    // output does not name.
    if (title.ends_with("(shell)")) unreadable_ = true;
    if (title == "Edit" || title == "Create" || title == "Delete") {
      edit_ = Edit{};
    } else if (startsWith(title, "Edit ") || startsWith(title, "Create ")) {
      const std::string name(text::trimmed(withoutCounts(title.substr(title.find(' ') + 1))));
      edit_ = Edit{name, name};
    }
    return;
  }
  if (!edit_) return;
  std::string_view inner = text::trimmedWhiteSpace(line);
  if (!startsWith(inner, kCallDetail) && !startsWith(inner, kCallResult)) {
    // A wrapped line: what it names cannot be told apart.
    if (edit_->name.empty()) unreadable_ = true;
    return;
  }
  // Both marks take four bytes in UTF-8, three for the sign and one for the space, so the size of
  // one serves to strip either.
  inner = text::trimmed(inner.substr(kCallDetail.size()));
  if (!edit_->name.empty()) {
    // The folder of a file outside the top one.
    if (inner == edit_->name || inner.ends_with("/" + edit_->name)) edit_->path = std::string(inner);
    return;
  }
  // Patch files are reported at once, since each line already holds the path: "Edit src/a.cpp"
  // gives "src/a.cpp".
  for (std::string_view verb : kPatchVerbs)
    if (startsWith(inner, verb)) return changed(std::string(text::trimmed(inner.substr(verb.size()))), out);
  unreadable_ = true;
}

std::vector<AgentSignal> PlainTextParser::consume(std::string_view raw) {
  lines_.push_back(sanitizeUTF8(raw));
  if (lines_.size() > kKeptLines) lines_.pop_front();
  // The view points into the deque's last element. Dropping the oldest line above does not move
  // that element, so the view holds for the whole call.
  const std::string_view line = lines_.back();
  // An empty line leaves an open edit or call as it is, and it must stop here because `isIndented`
  // needs a character.
  if (line.empty()) return {};
  std::vector<AgentSignal> out;
  readEdit(line, out);
  if (startsWith(line, kFailedCall)) {
    call_ = callLabel(line);
    return out;
  }
  // Any other unindented line ends the failed call, so a refusal further down is not charged to
  // it.
  if (!isIndented(line)) {
    call_.reset();
    return out;
  }
  if (!call_) return out;
  const std::string_view inner = text::trimmedWhiteSpace(line);
  // Each detail line replaces the one before it in the label, so the last one ahead of the refusal
  // is what the denial shows.
  if (startsWith(inner, kCallDetail) && call_->find(": ") != std::string::npos) {
    call_ = withDetail(*call_, text::trimmed(inner.substr(kCallDetail.size())));
    return out;
  }
  if (!isRefusal(inner)) return out;
  ++denials_;
  std::string label = std::move(*call_);
  // Moving the string out leaves the optional still holding a value. The reset is what keeps a
  // second refusal line in the same block from counting again.
  call_.reset();
  out.push_back(sig::Denied{std::move(label)});
  return out;
}

std::string_view PlainTextParser::reason(std::string_view stderrTail) {
  // One pass keeps the latest candidate of each rank, and the best rank found wins. `isError`
  // looks at the very start of the line, so an indented "error:" hint does not count as one. The
  // result is a view, so the tail must outlive it.
  std::string_view error, headline, last;
  for (std::string_view line : text::lines(stderrTail)) {
    if (text::trimmed(line).empty() || isSummaryRow(line)) continue;
    last = line;
    if (!isIndented(line)) headline = line;
    if (isError(line)) error = line;
  }
  return !error.empty() ? error : !headline.empty() ? headline : last;
}

std::optional<std::string> PlainTextParser::session(std::string_view stderrTail) {
  std::optional<std::string> found;
  for (std::string_view line : text::lines(stderrTail)) {
    if (!startsWith(line, "Resume  ")) continue;
    const size_t at = line.find(kResume);
    if (at == std::string_view::npos) continue;
    const std::string_view ref = text::trimmed(line.substr(at + kResume.size()));
    // The last reference that `SessionRef::read` accepts wins; a later row it refuses does not
    // clear an earlier one.
    if (auto safe = SessionRef::read(ref, Harness::copilot)) found = std::move(safe);
  }
  return found;
}

std::optional<TokenUsage> PlainTextParser::summaryTokens(std::string_view stderrTail) {
  std::optional<TokenUsage> found;
  for (std::string_view line : text::lines(stderrTail)) {
    if (!startsWith(line, "Tokens  ")) continue;
    // "Tokens     ↑ 1.2m (1.0m cached) • ↓ 54.3k"
    const size_t up = line.find("\u2191"), down = line.find("\u2193");
    if (up == std::string_view::npos || down == std::string_view::npos || down < up) continue;
    // Each arrow is three bytes in UTF-8, hence the steps of 3. The row above gives 1200000 in,
    // 1000000 of it cached, and 54300 out, which is stored as 200000 uncached input, 1000000
    // cached and 54300 output.
    std::string_view in = line.substr(up + 3, down - up - 3);
    std::string_view out = line.substr(down + 3);
    const auto input = roundedCount(in), output = roundedCount(out);
    if (!input || !output) continue;
    int64_t cached = 0;
    in = text::trimmedWhiteSpace(in);
    if (startsWith(in, "(")) {
      in.remove_prefix(1);
      // Capping the cached count at the input keeps the uncached part from going below zero.
      if (const auto count = roundedCount(in); count && startsWith(text::trimmedWhiteSpace(in), "cached"))
        cached = std::min(*count, *input);
    }
    found = TokenUsage{*input - cached, *output, cached, 0};
  }
  return found;
}

std::optional<bool> PlainTextParser::summaryChanges(std::string_view stderrTail) {
  std::optional<bool> found;
  for (std::string_view line : text::lines(stderrTail)) {
    if (!startsWith(line, "Changes  ")) continue;
    // "Changes    +3 -0"
    std::string_view counts = line.substr(std::string_view("Changes").size());
    // `read` tells a row of zeros from a row without a readable count: "+0 -0" gives false, while
    // a row with no count leaves `found` as it was.
    bool any = false, read = false;
    for (std::string_view part; !(counts = text::trimmedWhiteSpace(counts)).empty();) {
      const size_t space = counts.find(' ');
      part = counts.substr(0, space);
      counts = space == std::string_view::npos ? std::string_view() : counts.substr(space);
      if (part.size() < 2 || (part[0] != '+' && part[0] != '-')) continue;
      part.remove_prefix(1);
      // `roundedCount` strips what it read from `part`, so a remainder means the word was not
      // purely a count, as in "+3x", and it is passed over.
      if (auto n = roundedCount(part); n && part.empty()) {
        any = any || *n != 0;
        read = true;
      }
    }
    if (read) found = any;
  }
  return found;
}

std::optional<TokenUsage> PlainTextParser::loggedTokens(const fs::path& file, uintmax_t from) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return std::nullopt;
  TokenUsage total{};
  for (std::string line; std::getline(in, line);)
    if (line.find("\"session.usage_record\"") != std::string::npos) addRecord(total, line);
  return total;
}

TokenUsage PlainTextParser::usage(const std::optional<std::string>& session, std::string_view stderrTail) const {
  // A run stopped before its summary still logged what it used.
  const std::optional<std::string>& named = session ? session : resumed_;
  if (log_ && named) {
    // The log of a continued session counts from where it stood before the turn.
    const std::optional<uintmax_t> from = named == resumed_ ? log_->resumedSize : std::optional<uintmax_t>(0);
    if (from)
      if (auto logged = loggedTokens(SessionLog::file(log_->sessions, *named), *from)) return *logged;
  }
  if (resumed_) return TokenUsage::zero;
  return summaryTokens(stderrTail).value_or(TokenUsage::zero);
}

namespace {

// Why a failed run ended when a signal stopped it (the exit status says
// which, or Copilot's own "Exiting…" says one did); none otherwise.
std::optional<std::string> stoppedReason(int32_t exitCode, std::string_view stderrTail) {
  // Signals that ask a process to end; Copilot answers each with "Exiting…".
  constexpr std::pair<int32_t, std::string_view> kSignals[] = {
      {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
  // A status of 128 plus the signal's number is the shell's convention: SIGTERM is 15, so 143
  // names it.
  for (const auto& [number, name] : kSignals)
    if (exitCode == 128 + number) return "Copilot was stopped by " + std::string(name) + " before it finished.";
  if (text::trimmed(PlainTextParser::reason(stderrTail)) == kExiting) return "Copilot was stopped before it finished.";
  return std::nullopt;
}

}  // namespace

std::vector<AgentSignal> PlainTextParser::end(int32_t exitCode, const std::string& stderrTail) {
  std::vector<AgentSignal> out;
  // This has to come before `files_` is read below: output that ends inside an edit's block still
  // has that file unreported.
  closeEdit(out);
  const auto ref = session(stderrTail);
  if (ref) out.push_back(sig::Session{*ref});
  Finish f;
  // Lines the summary counts with no headline naming a file: not all is told.
  const std::optional<bool> counted = summaryChanges(stderrTail);
  // "+3 -0" with no file named gives false, and "+0 -0" with none gives true. Without a readable
  // "Changes" row it is false, even when files were named.
  f.filesKnown = !unreadable_ && counted && (!*counted || !files_.empty());
  for (const auto& line : lines_) {
    // Comparing addresses finds the first line, so the newlines fall between lines even when some
    // have equal text.
    if (&line != &lines_.front()) f.text += '\n';
    f.text += line;
  }
  if (exitCode == 0)
    f.status = TurnStatusSucceeded{};
  else if (auto stopped = stoppedReason(exitCode, stderrTail))
    f.status = TurnStatusFailed{std::move(*stopped)};
  else
    f.status = FailureReason::status(reason(stderrTail), exitCode, plan_);
  f.model = requested_;
  f.usage = usage(ref, stderrTail);
  f.permissionDenials = denials_;
  out.push_back(sig::Finished{std::move(f)});
  return out;
}

}  // namespace kelvo
