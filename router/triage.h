#pragma once
// Task triage: a task's text and attachment paths become a `Triage` before
// routing. `HeuristicTriage` reads fixed keyword tables: instant, always
// there, the same answer on every machine.
//
// Matching runs on the lower-cased text with a space added at each end. A
// word shorter than four characters must stand as a whole word ("fix" hits
// "fix it", not "prefix"); a longer one is a plain substring, so "race" hits
// inside "trace" on purpose; "?" hits anywhere.
#include <array>
#include <asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/routing_vocabulary.h"
#include "router/word_tables.h"

namespace kelvo {

// A task classifier. `triage` never fails: whatever goes wrong inside, the
// caller gets a usable classification.
class Triager {
 public:
  virtual ~Triager() = default;
  virtual asio::awaitable<Triage> triage(std::string text, std::vector<std::string> attachments) = 0;
};

namespace heuristic_words {
inline constexpr std::string_view rename[] = {"rename", "renaming"};
inline constexpr std::string_view test[] = {"test", "tests", "spec", "coverage", "flaky"};
inline constexpr std::string_view debug[] = {"bug",          "fix",         "broken", "crash",      "error",
                                             "failing",      "fails",       "debug",  "regression", "exception",
                                             "doesn't work", "not working", "issue"};
inline constexpr std::string_view refactor[] = {"refactor", "clean up", "cleanup", "restructure", "extract",
                                                "simplify", "split",    "dedupe",  "consolidate"};
inline constexpr std::string_view review[] = {"review", "audit", "look over", "check my", "critique", "red team"};
inline constexpr std::string_view docs[] = {"readme",    "docs", "documentation", "comment",
                                            "changelog", "copy", "typo",          "wording"};
inline constexpr std::string_view ops[] = {"deploy",       "release", "ci",      "pipeline", "docker",
                                           "build script", "install", "upgrade", "bump",     "migrate",
                                           "migration",    "cron",    "launchd", "notarize"};
inline constexpr std::string_view design[] = {"design",   "architecture", "architect",  "plan",  "rfc",
                                              "approach", "schema",       "data model", "system"};
inline constexpr std::string_view boilerplate[] = {"scaffold", "boilerplate", "stub",        "template",
                                                   "skeleton", "generate",    "add a script"};
inline constexpr std::string_view feature[] = {"add",     "build",   "implement", "create",    "make",
                                               "support", "feature", "new",       "integrate", "wire"};
inline constexpr std::string_view explain[] = {"explain",   "why does",        "how does",
                                               "what does", "walk me through", "understand"};
inline constexpr std::string_view question[] = {"what",     "which",    "where",        "when",
                                                "how many", "is there", "can you tell", "?"};
}  // namespace heuristic_words

class HeuristicTriage final : public Triager {
 public:
  // Tested group by group in this order; the first word that hits decides.
  static constexpr WordRow<TaskKind> kindWords[] = {
      {TaskKind::rename, heuristic_words::rename},
      {TaskKind::test, heuristic_words::test},
      {TaskKind::debug, heuristic_words::debug},
      {TaskKind::refactor, heuristic_words::refactor},
      {TaskKind::review, heuristic_words::review},
      {TaskKind::docs, heuristic_words::docs},
      {TaskKind::ops, heuristic_words::ops},
      {TaskKind::design, heuristic_words::design},
      {TaskKind::boilerplate, heuristic_words::boilerplate},
      {TaskKind::feature, heuristic_words::feature},
      {TaskKind::explain, heuristic_words::explain},
      {TaskKind::question, heuristic_words::question},
  };
  static constexpr std::string_view hardWords[] = {
      "everywhere", "entire",      "whole",        "across",     "all files", "architecture",     "from scratch",
      "rewrite",    "migrate",     "concurrency",  "race",       "deadlock",  "performance",      "memory leak",
      "security",   "distributed", "end to end",   "end-to-end", "multi",     "complete product", "full",
      "redesign",   "investigate", "intermittent", "flaky",      "why"};
  static constexpr std::string_view easyWords[] = {"typo",     "rename",   "small", "tiny", "quick", "simple",
                                                   "one line", "one-line", "just",  "only", "minor", "bump"};
  static constexpr std::string_view riskWords[] = {"auth",       "login",     "password",   "payment",  "stripe",
                                                   "billing",    "checkout",  "security",   "secret",   "credential",
                                                   "token",      "migration", "migrate",    "database", "prod",
                                                   "production", "deploy",    "encryption", "crypto",   "permission",
                                                   "keychain",   "delete",    "drop table", "gdpr",     "pii"};
  static constexpr std::string_view imageExtensions[] = {"png", "jpg", "jpeg", "gif", "heic", "webp", "pdf"};
  static constexpr std::string_view fileNamePattern =
      R"([\w\-]+\.(swift|ts|tsx|js|py|go|rs|rb|kt|java|md|json|yml|yaml|toml|sql)\b)";

  static Triage classify(std::string_view text, std::span<const std::string> attachments);

  asio::awaitable<Triage> triage(std::string text, std::vector<std::string> attachments) override;
};

}  // namespace kelvo
