// The inbox's own pauses on the window's thread, with 200 cards: the
// longest event the thread handles (a key, a timer, a frame, a queued call),
// by how long it holds the thread, which is how long a frame due meanwhile
// waits: its time on the clock, less the time the thread was ready to run
// while another process had the processor (the kernel's schedstat), so that
// a wait for a lock (the heap's, while it is trimmed) counts and a busy
// machine does not. Measured in two places:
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
// it fell into the trim, taken where there is most to trim: just after the
// keys stop and just after a close, each before the inbox's own trim.
// Needs an X server and a window manager:
//   bash testing/gui_session.sh build/bench/app_inbox_pause_bench
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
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

// The ms this thread has waited for a processor while ready to run, from
// the kernel's schedstat (its second field, in ns); none where the kernel
// keeps no such count.
class RunQueueWait {
 public:
  RunQueueWait() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~RunQueueWait() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunQueueWait(const RunQueueWait&) = delete;
  RunQueueWait& operator=(const RunQueueWait&) = delete;
  std::optional<double> ms() const {
    char text[128];
    const ssize_t n = fd_ < 0 ? -1 : ::pread(fd_, text, sizeof(text) - 1, 0);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    unsigned long long running = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return std::nullopt;
    return static_cast<double>(waiting) / 1e6;
  }

 private:
  int fd_;
};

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
    const std::optional<double> queuedBefore = runQueue_.ms();
    QElapsedTimer clock;
    clock.start();
    const double start = threadCpuMs();
    const bool handled = QGuiApplication::notify(receiver, event);
    const double cpuMs = threadCpuMs() - start;
    const double wallMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const std::optional<double> queuedAfter = runQueue_.ms();
    const double queuedMs = queuedBefore && queuedAfter ? *queuedAfter - *queuedBefore : 0;
    --depth_;
    const double held = std::max(cpuMs, wallMs - queuedMs);
    Longest& longest = frame ? longestFrame : longestOther;
    if (held > longest.ms) longest = {held, cpuMs, wallMs, what};
    return handled;
  }
  struct Longest {
    double ms = 0;      // how long it held the thread: on the clock, less the waits for a processor
    double cpuMs = 0;   // the thread's processor time
    double wallMs = 0;  // on the clock: waits for the processor too
    QByteArray what;
  };
  // Whether the waits for a processor are known; without them an event's
  // hold is its time on the clock.
  bool knowsRunQueue() const { return runQueue_.ms().has_value(); }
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
  RunQueueWait runQueue_;  // opened on the window's thread, the one it reads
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

  if (!app.knowsRunQueue()) std::printf("no schedstat here: an event's hold is its time on the clock\n");
  // Keys typed on the X server until the list has stopped scrolling.
  auto typeRound = [&] {
    if (!inbox.typeOnXServer('j', kPresses, kKeyGapMs)) return false;
    QDeadlineTimer deadline(2000);
    while (scrolling(inbox) && !deadline.hasExpired()) run(10);
    return true;
  };
  double idleLongest = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!typeRound()) {
      std::fprintf(stderr, "xdotool failed\n");
      return 2;
    }
    app.restart();
    run(kWatchMs);
    std::printf(
        "after %d j presses, once the list stopped: longest event %.2f ms (%.2f on the clock, %.2f on the "
        "processor; %s)\n",
        kPresses, app.longestOther.ms, app.longestOther.wallMs, app.longestOther.cpuMs,
        app.longestOther.what.constData());
    idleLongest = std::max(idleLongest, app.longestOther.ms);
  }

  app.restart();
  inbox.window->close();
  run(kWatchMs);
  const double closeLongest = std::max(app.longestOther.ms, app.longestFrame.ms);
  std::printf(
      "at the close: longest event %.2f ms (%.2f on the clock, %.2f on the processor; %s), longest frame "
      "%.2f ms (%.2f on the clock)\n",
      app.longestOther.ms, app.longestOther.wallMs, app.longestOther.cpuMs, app.longestOther.what.constData(),
      app.longestFrame.ms, app.longestFrame.wallMs);

  // The trim's own time where it has most to do, before the inbox's own
  // trim comes (a second after the list settles, half a second after a
  // close): once the keys stop, with the cards made and dropped on the way
  // freed; and once the window has closed, with all its cards freed and
  // the script engine collected.
  if (!inbox.show() || !typeRound()) {
    std::fprintf(stderr, "the inbox did not show again, or xdotool failed\n");
    return 2;
  }
  const double afterKeysTrim = trimMs();
  run(kWatchMs);
  if (!typeRound()) {
    std::fprintf(stderr, "xdotool failed\n");
    return 2;
  }
  inbox.window->close();
  orvane::bench::InboxWindow::settle(200);
  const double afterCloseTrim = trimMs();
  std::printf("one trim of the heap on a thread of its own: %.2f ms once the keys stop, %.2f ms after a close\n",
              afterKeysTrim, afterCloseTrim);

  const bool idleMet = idleLongest <= kIdleGoalMs;
  const bool closeMet = closeLongest <= kCloseGoalMs;
  std::printf("after the keys stop, no event over %.0f ms: %s (%.2f ms)\n", kIdleGoalMs, idleMet ? "met" : "NOT met",
              idleLongest);
  std::printf("a close pauses the thread under %.0f ms: %s (%.2f ms)\n", kCloseGoalMs, closeMet ? "met" : "NOT met",
              closeLongest);
  return idleMet && closeMet ? 0 : 1;
}
