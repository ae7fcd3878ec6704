// The app's resident memory while a person reads through a long inbox: the
// inbox window of 200 cards, gone through card by card with the keyboard ten
// times (j down to the last card, then k back up to the first, and so on),
// typed on the X server faster than the window draws. RSS is printed before the window opens, after each pass and
// after the window is closed (hidden and kept, as the app keeps it). Goals:
// the last nine passes add at most 10 MB together, and closing the window
// returns to within 20 MB of before it opened. Exits 1 when a goal is not
// met; the gui test app_inbox_scroll_memory runs it so. Needs an X server
// and a window manager:
//   bash testing/gui_session.sh build/bench/app_inbox_scroll_bench
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <vector>

#include "bench/inbox_window.h"

namespace {

constexpr int kCards = 200;
constexpr int kPasses = 10;
constexpr double kPassesGoalMB = 10;
constexpr double kClosedGoalMB = 20;
// Faster than the window draws: the keys wait in the X server's queue and
// reach the window several between two frames, as from a person's quick
// fingers or a held key.
constexpr int kKeyGapMs = 10;

double rssMB() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "needs an X server: bash testing/gui_session.sh %s\n", argv[0]);
    return 2;
  }
  orvane::bench::InboxWindow inbox(kCards);
  if (inbox.controller->rows().count() != kCards) {
    std::fprintf(stderr, "the inbox holds %d cards, not %d\n", inbox.controller->rows().count(), kCards);
    return 2;
  }
  // The running app has drawn Qt Quick windows with text before the inbox
  // opens: its libraries and fonts are loaded.
  if (!inbox.warmUp()) return 2;
  inbox.settle(300);
  const double before = rssMB();
  if (!inbox.open()) return 2;
  inbox.settle(300);
  const double opened = rssMB();
  std::printf("scene graph: %s\n", qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")
                                       ? "Qt's default"
                                       : qgetenv("QT_QUICK_BACKEND").constData());
  std::printf("%-36s %8.1f MB\n", "before the inbox opens", before);
  std::printf("%-36s %8.1f MB\n", "inbox open, first card selected", opened);

  QElapsedTimer clock;
  clock.start();
  std::vector<double> after;
  for (int pass = 0; pass < kPasses; ++pass) {
    const char key = pass % 2 == 0 ? 'j' : 'k';
    if (!inbox.typeOnXServer(key, kCards + 5, kKeyGapMs)) {
      std::fprintf(stderr, "xdotool failed\n");
      return 2;
    }
    // A pause, as a person's at the end of the list.
    inbox.settle(800);
    after.push_back(rssMB());
    const QString expected = inbox.controller->selectedText();
    std::printf("after pass %2d (%c to %-14s) %8.1f MB\n", pass + 1, key, qPrintable(expected + ")"), after.back());
  }
  inbox.window->close();
  inbox.settle(1000);
  const double closed = rssMB();
  std::printf("%-36s %8.1f MB\n", "inbox closed", closed);
  std::printf("(%d key presses in %.1f s)\n", kPasses * (kCards - 1), clock.elapsed() / 1000.0);

  const double lastNine = after.back() - after.front();
  const bool passesMet = lastNine <= kPassesGoalMB;
  const bool closedMet = closed - before <= kClosedGoalMB;
  std::printf("passes 2-%d add at most %.0f MB: %s (%+.1f MB)\n", kPasses, kPassesGoalMB, passesMet ? "met" : "NOT met",
              lastNine);
  std::printf("closed within %.0f MB of before opening: %s (%+.1f MB)\n", kClosedGoalMB, closedMet ? "met" : "NOT met",
              closed - before);
  return passesMet && closedMet ? 0 : 1;
}
