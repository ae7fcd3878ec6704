// Session discovery reads each transcript only at its two windows (the first
// 256 KiB, the last 64 KiB), so a 700 MB transcript should cost what a small
// one does. The large file is sparse: the benchmark needs no disk space.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/discovery.h"

namespace {

namespace fs = std::filesystem;

class Home {
 public:
  explicit Home(uintmax_t size) {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    file_ = root_ / ".claude/projects/-home-ann-app/s1.jsonl";
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << R"({"type":"user","cwd":"/home/ann/app","sessionId":"s1","message":{"content":"fix it"}})"
                         << "\n";
    fs::resize_file(file_, size);
  }
  ~Home() { fs::remove_all(root_); }
  const fs::path& file() const { return file_; }

 private:
  fs::path root_;
  fs::path file_;
};

void ClaudeSession(benchmark::State& state) {
  Home home(static_cast<uintmax_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kelvo::Discovery::claudeSession({home.file(), 1.0}));
  state.SetLabel(std::to_string(state.range(0) >> 20) + " MiB");
}
BENCHMARK(ClaudeSession)->Arg(1 << 20)->Arg(700 << 20);

}  // namespace
