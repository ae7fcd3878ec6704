// The app's resident memory once it has settled: idle after start with an
// empty fleet, then with 200 agents of 12 turns each in its mirror, before
// and after the inbox is shown. Beside them, in the same run, a bare Qt Quick
// window of the panel's size: the floor any Qt Quick app pays. Goal: at most
// 60 MB idle. A timed command, not a test; it needs an X server and a window
// manager:
//   bash testing/gui_session.sh build/bench/app_memory_bench [path/to/Orvane]
// Each app run gets its own data root (KELVO_HOME), so the app starts its own
// child daemon; the daemon's memory is shown too but is not the app's.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickView>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "KelvoCore/event.h"
#include "KelvoCore/json.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/process_tree.h"
#include "bench/app_process_wait.h"
#include "bench/fleet_journal.h"

namespace {

using orvane::bench::pause;
using orvane::bench::waitFor;

using namespace kelvo;

constexpr int kAgents = 200;
constexpr int kTurns = 12;
constexpr int kAsking = 20;       // agents left with a question open
constexpr int kSettleMs = 5000;   // start-up work (detection, week scan) done

struct Memory {
  double rssMB = 0;
  double pssMB = 0;
  double peakMB = 0;
};

std::optional<double> kilobytesField(const QString& file, const QByteArray& name) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(name)) return line.mid(name.size()).trimmed().split(' ').value(0).toDouble();
  return std::nullopt;
}

Memory memoryOf(qint64 pid) {
  const QString proc = QStringLiteral("/proc/%1/").arg(pid);
  return Memory{kilobytesField(proc + "status", "VmRSS:").value_or(0) / 1024,
                kilobytesField(proc + "smaps_rollup", "Pss:").value_or(0) / 1024,
                kilobytesField(proc + "status", "VmHWM:").value_or(0) / 1024};
}

// The kelvod the app started: its child of that name.
std::optional<qint64> daemonOf(qint64 app) {
  for (int32_t child : ProcessTree::children(static_cast<int32_t>(app)))
    if (ProcessTree::command(child) == "kelvod") return child;
  return std::nullopt;
}

struct AppRun {
  Memory app;
  Memory daemon;
  std::optional<Memory> inbox;
  bool ok = false;
};

AppRun measureApp(const QString& orvane, bool fleet) {
  AppRun run;
  QTemporaryDir dir;
  const QString root = dir.filePath("root");
  const QString config = dir.filePath("config");
  const Paths paths{root.toStdString(), dir.filePath("home").toStdString()};
  paths.prepare();
  if (fleet) bench::writeFleetJournal(paths.journal(), kAgents, kTurns, kAsking);
  QDir().mkpath(config + "/Orvane");
  QFile conf(config + "/Orvane/Orvane.conf");
  if (!conf.open(QIODevice::WriteOnly)) return run;
  conf.write("[General]\nonboarded=true\n");
  conf.close();

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELVO_HOME", root);
  env.insert("XDG_CONFIG_HOME", config);
  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  app.start(orvane, {});
  if (!app.waitForStarted(5000)) {
    std::fprintf(stderr, "could not start %s\n", qPrintable(orvane));
    return run;
  }
  const qint64 pid = app.processId();
  const bool up = waitFor([&] { return QFile::exists(QString::fromStdString(paths.socket().string())) && daemonOf(pid); },
                          30000);
  if (!up) std::fprintf(stderr, "the app's daemon did not come up\n");
  pause(kSettleMs);
  run.app = memoryOf(pid);
  if (auto daemon = daemonOf(pid)) run.daemon = memoryOf(*daemon);

  if (fleet) {
    // A second start hands its request to the running app: show the inbox.
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(orvane, {});
    second.waitForFinished(10000);
    pause(kSettleMs);
    run.inbox = memoryOf(pid);
  }
  run.ok = up;
  app.terminate();
  if (!app.waitForFinished(10000)) app.kill();
  return run;
}

Memory measureBare(const QString& self) {
  // The window's process is ended by a signal, so this process owns its files.
  QTemporaryDir dir;
  QFile qml(dir.filePath("Bare.qml"));
  if (!qml.open(QIODevice::WriteOnly)) return {};
  qml.write("import QtQuick\nRectangle { color: \"white\"; Text { anchors.centerIn: parent; text: \"Ask\" } }\n");
  qml.close();
  QProcess bare;
  bare.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  bare.start(self, {"--bare-window", qml.fileName()});
  bare.waitForStarted(5000);
  pause(kSettleMs);
  const Memory m = memoryOf(bare.processId());
  bare.terminate();
  if (!bare.waitForFinished(5000)) bare.kill();
  return m;
}

// A Qt Quick window showing one line of text, so fonts are loaded as in any
// real view.
int bareWindow(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickView view;
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[2])));
  view.resize(660, 176);
  view.show();
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--bare-window") return bareWindow(argc, argv);
  QCoreApplication app(argc, argv);
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "needs an X server: bash testing/gui_session.sh %s\n", argv[0]);
    return 2;
  }
  const QString orvane = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ORVANE_EXECUTABLE);
  const Memory bare = measureBare(QCoreApplication::applicationFilePath());
  const AppRun empty = measureApp(orvane, false);
  const AppRun fleet = measureApp(orvane, true);

  // testing/gui_session.sh picks the software scene graph; without it Mesa's
  // software OpenGL costs every shown window about 90 MB more.
  const QByteArray backend = qgetenv("QT_QUICK_BACKEND");
  std::printf("scene graph: %s\n", backend.isEmpty() ? "Qt's default (OpenGL)" : backend.constData());
  std::printf("%-44s %9s %9s %9s\n", "resident memory, settled", "RSS MB", "PSS MB", "peak MB");
  auto row = [](const char* what, const Memory& m) {
    std::printf("%-44s %9.1f %9.1f %9.1f\n", what, m.rssMB, m.pssMB, m.peakMB);
  };
  row("bare Qt Quick window (660x176)", bare);
  row("Orvane idle, empty fleet", empty.app);
  row("  its kelvod", empty.daemon);
  row("Orvane, 200 agents x 12 turns in the mirror", fleet.app);
  if (fleet.inbox) row("  and the inbox shown", *fleet.inbox);
  row("  its kelvod", fleet.daemon);
  const bool met = empty.ok && empty.app.rssMB <= 60;
  std::printf("idle goal at most 60 MB RSS: %s (%.1f MB, %.2fx the bare window)\n", met ? "met" : "NOT met",
              empty.app.rssMB, bare.rssMB > 0 ? empty.app.rssMB / bare.rssMB : 0.0);
  return empty.ok && fleet.ok ? 0 : 1;
}
