// Session discovery reads each transcript only at its windows (the first
// 256 KiB; for Claude Code also the last 64 KiB), so a 700 MB transcript
// should cost what a 1 MB one does. The files are what the tools write: a
// recorded Claude Code session and a recorded Codex rollout, each as an
// interactive session, their conversations repeated to the size, so the
// windows hold real lines to parse. Goal: the 700 MB row within 1.2 times the 1 MB row of its tool.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/discovery.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSessions = fs::path(KELVO_SOURCE_DIR) / "testing/fixtures/shared/transcripts/sessions";

std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  if (lines.empty()) std::abort();
  return lines;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

// The recording whole, then its lines from `body` on, again and again, to
// `size` bytes: a long session keeps adding turns of the same shape.
class Home {
 public:
  Home(const fs::path& recording, const fs::path& place, size_t body, uintmax_t size,
       std::pair<std::string_view, std::string_view> rewrite = {}) {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    file_ = root_ / place;
    fs::create_directories(file_.parent_path());
    std::vector<std::string> lines = linesOf(recording);
    if (!rewrite.first.empty())
      for (auto& line : lines) replaceAll(line, rewrite.first, rewrite.second);
    std::string first, repeated;
    for (size_t i = 0; i < lines.size(); ++i) (i < body ? first : repeated) += lines[i] + "\n";
    {
      std::ofstream out(file_, std::ios::binary);
      out << first;
      for (uintmax_t written = first.size(); written < size; written += repeated.size()) out << repeated;
    }
    // A user's transcripts were written long before: the timed reads must
    // not share the machine with this file's write-back.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  ~Home() { fs::remove_all(root_); }
  const fs::path& file() const { return file_; }

 private:
  fs::path root_;
  fs::path file_;
};

template <auto read>
void Session(benchmark::State& state, const Home& home) {
  if (!read({home.file(), 1.0})) {
    state.SkipWithError("the session was not found in its file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read({home.file(), 1.0}));
  state.SetLabel(std::to_string(fs::file_size(home.file()) >> 20) + " MiB");
}

// Written headless ("sdk-cli"), the recording would be skipped at its first
// line; the user's own sessions are interactive.
void ClaudeSession(benchmark::State& state) {
  const Home home(kSessions / "claude-session.jsonl", ".claude/projects/-home-dev-proj/s1.jsonl", 3,
                  static_cast<uintmax_t>(state.range(0)), {"\"sdk-cli\"", "\"cli\""});
  Session<kelvo::Discovery::claudeSession>(state, home);
}
BENCHMARK(ClaudeSession)->Arg(1 << 20)->Arg(700 << 20)->Unit(benchmark::kMicrosecond);

// Likewise recorded with `codex exec`; the user's own sessions come from
// the interactive command.
void CodexSession(benchmark::State& state) {
  const Home home(kSessions / "codex-rollout.jsonl", ".codex/sessions/2026/12/14/rollout-s1.jsonl", 1,
                  static_cast<uintmax_t>(state.range(0)), {"\"codex_exec\"", "\"codex_cli_rs\""});
  Session<kelvo::Discovery::codexSession>(state, home);
}
BENCHMARK(CodexSession)->Arg(1 << 20)->Arg(700 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
