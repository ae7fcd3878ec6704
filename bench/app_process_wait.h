#pragma once
// Waiting in a benchmark that drives the app as another process: the
// benchmark's own event loop runs meanwhile (its bus replies, its child's
// signals), in short slices.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace orvane::bench {

inline void pause(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// Whether `done` came true within `ms`, asked every 20 ms.
inline bool waitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    pause(20);
  }
  return true;
}

}  // namespace orvane::bench
