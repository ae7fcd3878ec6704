#include "KelvoCore/witness.h"

#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"

namespace kelvo {
namespace {

constexpr std::array<std::string_view, 45> kExtensions = {
    "swift", "m",    "mm",   "h",     "c",    "cc",   "cpp",  "hpp",      "rs",   "go",  "py",  "pyi",
    "rb",    "js",   "jsx",  "mjs",   "cjs",  "ts",   "tsx",  "json",     "jsonc", "toml", "yaml", "yml",
    "md",    "markdown", "html", "css", "scss", "sh",  "zsh",  "sql",      "kt",   "kts", "java", "xml",
    "plist", "vue",  "svelte", "php", "lua",  "zig",  "cs",   "dart",     "gradle"};
constexpr std::array<std::string_view, 16> kEditVerbs = {
    "fix",     "change", "update", "edit",    "rename", "rewrite", "refactor", "implement",
    "patch",   "replace", "move",  "delete",  "remove", "add",     "write",    "create"};
constexpr std::array<std::string_view, 17> kClaimVerbs = {
    "updated", "changed",  "edited",  "fixed",   "wrote",       "rewrote",    "rewritten",
    "added",   "removed",  "deleted", "renamed", "patched",     "implemented", "refactored",
    "replaced", "created", "moved"};
constexpr std::array<std::string_view, 18> kReadOpenings = {
    "what ",     "what's ",  "whats ",     "why ",        "how ",   "explain ", "where ",  "which ",  "who ",
    "when ",     "describe ", "show ",     "read ",       "look ",  "summarize ", "summarise ", "review ", "tell me "};
constexpr std::array<std::string_view, 10> kNegations = {
    "didn't", "did not", "don't", "do not", "hasn't", "has not", "haven't", "have not", "never ", "without "};

constexpr size_t kShownNames = 6;
constexpr std::string_view kPathChars = "A-Za-z0-9_@+\\-";

// \b(?:w1|w2|...)\b: one search answers "any word of the list, in order".
text::Regex wordsPattern(std::span<const std::string_view> words) {
  std::string p = "\\b(?:";
  for (size_t i = 0; i < words.size(); ++i) p += (i ? "|" : "") + text::Regex::escaped(words[i]);
  return text::Regex(p + ")\\b");
}

const text::Regex& editVerbs() {
  static const text::Regex r = wordsPattern(kEditVerbs);
  return r;
}

const text::Regex& claimVerbs() {
  static const text::Regex r = wordsPattern(kClaimVerbs);
  return r;
}

// A file name with optional directories; a leading "/" or "~/" is left out,
// and a name inside a longer run of path characters is not one.
const std::optional<text::Regex>& pathPattern() {
  static const std::optional<text::Regex> r = [] {
    std::string set = "[" + std::string(kPathChars) + "]";
    std::string exts;
    for (size_t i = 0; i < kExtensions.size(); ++i) exts += (i ? "|" : "") + std::string(kExtensions[i]);
    return text::Regex::compile("(?<!" + set + ")((?:" + set + "+/)*)(" + set + "+(?:\\." + set + "+)*\\.(?:" + exts +
                                "))(?![" + std::string(kPathChars) + ".])");
  }();
  return r;
}

bool containsAny(std::string_view s, std::span<const std::string_view> parts) {
  for (std::string_view p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

bool expectsEdits(std::string_view ask) {
  std::string lower = text::lowercased(ask);
  std::string_view t = text::trimmed(lower);
  if (t.ends_with('?')) return false;
  for (std::string_view opening : kReadOpenings)
    if (t.starts_with(opening)) return false;
  return editVerbs().search(t);
}

// The part of the last path component after its last ".", not counting a
// leading dot (a hidden file has no extension).
std::string_view pathExtension(std::string_view path) {
  std::string_view s = path.substr(0, path.find_last_not_of('/') + 1);
  std::string_view name = s.substr(s.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool looksLikeFile(std::string_view candidate) {
  std::string_view s = text::trimmed(candidate);
  size_t n = text::characterCount(s, 181);
  if (n < 4 || n > 180) return false;
  if (s.find(' ') != std::string_view::npos || s.find("://") != std::string_view::npos ||
      s.find("..") != std::string_view::npos || s.find('@') != std::string_view::npos)
    return false;
  std::string ext = text::lowercased(pathExtension(s));
  for (std::string_view e : kExtensions)
    if (ext == e) return true;
  return false;
}

void add(std::string_view candidate, std::vector<std::string>& list) {
  std::string_view c = text::trimmedOf(candidate, "`\"' ");
  if (!looksLikeFile(c) || list.size() >= Witness::kMaxNames) return;
  for (std::string& e : list) {
    if (Witness::sameFile(e, c)) {
      if (text::characterCount(c) > text::characterCount(e)) e = std::string(c);
      return;
    }
  }
  list.emplace_back(c);
}

// A CR LF pair is one character and not a line feed, so it ends nothing.
// One character of look-ahead: a "." ends a sentence only before a space or
// a line feed, and otherwise keeps the character after it.
std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> raw(1);
  bool afterDot = false;
  text::forEachCharacter(text, [&](std::string_view c) {
    if (afterDot) {
      afterDot = false;
      if (c == " " || c == "\n")
        raw.emplace_back();
      else
        raw.back().append(".").append(c);
    } else if (c == "\n" || c == "!" || c == "?") {
      raw.emplace_back();
    } else if (c == ".") {
      afterDot = true;
    } else {
      raw.back().append(c);
    }
    return true;
  });
  std::vector<std::string> out;
  for (const std::string& s : raw)
    if (std::string_view t = text::trimmedOf(s, " \t"); !t.empty()) out.emplace_back(t);
  return out;
}

std::vector<std::string_view> backtickSpans(std::string_view text) {
  std::vector<std::string_view> spans;
  size_t at = 0;
  while (spans.size() < Witness::kMaxNames) {
    size_t open = text.find('`', at);
    if (open == std::string_view::npos) break;
    size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    spans.push_back(text.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return spans;
}

std::vector<std::string> claimed(std::string_view summary) {
  std::vector<std::string> out;
  for (const std::string& sentence : sentences(summary)) {
    std::string lower = text::lowercased(sentence);
    if (containsAny(lower, kNegations) || !claimVerbs().search(lower)) continue;
    for (const std::string& name : Witness::paths(sentence)) add(name, out);
  }
  return out;
}

std::string normalisedPath(std::string_view s) {
  std::string t(s);
  for (char& c : t)
    if (c == '\\') c = '/';
  return std::string(text::trimmedOf(t, "/ "));
}

std::vector<std::string> shownNames(const std::vector<std::string>& names, size_t width) {
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size() && i < kShownNames; ++i) out.push_back(UntrustedText(names[i]).shortened(width));
  return out;
}

std::string joined(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out.append(i ? separator : "").append(parts[i]);
  return out;
}

}  // namespace

Witness Witness::check(std::string_view ask, std::string_view summary, const std::vector<std::string>& filesChanged) {
  std::vector<std::string> named;
  if (expectsEdits(ask))
    for (const std::string& name : paths(ask)) add(name, named);
  for (const std::string& name : claimed(summary)) add(name, named);
  if (named.empty()) return Witness{WitnessVerdict::uncheckable, {}};

  std::vector<std::string> missed;
  for (const std::string& name : named) {
    bool changed = false;
    for (const std::string& c : filesChanged) changed = changed || sameFile(name, c);
    if (!changed) missed.push_back(name);
  }
  if (missed.empty()) return Witness{WitnessVerdict::confirmed, {}};
  return Witness{WitnessVerdict::missed, std::move(missed)};
}

std::vector<std::string> Witness::paths(std::string_view text) {
  std::vector<std::string> result;
  for (std::string_view span : backtickSpans(text)) add(span, result);
  const std::optional<text::Regex>& pattern = pathPattern();
  if (!pattern || result.size() >= kMaxNames) return result;
  // A search stopped by its work limit keeps the names found so far.
  pattern->forEach(text, [&](const text::Match& m) {
    if (text::lastUTF16Units(text, m.whole().begin, 16).find("://") == std::string_view::npos)
      add(m.str(text), result);
    return result.size() < kMaxNames;
  });
  return result;
}

bool Witness::sameFile(std::string_view named, std::string_view changed) {
  std::string n = normalisedPath(named), c = normalisedPath(changed);
  if (n.empty() || c.empty()) return false;
  if (text::equalsIgnoringCase(n, c)) return true;
  if (text::lowercased(c).ends_with("/" + text::lowercased(n))) return true;
  if (n.find('/') != std::string::npos) return false;
  return text::equalsIgnoringCase(std::string_view(c).substr(c.find_last_of('/') + 1), n);
}

std::string Witness::fact(const std::vector<std::string>& missed) {
  if (missed.empty()) return {};
  std::vector<std::string> shown = shownNames(missed, 80);
  std::string subject;
  if (missed.size() > kShownNames) {
    subject = joined(shown, ", ") + " and " + std::to_string(missed.size() - kShownNames) + " more";
  } else if (missed.size() > 1) {
    subject = joined(std::span(shown).first(shown.size() - 1), ", ") + " and " + shown.back();
  } else {
    subject = shown.front();
  }
  bool one = missed.size() == 1;
  return subject + (one ? " was" : " were") + " named and this turn did not edit " + (one ? "it." : "them.");
}

std::string Witness::followUp(const std::vector<std::string>& missed) {
  std::string list = joined(shownNames(missed, 120), ", ");
  if (missed.size() > kShownNames) list += " and " + std::to_string(missed.size() - kShownNames) + " more";
  return std::string(followUpPrefix) + " " + list + ". Edit them, or say which file changed.";
}

std::optional<std::string_view> Witness::line() const {
  switch (verdict) {
    case WitnessVerdict::confirmed: return "files match";
    case WitnessVerdict::missed: return "named files were not edited";
    case WitnessVerdict::uncheckable: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kelvo
