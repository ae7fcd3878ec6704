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
#include <sys/stat.h>

#include "KelvoCore/event.h"
#include "KelvoCore/json.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/process_tree.h"
#include "testing/records.h"

namespace {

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

void pause(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
}

bool waitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    pause(50);
  }
  return true;
}

Candidate candidate(int i) { return testing::mixedCandidate(static_cast<size_t>(i)); }

std::string prose(int i, size_t bytes) {
  static const char* const kWords[] = {"updated", "src/app/main.ts", "tests", "the", "parser", "now", "handles",
                                       "empty", "lines;", "ran", "npm test", "42", "passed.", "cache", "cold,"};
  std::string out;
  for (size_t k = static_cast<size_t>(i); out.size() < bytes; k = k * 7 + 3) out += std::string(kWords[k % 15]) + ' ';
  return out;
}

// 200 agents of 12 finished turns, every one unread, a tenth of them asking
// a question after their last turn: the inbox holds a card for each.
void writeFleet(const std::filesystem::path& journal) {
  std::ofstream out(journal, std::ios::binary);
  int64_t seq = 0;
  double at = 1.76e9;
  auto write = [&](Event e) {
    at += 1.5;
    out << json::encode(Envelope{++seq, at, std::move(e)}) << '\n';
  };
  for (int i = 0; i < kAgents; ++i) {
    const AgentID agent("agent-" + std::to_string(i));
    write(EventAgentCreated{Agent(agent, "Fix the flaky parser test number " + std::to_string(i), candidate(i),
                                  "/home/me/src/project-" + std::to_string(i % 40), OriginKelvo{}, at)});
    for (int t = 0; t < kTurns; ++t) {
      const TurnID turn("turn-" + std::to_string(i) + "-" + std::to_string(t));
      RouteDecision decision = testing::sampleDecision();
      decision.candidate = candidate(i);
      write(EventTurnRouted{agent, turn, prose(i + t, 200), decision});
      write(EventTurnStarted{agent, turn});
      if (t == 0) write(EventSessionBound{agent, "5f0c9a2e-" + std::to_string(i)});
      TurnOutcome outcome = testing::sampleOutcome();
      outcome.summary = UntrustedText(prose(i * kTurns + t, 1500));
      outcome.model = candidate(i).model;
      write(EventTurnEnded{agent, turn, outcome});
    }
    if (i < kAsking) {
      const QuestionID question("q-" + std::to_string(i));
      write(EventQuestionOpened{Question(question, agent, std::nullopt, QuestionKindAgentAsked{},
                                         UntrustedText("Should the retry also cover the upload path?"),
                                         {ChoiceReply{}, ChoiceMarkDone{}}, true, at)});
    }
  }
  out.close();
  ::chmod(journal.c_str(), 0600);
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
  if (fleet) writeFleet(paths.journal());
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
