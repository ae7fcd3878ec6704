// One j (or k) press in the inbox window, from the key event to the frame
// that shows it, with 20 and with 200 cards: the selection and the scroll
// touch the rows beside the selection only, so the press costs the same
// whatever the inbox holds. Goal: 200 cards at most 1.5 times 20 cards, and
// both well inside a frame. The presses go down to the last card and back
// up, as a person reads through. Needs an X server and a window manager:
//   bash testing/gui_session.sh build/bench/app_inbox_keys_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "bench/inbox_window.h"

namespace {

std::map<int, double> perPressNs;

void BM_InboxKeyPress(benchmark::State& st) {
  const int cards = static_cast<int>(st.range(0));
  orvane::bench::InboxWindow inbox(cards);
  if (!inbox.open()) {
    st.SkipWithError("the inbox window did not open");
    return;
  }
  inbox.settle(300);
  int at = 0;
  int step = 1;
  double total = 0;
  for (auto _ : st) {
    if (at + step < 0 || at + step >= cards) step = -step;
    at += step;
    const auto start = std::chrono::steady_clock::now();
    inbox.type(step > 0 ? 'j' : 'k');
    inbox.frame();
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  perPressNs[cards] = total / static_cast<double>(st.iterations());
  if (inbox.controller->rows().indexOf(inbox.controller->selectedText().toStdString()) != at)
    st.SkipWithError("the selection did not follow the keys");
}
BENCHMARK(BM_InboxKeyPress)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "needs an X server: bash testing/gui_session.sh %s\n", argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (perPressNs.contains(20) && perPressNs.contains(200)) {
    const double ratio = perPressNs[200] / perPressNs[20];
    std::printf("a press with 200 cards takes %.2fx one with 20 (goal at most 1.5x): %s\n", ratio,
                ratio <= 1.5 ? "met" : "NOT met");
  }
  return 0;
}
