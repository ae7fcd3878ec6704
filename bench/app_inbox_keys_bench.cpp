// One j (or k) press in the inbox window, from the key event to the first
// frame on screen that shows the moved selection: the newly selected card
// drawn selected with some of it inside the list. A frame that only goes on
// with the previous press's scroll does not count. The presses come as soon
// as the previous one shows, down to the last card and back up, as a person
// reads through quickly: the next card then lies below the list, and the
// quick scroll brings it in over a few frames. With 20 and with 200 cards:
// the selection and the scroll touch the rows beside the selection only, so
// a press costs the same whatever the inbox holds. Goals: the mean press
// shows within 100 ms, under which a response reads as immediate, and one
// with 200 cards takes at most 1.5 times one with 20; exits 1 when a goal is
// missed or a press never showed. Needs an X server and a window manager:
//   bash testing/gui_session.sh build/bench/app_inbox_keys_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "bench/inbox_window.h"

namespace {

constexpr double kMostMs = 100;
constexpr double kMostRatio = 1.5;

struct Presses {
  double meanMs = 0;
  double worstMs = 0;
  int unseen = 0;
};
std::map<int, Presses> measured;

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
  std::vector<double> times;
  int unseen = 0;
  for (auto _ : st) {
    if (at + step < 0 || at + step >= cards) step = -step;
    at += step;
    const auto ms = inbox.typeUntilShown(step > 0 ? 'j' : 'k', at);
    if (!ms) ++unseen;
    times.push_back(ms.value_or(orvane::bench::InboxWindow::kShownWithinMs));
    st.SetIterationTime(times.back() / 1000);
  }
  Presses& out = measured[cards];
  for (double t : times) out.meanMs += t / static_cast<double>(times.size());
  out.worstMs = *std::max_element(times.begin(), times.end());
  out.unseen = unseen;
  st.counters["worst_ms"] = out.worstMs;
  if (inbox.controller->rows().indexOf(inbox.controller->selectedText().toStdString()) != at)
    st.SkipWithError("the selection did not follow the keys");
}
BENCHMARK(BM_InboxKeyPress)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(400)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (const auto gated = orvane::bench::needsDisplay(argv[0])) return *gated;
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!measured.contains(20) || !measured.contains(200)) return 1;
  bool met = true;
  for (const auto& [cards, presses] : measured) {
    const bool inside = presses.meanMs <= kMostMs && presses.unseen == 0;
    met = met && inside;
    std::printf(
        "%3d cards: a press shows in %.1f ms on average, %.1f ms at worst, %d never shown (goal: at most "
        "%.0f ms): %s\n",
        cards, presses.meanMs, presses.worstMs, presses.unseen, kMostMs, inside ? "met" : "not met");
  }
  const double ratio = measured[200].meanMs / measured[20].meanMs;
  met = met && ratio <= kMostRatio;
  std::printf("a press with 200 cards takes %.2fx one with 20 (goal: at most %.1fx): %s\n", ratio, kMostRatio,
              ratio <= kMostRatio ? "met" : "not met");
  return met ? 0 : 1;
}
