/*
 * Turns routing rules written in plain language into Rule values, one per line, and turns a rule
 * back into a sentence. `compile` cleans and trims the text and hands each line to `compileLine`,
 * which searches lowered copies of it for words from the tables, gathers the actions and then the
 * condition. A line that yields no action is reported as unparsed, even if it names a condition.
 * The search patterns are built once, on first use, and only read afterwards. A rule's id depends
 * on the bytes of its line alone, so an unchanged line keeps its id.
 */
#include "router/rule_compiler.h"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "KelvoCore/model_catalog.h"
#include "KelvoCore/text.h"
#include "KelvoCore/utf8.h"

namespace kelvo::RuleCompiler {
namespace {

// Feeds the pattern set each word that is later looked up in it, so a new table searched through
// found() has to be listed here too. The negation words are absent because isNegative searches for
// them as plain substrings.
template <class F>
void forEachWholeWord(F f) {
  for (const auto& row : harnessWords)
    for (std::string_view w : row.words) f(w);
  for (const auto& row : modelWords) f(row.word);
  for (const auto& row : kindWords)
    for (std::string_view w : row.words) f(w);
  using List = std::span<const std::string_view>;
  for (List list : {List(exclusiveWords), List(riskyWords), List(hardWords), List(easyWords), List(cheapWords),
                    List(topWords), List(strongWords)})
    for (std::string_view w : list) f(w);
  for (const auto& row : effortWords) {
    f(row.before);
    f(row.after);
  }
}

const WholeWordPatterns& wholeWords() {
  // A function-local static: built on the first call, and by one thread only if several arrive
  // together. Building it for each line would repeat the same work on every compile.
  static const WholeWordPatterns patterns = [] {
    std::vector<std::string> words;
    forEachWholeWord([&](std::string_view w) { words.emplace_back(w); });
    return WholeWordPatterns(words);
  }();
  return patterns;
}

const text::Regex& folders() {
  static const text::Regex pattern(folderPattern);
  return pattern;
}

std::string replacedAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// Gives a word at either end of the line a space on both sides, like a word in the middle.
std::string padded(std::string s) { return " " + s + " "; }

// The texts a line is searched in: `words` for every table but the models,
// `models` for model names, whose periods matter.
struct Searched {
  std::string words;
  std::string models;
};

Searched searchedTexts(std::string_view line) {
  // "Use Sonnet 5.5, please" becomes " use sonnet 5 5  please " for the words and " use sonnet 5.5
  // please " for the models. Turning periods into spaces frees a word at the end of a sentence but
  // would break up a version number.
  std::string noCommas = replacedAll(text::lowercased(line), ',', ' ');
  return {padded(replacedAll(noCommas, '.', ' ')), padded(noCommas)};
}

bool found(std::span<const std::string_view> words, std::string_view in) { return wholeWords().anyFound(words, in); }

bool isNegative(std::string_view in) {
  // Matches inside longer text as well, and one hit makes the whole line negative, not just the
  // words next to it.
  return std::ranges::any_of(negationWords, [&](std::string_view w) { return in.find(w) != std::string_view::npos; });
}

std::vector<Harness> harnessesIn(std::string_view in) {
  std::vector<Harness> out;
  // The result follows the order of the table, not of the line; actionsOf relies on the first
  // entry when it needs a single harness.
  for (const auto& row : harnessWords)
    if (found(row.words, in)) out.push_back(row.key);
  return out;
}

std::optional<ModelID> modelIn(std::string_view in) {
  // The first row found wins, so where one model name contains another as whole words, the longer
  // one has to come first in the table.
  for (const auto& row : modelWords)
    if (wholeWords().found(row.word, in)) return ModelID(std::string(row.model));
  return std::nullopt;
}

std::vector<TaskKind> kindsIn(std::string_view in) {
  std::vector<TaskKind> out;
  for (const auto& row : kindWords)
    if (found(row.words, in)) out.push_back(row.key);
  return out;
}

std::optional<std::string> folderIn(std::string_view line) {
  // Searches the line as written, not the lowered copy, so the folder keeps its spelling.
  auto match = folders().first(line);
  if (!match) return std::nullopt;
  std::string folder(match->str(line, 1));
  // Searches again from the start after each removal; every pass shortens the string, so the loop
  // ends.
  for (size_t at; (at = folder.find(" repo")) != std::string::npos;) folder.erase(at, 5);
  // "~/work/app" becomes "work/app", the part that the expanded path also contains.
  if (folder.starts_with("~/")) folder.erase(0, 2);
  // Tested last, so that the list is compared with the name after the removals above.
  if (std::ranges::find(notAFolder, folder) != std::end(notAFolder)) return std::nullopt;
  return folder;
}

RuleCondition conditionOf(std::string_view line, std::string_view in) {
  RuleCondition when;
  when.kinds = kindsIn(in);
  when.workspaceContains = folderIn(line);
  if (found(riskyWords, in)) when.risky = true;
  // 4 is also the difficulty from which Router::baseTier picks strong.
  if (found(hardWords, in)) when.minDifficulty = 4;
  if (found(easyWords, in)) when.maxDifficulty = 2;
  return when;
}

void addTierAction(std::string_view in, std::vector<RuleAction>& then) {
  // At most one tier action per line. The order settles mixed wording: a cheap word beats a top
  // word, and a top word beats a strong one.
  if (found(cheapWords, in))
    then.emplace_back(RuleMaxTier{Tier::economy});
  else if (found(topWords, in))
    then.emplace_back(RuleMinTier{Tier::frontier});
  else if (found(strongWords, in))
    then.emplace_back(RuleMinTier{Tier::strong});
}

void addEffortAction(std::string_view in, std::vector<RuleAction>& then) {
  auto said = [&](const EffortPhrases& row) {
    return wholeWords().found(row.before, in) || wholeWords().found(row.after, in);
  };
  // The first row with either of its phrases in the line wins, so a line sets at most one effort.
  if (auto row = std::ranges::find_if(effortWords, said); row != std::end(effortWords))
    then.emplace_back(RuleEffort{row->effort});
}

std::vector<RuleAction> actionsOf(const Searched& s) {
  std::vector<RuleAction> then;
  const bool negative = isNegative(s.words);
  const std::vector<Harness> harnesses = harnessesIn(s.words);
  if (negative) {
    // A negative line avoids every harness it names, while a positive one acts only on the first
    // in table order.
    for (Harness h : harnesses) then.emplace_back(RuleAvoid{h});
  } else if (!harnesses.empty()) {
    if (found(exclusiveWords, s.words))
      then.emplace_back(RuleRequire{harnesses.front()});
    else
      then.emplace_back(RulePrefer{harnesses.front()});
  }
  // A negated model name is dropped, because using it would do the opposite of what was written
  // and the actions have none for avoiding a model.
  if (auto model = modelIn(s.models); model && !negative) then.emplace_back(RuleUseModel{*model});
  addTierAction(s.words, then);
  addEffortAction(s.words, then);
  return then;
}

// Whole UTF-8 sequences, so a suffix test can never split a character.
constexpr std::string_view kBullets[] = {"-", "\u2022", "*"};

std::string_view trimmedBullets(std::string_view s) {
  auto atFront = [&] { return std::ranges::find_if(kBullets, [&](auto b) { return s.starts_with(b); }); };
  auto atBack = [&] { return std::ranges::find_if(kBullets, [&](auto b) { return s.ends_with(b); }); };
  for (auto b = atFront(); b != std::end(kBullets); b = atFront()) s.remove_prefix(b->size());
  for (auto b = atBack(); b != std::end(kBullets); b = atBack()) s.remove_suffix(b->size());
  return s;
}

std::string_view trimmedLine(std::string_view line) {
  // The first trim brings a bullet to the edge, the second removes the gap it leaves: "  - use it
  // " becomes "use it".
  return text::trimmedWhiteSpace(trimmedBullets(text::trimmedWhiteSpace(line)));
}

template <class T>
std::string joined(const std::vector<T>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    // Decides by the text built so far, so empty items at the start get no separator after them.
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::vector<std::string> conditionParts(const RuleCondition& when) {
  std::vector<std::string> parts;
  if (!when.kinds.empty()) {
    std::vector<std::string_view> names;
    for (TaskKind k : when.kinds) names.push_back(rowOf(k).name);
    parts.push_back(joined(names, "/") + " tasks");
  }
  if (when.workspaceContains) parts.push_back("in " + *when.workspaceContains);
  // Comparing with true leaves out both an unset value and false.
  if (when.risky == true) parts.push_back("risky");
  if (when.minDifficulty) parts.push_back("difficulty \u2265 " + std::to_string(*when.minDifficulty));
  if (when.maxDifficulty) parts.push_back("difficulty \u2264 " + std::to_string(*when.maxDifficulty));
  return parts;
}

std::string actionText(const RuleAction& action) {
  // One overload per action type: std::visit does not compile when an alternative of RuleAction
  // has no overload that accepts it.
  struct Text {
    std::string operator()(const RulePrefer& a) const { return "prefer " + std::string(shortName(a._0)); }
    std::string operator()(const RuleAvoid& a) const { return "never " + std::string(shortName(a._0)); }
    std::string operator()(const RuleRequire& a) const { return "only " + std::string(shortName(a._0)); }
    std::string operator()(const RuleUseModel& a) const { return "use " + ModelCatalog::displayName(a._0); }
    std::string operator()(const RuleMinTier& a) const { return "at least " + std::string(label(a._0)); }
    std::string operator()(const RuleMaxTier& a) const { return "at most " + std::string(label(a._0)); }
    std::string operator()(const RuleEffort& a) const { return std::string(rowOf(a._0).name) + " effort"; }
  };
  return std::visit(Text{}, action);
}

std::string base36(uint64_t v) {
  static constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // A do loop, so that 0 gives "0" and not an empty string. Digits come out lowest first and are
  // put in front: 36 gives "0", then "10". A 64-bit value needs at most 13 characters.
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

}  // namespace

Compiled compile(std::string_view text) {
  // Rules are stored as written and journalled as JSON, which holds only
  // valid UTF-8: a stray byte would change the line, and so its id, on the
  // way through.
  const std::string valid = sanitizeUTF8(text);
  Compiled out;
  for (std::string_view raw : text::lines(valid)) {
    std::string_view line = trimmedLine(raw);
    // Tested after trimming, so "- # note" is a comment too. Blank and comment lines are skipped
    // without being reported as unparsed.
    if (line.empty() || line.front() == '#') continue;
    if (auto rule = compileLine(line))
      out.rules.push_back(std::move(*rule));
    else
      out.unparsed.emplace_back(line);
  }
  return out;
}

std::optional<Rule> compileLine(std::string_view written) {
  // Cleaned here as well for callers that pass a single line directly. Nothing is trimmed, so
  // surrounding spaces would become part of the stored text and the id.
  const std::string line = sanitizeUTF8(written);
  const Searched s = searchedTexts(line);
  std::vector<RuleAction> then = actionsOf(s);
  if (then.empty()) return std::nullopt;
  return Rule{stableID(line), line, conditionOf(line, s.words), std::move(then)};
}

std::string describe(const Rule& rule) {
  std::vector<std::string> parts = conditionParts(rule.when);
  // A rule for risky tasks of difficulty 4 upwards starts with "When risky, difficulty ≥ 4"; one
  // without conditions starts with "Always".
  std::string head = parts.empty() ? "Always" : "When " + joined(parts, ", ");
  std::vector<std::string> actions;
  for (const auto& a : rule.then) actions.push_back(actionText(a));
  return head + ": " + joined(actions, ", ");
}

std::string stableID(std::string_view text) {
  uint64_t h = 0x14650fb0739d0383ULL;
  // Read as unsigned char so that bytes from 0x80 up are not sign-extended, which would make the
  // id depend on the platform's char. The multiplication wraps modulo 2^64, which is well defined
  // for unsigned values. Changing the start value, the multiplier or the order of the two steps
  // gives existing lines new ids.
  for (unsigned char byte : text) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  }
  return base36(h);
}

}  // namespace kelvo::RuleCompiler
