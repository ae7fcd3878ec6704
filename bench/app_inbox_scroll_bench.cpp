// The app's resident memory while a person reads through a long inbox, and
// closes and opens it again: the inbox window of 200 cards (`--cards N` for
// another count), gone through card by card with the keyboard ten times (j
// down to the last card, then k back up to the first, and so on), typed on
// the X server faster than the window draws; then closed (hidden and kept,
// as the app keeps it) and opened ten times more, twenty cards read each
// time. RSS is printed before the window opens, after each pass and after
// each close, each once the inbox has handed back what it freed. Goals:
//  - each pass ends on the card its keys lead to (the last, then the first);
//  - the last nine passes add at most 10 MB together;
//  - closed, the app holds at most 30 MB more than before the inbox first
//    opened (the window, and the libraries and fonts its drawing loaded,
//    stay; its cards and what they held go back). Measured 24 to 27 MB
//    since the list's current item follows the selection (it makes each
//    card j or k passes at once, and the allocator keeps more of that
//    churn); 17 to 20 MB before; with the cards kept by a list that holds
//    its model and nothing trimmed, 28 to 34 then;
//  - the later closes are within 4 MB of the first.
// Exits 1 when a goal is missed; the gui test app_inbox_scroll_memory runs
// it so. Needs an X server and a window manager (without a display it says
// so and exits 77, a skip; 1 in CI):
//   bash testing/gui_session.sh build/bench/app_inbox_scroll_bench
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KelvoCore/heap_reserve.h"
#include "bench/inbox_window.h"

namespace {

constexpr int kDefaultCards = 200;
constexpr int kPasses = 10;
constexpr int kCycles = 10;
constexpr int kReadPerCycle = 20;
constexpr double kPassesGoalMB = 10;
constexpr double kClosedGoalMB = 30;
constexpr double kCyclesGoalMB = 4;
// Faster than the window draws: the keys wait in the X server's queue and
// reach the window several between two frames, as from a person's quick
// fingers or a held key.
constexpr int kKeyGapMs = 10;
// After the keys stop or the window closes, the inbox hands back what its
// cards freed within about a second.
constexpr int kHandedBackMs = 1500;

double rssMB() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
  return 0;
}

int cardsAsked(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--cards") == 0) return std::max(2, std::atoi(argv[i + 1]));
  return kDefaultCards;
}

bool printGoal(const char* goal, double goalMB, double measuredMB) {
  const bool met = measuredMB <= goalMB;
  std::printf("%s %.0f MB: %s (%+.1f MB)\n", goal, goalMB, met ? "met" : "NOT met", measuredMB);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::useAppHeap();  // as the app's own main does
  if (const auto gated = orvane::bench::needsDisplay(argv[0])) return *gated;
  QGuiApplication app(argc, argv);
  const int cards = cardsAsked(argc, argv);
  orvane::bench::InboxWindow inbox(cards);
  if (inbox.controller->rows().count() != cards) {
    std::fprintf(stderr, "the inbox holds %d cards, not %d\n", inbox.controller->rows().count(), cards);
    return 2;
  }
  const std::vector<std::string> ids = inbox.controller->rowIDs();
  // The running app has drawn Qt Quick windows with text before the inbox
  // opens: its libraries and fonts are loaded.
  if (!inbox.warmUp()) return 2;
  inbox.settle(300);
  const double before = rssMB();
  if (!inbox.open()) return 2;
  inbox.settle(300);
  const double opened = rssMB();
  std::printf(
      "scene graph: %s; %d cards\n",
      qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ? "Qt's default" : qgetenv("QT_QUICK_BACKEND").constData(),
      cards);
  std::printf("%-36s %8.1f MB\n", "before the inbox opens", before);
  std::printf("%-36s %8.1f MB\n", "inbox open, first card selected", opened);

  QElapsedTimer clock;
  clock.start();
  std::vector<double> after;
  bool everyPassArrived = true;
  for (int pass = 0; pass < kPasses; ++pass) {
    const bool down = pass % 2 == 0;
    if (!inbox.typeOnXServer(down ? 'j' : 'k', cards + 5, kKeyGapMs)) {
      std::fprintf(stderr, "xdotool failed\n");
      return 2;
    }
    // A pause, as a person's at the end of the list.
    inbox.settle(kHandedBackMs);
    after.push_back(rssMB());
    const std::string expected = down ? ids.back() : ids.front();
    const std::string selected = inbox.controller->selectedText().toStdString();
    std::printf("after pass %2d (%c to %-14s %8.1f MB\n", pass + 1, down ? 'j' : 'k', (selected + ")").c_str(),
                after.back());
    if (selected != expected) {
      std::printf("pass %d ended on %s, not on %s: keys were lost\n", pass + 1, selected.c_str(), expected.c_str());
      everyPassArrived = false;
    }
  }
  std::printf("(%d key presses in %.1f s)\n", kPasses * (cards + 5), clock.elapsed() / 1000.0);

  inbox.window->close();
  inbox.settle(kHandedBackMs);
  const double closed = rssMB();
  std::printf("%-36s %8.1f MB\n", "inbox closed", closed);
  double latestClose = closed;
  std::printf("%-36s", "closed after each later open");
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (!inbox.show()) {
      std::fprintf(stderr, "the inbox did not open again\n");
      return 2;
    }
    if (!inbox.typeOnXServer('j', kReadPerCycle, kKeyGapMs)) return 2;
    inbox.settle(300);
    inbox.window->close();
    inbox.settle(kHandedBackMs);
    latestClose = rssMB();
    std::printf(" %.1f", latestClose);
  }
  std::printf(" MB\n");

  const bool passesMet = printGoal("passes 2-10 add at most", kPassesGoalMB, after.back() - after.front());
  const bool closedMet = printGoal("closed, within", kClosedGoalMB, closed - before);
  const bool cyclesMet = printGoal("ten more opens and closes add at most", kCyclesGoalMB, latestClose - closed);
  std::printf("every pass ended on its last card: %s\n", everyPassArrived ? "met" : "NOT met");
  return passesMet && closedMet && cyclesMet && everyPassArrived ? 0 : 1;
}
