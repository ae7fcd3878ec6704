// A 5 MB single line through UntrustedText: what an agent can print in one
// stream-JSON event (a file's contents, an embedded image). Goal: at least
// 50 MB/s on every row, the hostile ones included (a word made of keywords,
// a run of name=value separators, a long PEM label), redaction being linear
// in the text's length; and the display cleaning of such a line.
#include <benchmark/benchmark.h>

#include <string>

#include "KelvoCore/untrusted_text.h"

namespace {

constexpr size_t kSize = 5 * 1024 * 1024;

std::string repeatTo(std::string_view unit) {
  std::string s;
  s.reserve(kSize + unit.size());
  while (s.size() < kSize) s += unit;
  return s;
}

std::string prose() {
  return repeatTo(
      R"({"type":"text","text":"Updated src/app/main.ts and tests/test_model.py; ran `npm test` -- 42 passed.\n)"
      R"(config: timeout = 30, retries: 3, url=https://example.com/api/v1/items?id=7&sort=asc\n"} )");
}

std::string proseWithSecrets() {
  return repeatTo(
      "The deploy failed with GITHUB_TOKEN=ghp_16C7e42F292c6912E7710c838347Ae178B4a and then "
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlLWhlcmU; retried "
      "with key AKIAIOSFODNN7EXAMPLE in region eu-west-1 after 12 s; see logs/deploy.log for more. ");
}

std::string base64Image() {
  return R"({"type":"image","data":")" + repeatTo("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ+/AAAADUlEQVR42mNk") + R"("})";
}

std::string unicodeProse() {
  return repeatTo("Größere Änderungen an der Datei 設定.json — プロジェクト完了 ✅ 👍🏽 done; пароль не найден. ");
}

std::string oneLongWord() { return std::string(kSize, 'a'); }

std::string hostileKeywords() { return repeatTo("token"); }

std::string hostileSeparators() { return repeatTo("a="); }

std::string hostileLabel() { return "-----BEGIN " + std::string(kSize, 'A'); }

// Nothing but characters the cleaning drops: it reads the whole line.
std::string hiddenCharacters() { return repeatTo("\u200B\u202E\x1B[0m"); }

template <std::string (*Make)()>
void BM_Redact(benchmark::State& state) {
  const std::string line = Make();
  for (auto _ : state) benchmark::DoNotOptimize(kelvo::UntrustedText(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_Redact<prose>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact<proseWithSecrets>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact<base64Image>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact<unicodeProse>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact<oneLongWord>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact<hostileKeywords>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact<hostileSeparators>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact<hostileLabel>)->Unit(benchmark::kMillisecond);

template <std::string (*Make)()>
void BM_Display(benchmark::State& state) {
  const kelvo::UntrustedText text(Make());
  for (auto _ : state) benchmark::DoNotOptimize(text.display());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.raw().size()));
}
BENCHMARK(BM_Display<prose>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Display<hiddenCharacters>)->Unit(benchmark::kMillisecond);

void BM_ShowAndCheck(benchmark::State& state) {
  const kelvo::UntrustedText text(unicodeProse());
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.display());
    benchmark::DoNotOptimize(text.description());
    benchmark::DoNotOptimize(text.looksLikeInstructions());
  }
}
BENCHMARK(BM_ShowAndCheck)->Unit(benchmark::kMillisecond);

}  // namespace
