#include "agents/plain_text_parser.h"

#include <array>

#include "KelvoCore/text.h"
#include "KelvoCore/utf8.h"
#include "agents/failure_reason.h"

namespace kelvo {
namespace {

constexpr std::array<std::string_view, 4> kSummaryRows = {"Changes", "Duration", "Tokens", "Resume"};

// A row of the summary table: its name, then the column gap.
bool isSummaryRow(std::string_view line) {
  for (std::string_view row : kSummaryRows)
    if (line.substr(0, row.size()) == row && line.substr(row.size(), 2) == "  ") return true;
  return false;
}

bool isError(std::string_view line) { return text::lowercased(line.substr(0, 6)) == "error:"; }

bool isIndented(std::string_view line) { return line.front() == ' ' || line.front() == '\t'; }

}  // namespace

PlainTextParser::PlainTextParser(ModelID model, std::optional<PlanID> plan)
    : requested_(std::move(model)), plan_(std::move(plan)) {}

std::vector<AgentSignal> PlainTextParser::consume(std::string_view line) {
  lines_.push_back(sanitizeUTF8(line));
  if (lines_.size() > kKeptLines) lines_.pop_front();
  return {};
}

std::string_view PlainTextParser::reason(std::string_view stderrTail) {
  std::string_view error, headline, last;
  for (std::string_view line : text::lines(stderrTail)) {
    if (text::trimmed(line).empty() || isSummaryRow(line)) continue;
    last = line;
    if (!isIndented(line)) headline = line;
    if (isError(line)) error = line;
  }
  return !error.empty() ? error : !headline.empty() ? headline : last;
}

std::vector<AgentSignal> PlainTextParser::end(int32_t exitCode, const std::string& stderrTail) {
  Finish f;
  for (const auto& line : lines_) {
    if (&line != &lines_.front()) f.text += '\n';
    f.text += line;
  }
  if (exitCode == 0)
    f.status = TurnStatusSucceeded{};
  else
    f.status = FailureReason::status(reason(stderrTail), exitCode, plan_);
  f.model = requested_;
  return {agent_signal::Finished{std::move(f)}};
}

}  // namespace kelvo
