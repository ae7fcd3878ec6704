#include "agents/cursor_discovery.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "KelvoCore/front.h"
#include "KelvoCore/json.h"
#include "KelvoCore/text.h"
#include "agents/cursor_windows.h"
#include "agents/session_file.h"
#include "agents/transcript_text.h"

namespace kelvo::Discovery {
namespace {

namespace fs = std::filesystem;
using SessionFile::Json;

constexpr std::string_view kWorkspaceFile = ".code-workspace";

// Redacted before the cut: a key cut short by the limit would no longer look
// like a key, and its first characters would stay readable.
UntrustedText cursorTitle(std::string_view text) {
  std::string redacted = UntrustedText::redactSecrets(text);
  return UntrustedText(text::prefixCharacters(redacted, cursorTitleLimit));
}

// Folders by slug; a slug that two different folders give is dropped for
// good, whatever is added later.
class SlugMap {
 public:
  void add(const std::string& folder) {
    std::string slug = cursorSlug(folder);
    if (ambiguous_.count(slug)) return;
    auto it = folders_.find(slug);
    if (it != folders_.end() && Front::folder(it->second) != Front::folder(folder)) {
      ambiguous_.insert(slug);
      folders_.erase(it);
      return;
    }
    folders_[slug] = folder;
  }
  std::map<std::string, std::string> take() { return std::move(folders_); }

 private:
  std::map<std::string, std::string> folders_;
  std::set<std::string> ambiguous_;
};

void addWorkspaceStorage(SlugMap& map, const fs::path& storage) {
  for (const auto& entry : SessionFile::entries(storage)) {
    auto doc = SessionFile::objectFile(storage / entry / "workspace.json");
    const std::string* url = doc ? SessionFile::text(*doc, "folder") : nullptr;
    auto folder = url ? CursorWindows::urlPath(*url) : std::nullopt;
    if (folder && !folder->empty() && !folder->ends_with(kWorkspaceFile)) map.add(*folder);
  }
}

void addChats(SlugMap& map, const fs::path& chats, std::string_view home, const TemporaryRoots& temporary) {
  for (const auto& group : SessionFile::entries(chats)) {
    for (const auto& chat : SessionFile::entries(chats / group)) {
      auto doc = SessionFile::objectFile(chats / group / chat / "meta.json");
      const std::string* cwd = doc ? SessionFile::text(*doc, "cwd") : nullptr;
      if (cwd && keepsProject(*cwd, home, temporary) && !cwd->ends_with(kWorkspaceFile)) map.add(*cwd);
    }
  }
}

void addTranscripts(std::vector<DiscoveredSession>& out, const fs::path& project, const std::string& workspace,
                    double after) {
  const fs::path transcripts = project / "agent-transcripts";
  for (const auto& entry : SessionFile::entries(transcripts)) {
    fs::path file = transcripts / entry / (entry + ".jsonl");
    auto modified = SessionFile::modified(file);
    if (!modified || *modified <= after) continue;
    if (auto s = cursorTranscript(file, workspace, *modified)) out.push_back(std::move(*s));
  }
}

std::optional<DiscoveredSession> acpSession(const fs::path& folder, double after, std::string_view home,
                                            const TemporaryRoots& temporary) {
  const fs::path metaFile = folder / "meta.json";
  auto meta = SessionFile::objectFile(metaFile);
  if (!meta) return std::nullopt;
  const std::string* cwd = SessionFile::text(*meta, "cwd");
  const std::string* title = SessionFile::text(*meta, "title");
  if (!cwd || !keepsProject(*cwd, home, temporary) || !title || TranscriptText::isMeta(*title)) return std::nullopt;
  auto date = milliseconds(SessionFile::member(*meta, "updatedAtMs"));
  if (!date) date = SessionFile::modified(metaFile);
  if (!date || *date <= after) return std::nullopt;
  return DiscoveredSession{Harness::cursor, folder.filename().string(), *cwd, cursorTitle(*title),
                           std::nullopt,    *date,                       metaFile.string()};
}

}  // namespace

std::string cursorSlug(std::string_view folder) {
  std::string slug = Front::folder(folder);
  if (slug.starts_with("/")) slug.erase(0, 1);
  std::replace(slug.begin(), slug.end(), '/', '-');
  std::replace(slug.begin(), slug.end(), ' ', '-');
  return slug;
}

bool keepsProject(std::string_view folder, std::string_view home, const TemporaryRoots& temporary) {
  const std::string f = Front::folder(folder);
  if (!f.starts_with("/") || f == "/" || f == Front::folder(home)) return false;
  return std::none_of(temporary.begin(), temporary.end(), [&f](const std::string& root) {
    const std::string r = Front::folder(root);
    return f == r || f.starts_with(r + "/");
  });
}

std::optional<double> milliseconds(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  double ms = value->get<double>();
  if (!(ms > 0) || !std::isfinite(ms)) return std::nullopt;
  return ms / 1000.0;
}

std::map<std::string, std::string> cursorSlugMap(const Paths& paths, const TemporaryRoots& temporary) {
  SlugMap map;
  addWorkspaceStorage(map, paths.cursorWorkspaces());
  addChats(map, paths.cursorChats(), paths.home.string(), temporary);
  return map.take();
}

std::optional<DiscoveredSession> cursorTranscript(const fs::path& transcript, const std::string& workspace,
                                                  double modified) {
  auto lines = Lines::head(transcript, cursorHeadBytes);
  if (!lines) return std::nullopt;
  for (const auto& text : *lines) {
    auto line = SessionFile::object(text);
    const std::string* role = line ? SessionFile::text(*line, "role") : nullptr;
    if (!role || *role != "user") continue;
    auto user = TranscriptText::userText(SessionFile::member(*line, "message"));
    if (!user || TranscriptText::isMeta(*user)) continue;
    return DiscoveredSession{Harness::cursor, transcript.stem().string(), workspace, cursorTitle(*user),
                             std::nullopt,    modified,                   transcript.string()};
  }
  return std::nullopt;
}

std::vector<DiscoveredSession> cursorACP(const Paths& paths, double after, const TemporaryRoots& temporary) {
  std::vector<DiscoveredSession> out;
  const fs::path root = paths.cursorACP();
  for (const auto& entry : SessionFile::entries(root))
    if (auto s = acpSession(root / entry, after, paths.home.string(), temporary)) out.push_back(std::move(*s));
  return out;
}

std::vector<DiscoveredSession> cursorSessions(const Paths& paths, double after, const TemporaryRoots& temporary) {
  const auto slugs = cursorSlugMap(paths, temporary);
  const std::string home = paths.home.string();
  std::vector<DiscoveredSession> out;
  for (const auto& name : SessionFile::entries(paths.cursorProjects())) {
    auto it = slugs.find(name);
    if (it == slugs.end() || !keepsProject(it->second, home, temporary)) continue;
    addTranscripts(out, paths.cursorProjects() / name, it->second, after);
  }
  std::set<std::string> refs;
  for (const auto& s : out) refs.insert(s.ref);
  for (auto& s : cursorACP(paths, after, temporary))
    if (refs.insert(s.ref).second) out.push_back(std::move(s));
  return out;
}

}  // namespace kelvo::Discovery
