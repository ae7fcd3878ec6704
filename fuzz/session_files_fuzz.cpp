// Session files on disk, as any tool or person may have left them: the
// input is written at once as a Claude Code transcript, a Codex rollout, a
// Grok summary, a Cursor transcript, chat record, workspace record and ACP
// record, and the discovery that reads them all runs over that home. Every
// session it finds goes to the app and may come back in `adopt`, so it must
// encode and read back the same.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "KelvoCore/json.h"
#include "KelvoCore/paths.h"
#include "agents/cursor_discovery.h"
#include "agents/discovery.h"
#include "agents/session_file.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;
namespace fs = std::filesystem;

namespace {

const fs::path kFiles[] = {
    ".claude/projects/-home-ann-proj/11111111-2222-3333-4444-555555555555.jsonl",
    ".codex/sessions/2026/12/14/rollout-2026-12-14T09-00-00-abc.jsonl",
    ".grok/sessions/proj/s1/summary.json",
    ".grok/sessions/proj/s1/prompt_context.json",
    ".cursor/projects/home-ann-proj/agent-transcripts/t1/t1.jsonl",
    ".cursor/chats/g1/c1/meta.json",
    ".cursor/acp-sessions/a1/meta.json",
    ".config/Cursor/User/workspaceStorage/w2/workspace.json",
};

const fs::path& home() {
  static const fs::path h = [] {
    fs::path root = fuzz::scratchFolder() / "home";
    for (const auto& f : kFiles) fs::create_directories((root / f).parent_path());
    fs::create_directories(root / ".config/Cursor/User/workspaceStorage/w1");
    std::ofstream(root / ".config/Cursor/User/workspaceStorage/w1/workspace.json")
        << R"({"folder":"file:///home/ann/proj"})";
    return root;
  }();
  return h;
}

void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void checkSession(const DiscoveredSession& session) {
  std::string line;
  try {
    line = json::encode(session);
  } catch (const json::EncodeError&) {
    fuzz::require(false, "a found session encodes");
  }
  try {
    fuzz::require(json::decode<DiscoveredSession>(line) == session, "a found session reads back the same");
  } catch (const json::DecodeError&) {
    fuzz::require(false, "an encoded session decodes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content = fuzz::bytes(data, size);
  for (const auto& f : kFiles) write(home() / f, content);
  const Paths paths{fuzz::scratchFolder() / "root", home()};
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& session : Discovery::recent(paths, 100, 1e12, now, {"/tmp", "/var/tmp"})) checkSession(session);
  (void)Lines::tail(home() / kFiles[0], 4096);
  (void)SessionFile::object(content);
  return 0;
}
