#include "router/triage.h"

#include <algorithm>

#include "KelvoCore/text.h"

namespace kelvo {
namespace {

constexpr size_t kShortWord = 4;  // shorter words must stand as whole words

template <class F>
void forEachTableWord(F f) {
  for (const auto& group : HeuristicTriage::kindWords)
    for (std::string_view w : group.words) f(w);
  for (std::string_view w : HeuristicTriage::hardWords) f(w);
  for (std::string_view w : HeuristicTriage::easyWords) f(w);
  for (std::string_view w : HeuristicTriage::riskWords) f(w);
}

const WholeWordPatterns& shortWords() {
  static const WholeWordPatterns patterns = [] {
    std::vector<std::string> words;
    forEachTableWord([&](std::string_view w) {
      if (w.size() < kShortWord && w != "?") words.emplace_back(w);
    });
    return WholeWordPatterns(words);
  }();
  return patterns;
}

const text::Regex& fileNames() {
  static const text::Regex pattern(HeuristicTriage::fileNamePattern);
  return pattern;
}

// `searched` is the lower-cased task text with a space at each end.
bool hits(std::string_view searched, std::string_view word) {
  if (word == "?") return searched.find('?') != std::string_view::npos;
  if (word.size() < kShortWord) return shortWords().found(word, searched);
  return searched.find(word) != std::string_view::npos;
}

size_t hitCount(std::string_view searched, std::span<const std::string_view> words) {
  return static_cast<size_t>(std::count_if(words.begin(), words.end(), [&](auto w) { return hits(searched, w); }));
}

bool anyHit(std::string_view searched, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](auto w) { return hits(searched, w); });
}

TaskKind kindOf(std::string_view searched) {
  for (const auto& group : HeuristicTriage::kindWords)
    if (anyHit(searched, group.words)) return group.key;
  return TaskKind::feature;
}

size_t wordCount(std::string_view text) {
  size_t count = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    bool space = text::isWhiteSpaceOrLineBreak(text::nextScalar(text, i));
    if (!space && !inWord) ++count;
    inWord = !space;
  }
  return count;
}

int64_t baseDifficulty(TaskKind kind, size_t words) {
  int64_t step = words <= 60 ? 0 : words <= 200 ? 1 : 2;
  switch (kind) {
    case TaskKind::question:
    case TaskKind::explain:
    case TaskKind::docs:
    case TaskKind::rename:
      return 1 + step;
    case TaskKind::boilerplate:
    case TaskKind::test:
      return 2 + step;
    default:
      return 3 + step;
  }
}

bool manyFileNames(std::string_view rawText) { return fileNames().findAll(rawText, 4).size() > 3; }

std::string_view extensionOf(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

bool isImage(std::string_view path) {
  std::string ext = text::lowercased(extensionOf(path));
  return std::ranges::find(HeuristicTriage::imageExtensions, ext) != std::end(HeuristicTriage::imageExtensions);
}

}  // namespace

Triage HeuristicTriage::classify(std::string_view text, std::span<const std::string> attachments) {
  const std::string searched = " " + text::lowercased(text) + " ";
  TaskKind kind = kindOf(searched);
  int64_t difficulty = baseDifficulty(kind, wordCount(text));
  difficulty += static_cast<int64_t>(std::min<size_t>(hitCount(searched, hardWords), 2));
  if (anyHit(searched, easyWords)) difficulty -= 1;
  if (manyFileNames(text)) difficulty += 1;
  bool risky = anyHit(searched, riskWords);
  bool needsVision = std::any_of(attachments.begin(), attachments.end(), [](const auto& a) { return isImage(a); });
  return Triage(kind, difficulty, risky, needsVision, Triage::Source::heuristic);
}

asio::awaitable<Triage> HeuristicTriage::triage(std::string text, std::vector<std::string> attachments) {
  co_return classify(text, attachments);
}

}  // namespace kelvo
