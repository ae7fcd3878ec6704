// The built Orvane's single-instance service under calls any program of the
// session may make, measured on a running app:
//  - 4,000 ToggleAsk calls sent at once: resident memory before and after
//    (goal: the burst leaves it within 30 MB of where it started);
//  - then one OpenURL call with a 70 MB argument: its answer and how long
//    it took, then a second start (`Orvane --toggle-ask`, which gives up
//    after 10 s) and a ShowInbox call: served or not, and how fast (goal:
//    both served).
// A timed command, not a test; it needs an X server, a window manager and a
// session bus:
//   bash testing/gui_session.sh build/bench/app_shell_calls_bench [path/to/Orvane]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "Orvane/shell/single_instance.h"
#include "bench/app_process_wait.h"

namespace {

using orvane::bench::pause;
using orvane::bench::waitFor;

constexpr int kToggles = 4000;
constexpr int kSettleMs = 5000;

double residentMB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
  return 0;
}

QDBusMessage shellCall(const QString& name, const QString& method, const QVariantList& arguments = {}) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(name, orvane::shell::kObjectPath, orvane::shell::kInterface, method);
  message.setArguments(arguments);
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (qEnvironmentVariableIsEmpty("DISPLAY") || !bus.isConnected()) {
    std::fprintf(stderr, "needs an X server and a session bus: bash testing/gui_session.sh %s\n", argv[0]);
    return 2;
  }
  const QString orvane = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ORVANE_EXECUTABLE);

  QTemporaryDir dir;
  const QString root = dir.filePath("root"), config = dir.filePath("config");
  QDir().mkpath(config + "/Orvane");
  QFile conf(config + "/Orvane/Orvane.conf");
  if (!conf.open(QIODevice::WriteOnly)) return 1;
  conf.write("[General]\nonboarded=true\n");
  conf.close();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELVO_HOME", root);
  env.insert("XDG_CONFIG_HOME", config);
  QProcess shell;
  shell.setProcessEnvironment(env);
  shell.setStandardErrorFile(dir.filePath("app.log"));
  const QString name = orvane::shell::busName(root);
  if (!orvane::bench::startServing(shell, orvane, name)) {
    std::fprintf(stderr, "could not start %s\n", qPrintable(orvane));
    return 1;
  }
  pause(kSettleMs);
  const qint64 pid = shell.processId();

  const double before = residentMB(pid);
  QElapsedTimer timer;
  timer.start();
  std::vector<std::unique_ptr<QDBusPendingCallWatcher>> toggles;
  for (int i = 0; i < kToggles; ++i)
    toggles.push_back(std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(shellCall(name, "ToggleAsk"), 120000)));
  int answered = 0;
  for (auto& call : toggles) {
    waitFor([&] { return call->isFinished(); }, 120000);
    answered += call->isFinished() && !call->isError();
  }
  const qint64 burstMs = timer.elapsed();
  pause(kSettleMs);
  const double after = residentMB(pid);
  std::printf("%d ToggleAsk calls at once: %d answered in %lld ms; resident memory %.1f MB before, %.1f MB after "
              "(+%.1f MB; goal at most +30 MB: %s)\n",
              kToggles, answered, static_cast<long long>(burstMs), before, after, after - before,
              after - before <= 30 ? "met" : "NOT met");

  timer.restart();
  QDBusPendingCallWatcher huge(bus.asyncCall(shellCall(name, "OpenURL", {QString(70'000'000, u'a')}), 120000));
  waitFor([&] { return huge.isFinished(); }, 125000);
  std::printf("OpenURL of 70 MB: %s after %lld ms\n",
              huge.isError() ? qPrintable(huge.error().name()) : "answered", static_cast<long long>(timer.elapsed()));

  timer.restart();
  QProcess second;
  second.setProcessEnvironment(env);
  second.setStandardErrorFile(QProcess::nullDevice());
  second.start(orvane, {"--toggle-ask"});
  second.waitForFinished(30000);
  const bool served = second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0;
  std::printf("then a second start (--toggle-ask): %s after %lld ms\n", served ? "served" : "NOT served",
              static_cast<long long>(timer.elapsed()));
  timer.restart();
  const QDBusMessage inbox = bus.call(shellCall(name, "ShowInbox"), QDBus::Block, 10000);
  const bool replied = inbox.type() == QDBusMessage::ReplyMessage;
  std::printf("and ShowInbox: %s after %lld ms\n", replied ? "answered" : qPrintable(inbox.errorName()),
              static_cast<long long>(timer.elapsed()));

  shell.terminate();
  if (!shell.waitForFinished(10000)) shell.kill();
  return answered == kToggles && served && replied ? 0 : 1;
}
