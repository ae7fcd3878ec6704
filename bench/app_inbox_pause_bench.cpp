// The inbox's own pauses on the window's thread, with 200 cards: the
// longest event the thread handles (a key, a timer, a frame, a queued call),
// by the thread's processor time, so that another process taking the
// processor is not counted. Measured in two places:
//  - after the keys stop: five times, forty j presses typed on the X server
//    faster than the window draws, then 1.5 s from the moment the list has
//    stopped scrolling, which covers what the inbox does after a pause in
//    the keys (at 0.5 s) and what that starts in turn;
//  - at a close: 1.5 s from the window's close, its hiding included.
// Goals: after the keys stop nothing of the inbox's own runs on the thread
// (no event over 1 ms: the list has nothing left to draw); a close pauses
// it for less than a frame (16 ms). Exits 1 when a goal is missed. Also
// prints how long one trim of the heap takes on a thread of its own, which
// is what an allocation of the window's thread would wait for at most if
// it fell into the trim. Needs an X server and a window manager:
//   bash testing/gui_session.sh build/bench/app_inbox_pause_bench
#include <malloc.h>
#include <time.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/inbox_window.h"

namespace {

constexpr int kCards = 200;
constexpr int kRounds = 5;
constexpr int kPresses = 40;
constexpr int kKeyGapMs = 10;
constexpr int kWatchMs = 1500;
constexpr double kIdleGoalMs = 1;
constexpr double kCloseGoalMs = 16;

double threadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Times every event its own thread handles, outermost only (an event sent
// while handling another is part of that one); a window's frames (its update
// timer and update requests) apart from the rest.
class TimedApplication final : public QGuiApplication {
 public:
  using QGuiApplication::QGuiApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0 || QThread::currentThread() != thread()) return QGuiApplication::notify(receiver, event);
    const bool frame =
        receiver->isWindowType() && (event->type() == QEvent::Timer || event->type() == QEvent::UpdateRequest);
    const QByteArray what = frame ? QByteArray("a frame") : describe(receiver, event);
    ++depth_;
    QElapsedTimer clock;
    clock.start();
    const double start = threadCpuMs();
    const bool handled = QGuiApplication::notify(receiver, event);
    const double took = threadCpuMs() - start;
    const double wallMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    --depth_;
    Longest& longest = frame ? longestFrame : longestOther;
    if (took > longest.ms) longest = {took, wallMs, what};
    return handled;
  }
  struct Longest {
    double ms = 0;      // the thread's processor time
    double wallMs = 0;  // on the clock: waits for locks and for the processor too
    QByteArray what;
  };
  // From now on.
  void restart() { longestFrame = longestOther = {}; }
  Longest longestFrame;
  Longest longestOther;

 private:
  static QByteArray describe(QObject* receiver, QEvent* event) {
    return QByteArray(receiver->metaObject()->className()) + " " + receiver->objectName().toUtf8() + ", event " +
           QByteArray::number(static_cast<int>(event->type()));
  }
  int depth_ = 0;
};

// The thread waits for events as the app's event loop does (no polling of
// its own, which would look like work).
void run(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool scrolling(const orvane::bench::InboxWindow& inbox) {
  const auto* list = inbox.window->findChild<QQuickItem*>(QStringLiteral("cards"));
  return list && list->property("scrollRow").toInt() >= 0;
}

double trimMs() {
  double ms = 0;
  std::thread([&] {
    const auto start = std::chrono::steady_clock::now();
    ::malloc_trim(0);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }).join();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto gated = orvane::bench::needsDisplay(argv[0])) return *gated;
  TimedApplication app(argc, argv);
  orvane::bench::InboxWindow inbox(kCards);
  if (!inbox.open()) return 2;
  run(500);

  double idleLongest = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!inbox.typeOnXServer('j', kPresses, kKeyGapMs)) {
      std::fprintf(stderr, "xdotool failed\n");
      return 2;
    }
    QDeadlineTimer deadline(2000);
    while (scrolling(inbox) && !deadline.hasExpired()) run(10);
    app.restart();
    run(kWatchMs);
    std::printf("after %d j presses, once the list stopped: longest event %.2f ms (%.2f on the clock; %s)\n", kPresses,
                app.longestOther.ms, app.longestOther.wallMs, app.longestOther.what.constData());
    idleLongest = std::max(idleLongest, app.longestOther.ms);
  }
  std::printf("one trim of the heap on a thread of its own: %.2f ms\n", trimMs());

  app.restart();
  inbox.window->close();
  run(kWatchMs);
  const double closeLongest = std::max(app.longestOther.ms, app.longestFrame.ms);
  std::printf("at the close: longest event %.2f ms (%.2f on the clock; %s), longest frame %.2f ms\n",
              app.longestOther.ms, app.longestOther.wallMs, app.longestOther.what.constData(), app.longestFrame.ms);

  const bool idleMet = idleLongest <= kIdleGoalMs;
  const bool closeMet = closeLongest <= kCloseGoalMs;
  std::printf("after the keys stop, no event over %.0f ms: %s (%.2f ms)\n", kIdleGoalMs, idleMet ? "met" : "NOT met",
              idleLongest);
  std::printf("a close pauses the thread under %.0f ms: %s (%.2f ms)\n", kCloseGoalMs, closeMet ? "met" : "NOT met",
              closeLongest);
  return idleMet && closeMet ? 0 : 1;
}
