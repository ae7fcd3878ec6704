#pragma once
// Waiting in a benchmark that drives the app as another process: the
// benchmark's own event loop runs meanwhile (its bus replies, its child's
// signals), in short slices.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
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

// Starts the app and waits until it serves `busName` on the session bus,
// as a started app does once it is up; false when it never did.
inline bool startServing(QProcess& app, const QString& executable, const QString& busName) {
  app.start(executable, {});
  return app.waitForStarted(5000) &&
         waitFor([&] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value(); },
                 30000);
}

}  // namespace orvane::bench
