#include "KelvoCore/next_steps.h"

#include <array>

#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"

namespace kelvo {
namespace {

constexpr std::array<std::string_view, 6> kHeadings = {
    "next steps", "next step", "follow-ups", "follow ups", "suggested next steps", "possible next steps"};
constexpr std::array<std::string_view, 3> kBullets = {"- ", "* ", "• "};
constexpr std::array<std::string_view, 5> kOpeners = {
    "if you want, i can ", "if you'd like, i can ", "i can also ", "i could also ", "happy to "};
constexpr size_t kShortest = 4;
constexpr size_t kLongest = 140;
constexpr size_t kTailLines = 4;

bool isHeading(std::string_view line) {
  std::string lower = text::lowercased(line);
  std::string_view bare = text::trimmedOf(lower, "#*: \t");
  for (std::string_view h : kHeadings)
    if (bare == h) return true;
  return false;
}

// Lines after the bottom-most heading, as list items; the list ends at the
// first line that is not one.
std::vector<std::string> itemsUnderHeading(const std::vector<std::string_view>& lines) {
  std::vector<std::string> items;
  size_t heading = lines.size();
  for (size_t i = lines.size(); i-- > 0;)
    if (isHeading(lines[i])) {
      heading = i;
      break;
    }
  for (size_t i = heading + 1; i < lines.size(); ++i) {
    if (auto item = NextSteps::listItem(lines[i]))
      items.push_back(std::move(*item));
    else if (!items.empty())
      break;
  }
  return items;
}

std::vector<std::string> offersInTail(const std::vector<std::string_view>& lines) {
  std::vector<std::string> offers;
  size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    for (size_t start = 0; start <= line.size();) {
      size_t dot = std::min(line.find('.', start), line.size());
      if (dot > start)
        if (auto o = NextSteps::offer(line.substr(start, dot - start))) offers.push_back(std::move(*o));
      start = dot + 1;
    }
  }
  return offers;
}

std::string removeAll(std::string s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
  return s;
}

std::string tidy(const std::string& step) {
  std::string s = removeAll(removeAll(step, "**"), "`");
  std::string_view core = text::trimmedOf(s, " .?!");
  return core.empty() ? std::string(".") : text::upperFirst(core) + ".";
}

}  // namespace

std::vector<std::string> NextSteps::from(const UntrustedText& text) {
  if (text.looksLikeInstructions()) return {};
  std::string cleaned = UntrustedText::clean(text.raw(), UntrustedText::kDisplayLimit);
  std::vector<std::string_view> lines;
  for (std::string_view line : text::lines(cleaned)) lines.push_back(text::trimmedOf(line, " \t"));

  std::vector<std::string> found = itemsUnderHeading(lines);
  if (found.empty()) found = offersInTail(lines);

  std::vector<std::string> steps;
  for (const std::string& f : found) {
    std::string step = tidy(f);
    size_t n = text::characterCount(step, kLongest + 1);
    if (n >= kShortest && n <= kLongest) steps.push_back(std::move(step));
    if (steps.size() == limit) break;
  }
  return steps;
}

std::optional<std::string> NextSteps::listItem(std::string_view line) {
  for (std::string_view bullet : kBullets)
    if (line.starts_with(bullet)) return std::string(line.substr(bullet.size()));
  size_t mark = line.find_first_of(".)");
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  bool numeric = true;
  text::forEachCharacter(line.substr(0, mark), [&](std::string_view c) {
    size_t i = 0;
    return numeric = text::isNumber(text::nextScalar(c, i));
  });
  if (!numeric) return std::nullopt;
  return std::string(text::trimmedOf(line.substr(mark + 1), " \t"));
}

std::optional<std::string> NextSteps::offer(std::string_view sentence) {
  std::string_view s = text::trimmedOf(sentence, " \t");
  std::string lower = text::lowercased(s);
  for (std::string_view opener : kOpeners)
    if (lower.starts_with(opener)) return std::string(s.substr(text::prefixCharacters(s, opener.size()).size()));
  return std::nullopt;
}

}  // namespace kelvo
