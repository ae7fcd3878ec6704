#include "agents/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "KelvoCore/json.h"
#include "agents/cursor_discovery.h"
#include "agents/session_file.h"
#include "agents/transcript_text.h"

namespace kelvo::Discovery {
namespace {

namespace fs = std::filesystem;
using SessionFile::Json;

struct Entry {
  fs::path path;
  int depth = 0;
  struct stat st {};
};

double mtime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Depth first in name order, hidden entries skipped; entries deeper than
// `maxDepth` are neither visited nor descended into. Links are not followed.
void walk(const fs::path& folder, int depth, int maxDepth, const std::function<void(const Entry&)>& visit) {
  if (depth > maxDepth) return;
  for (const auto& name : SessionFile::entries(folder)) {
    if (name.starts_with(".")) continue;
    Entry e{folder / name, depth};
    if (::lstat(e.path.c_str(), &e.st) != 0) continue;
    visit(e);
    if (S_ISDIR(e.st.st_mode)) walk(e.path, depth + 1, maxDepth, visit);
  }
}

template <class Set>
bool contains(const Set& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Copies a string member into `slot` when the slot is still empty.
void takeIfAbsent(std::optional<std::string>& slot, const Json& object, std::string_view key) {
  if (slot) return;
  if (const std::string* s = SessionFile::text(object, key)) slot = *s;
}

std::optional<std::string> stringOf(const Json& object, std::string_view key) {
  const std::string* s = SessionFile::text(object, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

bool hasType(const Json& line, std::string_view type) {
  const std::string* t = SessionFile::text(line, "type");
  return t && *t == type;
}

std::optional<ModelID> claudeModel(const fs::path& file) {
  auto lines = Lines::tail(file, modelTailBytes);
  if (!lines) return std::nullopt;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    auto line = SessionFile::object(*it);
    if (!line || !hasType(*line, "assistant")) continue;
    const Json* message = SessionFile::objectMember(*line, "message");
    if (const std::string* model = message ? SessionFile::text(*message, "model") : nullptr) return ModelID(*model);
  }
  return std::nullopt;
}


std::optional<std::string> titleText(std::optional<std::string> text) {
  if (!text || TranscriptText::isMeta(*text)) return std::nullopt;
  return text;
}

std::string stem(const fs::path& file) { return file.stem().string(); }

}  // namespace

TemporaryRoots temporaryRoots(const Environment& environment) {
  TemporaryRoots roots{"/tmp", "/var/tmp", "/dev/shm"};
  auto it = environment.find("TMPDIR");
  if (it != environment.end() && it->second.starts_with("/")) roots.push_back(it->second);
  return roots;
}

std::vector<Dated> files(const fs::path& under, int depth, double after) {
  std::vector<Dated> out;
  walk(under, 1, depth, [&](const Entry& e) {
    if (!S_ISREG(e.st.st_mode) || e.path.extension() != ".jsonl") return;
    if (double m = mtime(e.st); m > after) out.push_back({e.path, m});
  });
  return out;
}

std::vector<Dated> grokDirs(const fs::path& under, double after) {
  std::vector<Dated> out;
  walk(under, 1, 3, [&](const Entry& e) {
    if (e.path.filename() != "summary.json") return;
    if (double m = mtime(e.st); m > after) out.push_back({e.path.parent_path(), m});
  });
  return out;
}

std::optional<DiscoveredSession> claudeSession(const Dated& file) {
  auto lines = Lines::head(file.path, headBytes);
  if (!lines) return std::nullopt;
  std::optional<std::string> workspace, ref, title;
  for (const auto& text : *lines) {
    auto line = SessionFile::object(text);
    if (!line || SessionFile::flag(*line, "isSidechain")) continue;
    if (const std::string* entry = SessionFile::text(*line, "entrypoint"); entry && contains(headlessEntrypoints, *entry))
      return std::nullopt;
    takeIfAbsent(workspace, *line, "cwd");
    takeIfAbsent(ref, *line, "sessionId");
    if (!title && hasType(*line, "user")) title = titleText(TranscriptText::userText(SessionFile::member(*line, "message")));
    if (title && workspace) break;
  }
  if (!workspace || !title) return std::nullopt;
  return DiscoveredSession{Harness::claudeCode,     ref.value_or(stem(file.path)), *workspace, UntrustedText(*title),
                           claudeModel(file.path), file.modified,                 file.path.string()};
}

std::optional<DiscoveredSession> codexSession(const Dated& file) {
  auto lines = Lines::head(file.path, headBytes);
  if (!lines) return std::nullopt;
  std::optional<std::string> ref, workspace, title, model;
  for (const auto& text : *lines) {
    auto line = SessionFile::object(text);
    const Json* payload = line ? SessionFile::objectMember(*line, "payload") : nullptr;
    const std::string* type = line ? SessionFile::text(*line, "type") : nullptr;
    if (!payload || !type) continue;
    if (*type == "session_meta") {
      const std::string* originator = SessionFile::text(*payload, "originator");
      if (originator && contains(headlessOriginators, *originator)) return std::nullopt;
      ref = stringOf(*payload, "id");
      workspace = stringOf(*payload, "cwd");
    } else if (*type == "turn_context") {
      takeIfAbsent(model, *payload, "model");
      takeIfAbsent(workspace, *payload, "cwd");
    } else if (*type == "response_item" && !title) {
      const std::string* itemType = SessionFile::text(*payload, "type");
      const std::string* role = SessionFile::text(*payload, "role");
      if (itemType && *itemType == "message" && role && *role == "user")
        title = titleText(TranscriptText::codexText(SessionFile::member(*payload, "content")));
    }
    if (workspace && title && model) break;
  }
  if (!workspace || !title || !ref) return std::nullopt;
  return DiscoveredSession{Harness::codex,
                           *ref,
                           *workspace,
                           UntrustedText(*title),
                           model ? std::optional<ModelID>(ModelID(*model)) : std::nullopt,
                           file.modified,
                           file.path.string()};
}

std::optional<DiscoveredSession> grokSession(const fs::path& folder, double modified) {
  auto summary = SessionFile::objectFile(folder / "summary.json");
  if (!summary) return std::nullopt;
  const Json* info = SessionFile::objectMember(*summary, "info");
  const std::string* cwd = info ? SessionFile::text(*info, "cwd") : nullptr;
  if (!cwd || cwd->empty()) return std::nullopt;
  const std::string* title = SessionFile::text(*summary, "session_summary");
  if (!title || TranscriptText::isMeta(*title)) return std::nullopt;
  auto context = SessionFile::objectFile(folder / "prompt_context.json");
  if (context && SessionFile::flag(*context, "is_non_interactive")) return std::nullopt;
  const std::string* id = SessionFile::text(*info, "id");
  const std::string* model = SessionFile::text(*summary, "current_model_id");
  return DiscoveredSession{Harness::grok,
                           id ? *id : folder.filename().string(),
                           *cwd,
                           UntrustedText(*title),
                           model ? std::optional<ModelID>(ModelID(*model)) : std::nullopt,
                           modified,
                           folder.string()};
}

std::vector<DiscoveredSession> recent(const Paths& paths, size_t limit, double within, double now,
                                      const TemporaryRoots& temporary) {
  const double after = now - within;
  std::vector<DiscoveredSession> all;
  auto add = [&all](std::optional<DiscoveredSession> s) {
    if (s) all.push_back(std::move(*s));
  };
  for (const auto& f : files(paths.claudeProjects(), 2, after)) add(claudeSession(f));
  for (const auto& f : files(paths.codexSessions(), 4, after)) add(codexSession(f));
  for (const auto& d : grokDirs(paths.grokSessions(), after)) add(grokSession(d.path, d.modified));
  for (auto& s : cursorSessions(paths, after, temporary)) all.push_back(std::move(s));
  std::stable_sort(all.begin(), all.end(),
                   [](const DiscoveredSession& a, const DiscoveredSession& b) { return a.lastActive > b.lastActive; });
  if (all.size() > limit) all.resize(limit);
  return all;
}

}  // namespace kelvo::Discovery
