// The built Orvane's resident memory over a long seeded random walk, as a
// person uses the app for a day: the ask panel toggled (some text typed in
// it), the inbox shown and read with j and k, the settings opened (from the
// tray's menu or Ctrl+,) and their tabs changed, About opened from the
// tray, the tray's menu opened and left, windows closed with Escape. All of
// it reaches the app as it would from a person: through the X server
// (xdotool) and the app's own session-bus entry points, which `Orvane
// --toggle-ask` and a second start use. The app runs on its own data root
// (KELVO_HOME), so it starts its own kelvod, over a fleet of 6 agents with
// a question open on 2: cleared cards empty the inbox now and then (its
// night still shows), and asks sent to a stand-in tool fill it again.
//
// Resident memory (VmRSS) is printed every `--every N` actions, each after
// a pause with every window closed, once the app has handed back what it
// freed. Goals: the walk ends within 8 MB of where its first 1,000 actions
// left it, and within 8 MB of the first print (250 actions, by which every
// window has opened a few times: a window, library or font made once
// stays; nothing grows with the count of opens). On this machine glibc's
// arenas filled with freed stills within 500 actions, so the first goal
// alone would not have seen them. Exits 1 when missed, so the gui test
// app_memory_walk holds it.
//
// Options (or the environment variables in brackets): --seed N
// [ORVANE_WALK_SEED] (default 1), --actions N [ORVANE_WALK_ACTIONS]
// (default 1,500: about seven minutes), --every N (default 250), --only KIND
// to repeat one action (ask, inbox, settings, tab, about, menu) for
// measuring one window alone. Needs an X server, a window manager, a tray
// host and a session bus (without a display it says so and exits 77, a
// skip; 1 in CI):
//   bash testing/gui_session.sh build/bench/app_memory_walk_bench [--seed 7 --actions 5000]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "KelvoCore/paths.h"
#include "Orvane/shell/single_instance.h"
#include "bench/app_process_wait.h"
#include "bench/fleet_journal.h"
#include "testing/component.h"

namespace {

using orvane::bench::pause;
using orvane::bench::waitFor;

constexpr int kAgents = 6;
constexpr int kTurns = 4;
constexpr int kAsking = 2;
constexpr double kGoalMB = 8;
constexpr int kMark = 1000;  // the point the end is measured against
constexpr int kStartSettleMs = 5000;
// The app hands back what a closed window freed within about a second.
constexpr int kHandBackMs = 2500;
// Between two actions: the app draws what the last one showed.
constexpr int kActionGapMs = 20;

enum class Kind { ask, inbox, settings, tab, about, menu, escape, keys, send, clear };

const char* const kNames[] = {"ask", "inbox", "settings", "tab", "about", "menu", "escape", "keys", "send", "clear"};

std::optional<Kind> kindNamed(const std::string& name) {
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (name == kNames[i]) return static_cast<Kind>(i);
  return std::nullopt;
}

struct Memory {
  double rssMB = 0;
  double heapMB = 0;    // the heap and anonymous maps: what malloc and Qt's allocations hold
  double scriptMB = 0;  // the QML engine's garbage-collected heap
};

// From /proc's smaps: each map's resident size, by what it maps.
Memory memoryOf(qint64 pid) {
  Memory m;
  QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
  if (!smaps.open(QIODevice::ReadOnly)) return m;
  enum class Map { other, heap, script } map = Map::other;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 5 && fields[0].contains('-') && !line.endsWith(':')) {
      const QByteArray name = fields.size() > 5 ? fields[5] : QByteArray();
      map = name.startsWith("/memfd:JSGCHeap")   ? Map::script
            : name.isEmpty() || name == "[heap]" ? Map::heap
                                                 : Map::other;
    } else if (fields.value(0) == "Rss:") {
      const double mb = fields.value(1).toDouble() / 1024;
      m.rssMB += mb;
      if (map == Map::heap) m.heapMB += mb;
      if (map == Map::script) m.scriptMB += mb;
    }
  }
  return m;
}

QString xdotool(const QStringList& args) {
  QProcess p;
  p.start("xdotool", args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString focusedTitle() { return xdotool({"getwindowfocus", "getwindowname"}); }

bool appHasKeys() {
  const QString title = focusedTitle();
  return title == "Ask" || title == "Inbox" || title == "Settings" || title == "About Orvane";
}

struct Options {
  unsigned seed = 1;
  int actions = 1500;
  int every = 250;
  int agents = kAgents;
  std::optional<Kind> only;
};

std::optional<int> intOption(int argc, char** argv, const char* name, const char* env) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  if (qEnvironmentVariableIsSet(env)) return qEnvironmentVariableIntValue(env);
  return std::nullopt;
}

std::optional<Options> readOptions(int argc, char** argv) {
  Options o;
  if (auto seed = intOption(argc, argv, "--seed", "ORVANE_WALK_SEED")) o.seed = static_cast<unsigned>(*seed);
  if (auto actions = intOption(argc, argv, "--actions", "ORVANE_WALK_ACTIONS")) o.actions = std::max(1, *actions);
  if (auto every = intOption(argc, argv, "--every", "ORVANE_WALK_EVERY")) o.every = std::max(1, *every);
  if (auto agents = intOption(argc, argv, "--agents", "ORVANE_WALK_AGENTS")) o.agents = std::max(0, *agents);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--only") == 0) {
      o.only = kindNamed(argv[i + 1]);
      if (!o.only) {
        std::fprintf(stderr, "--only takes the name of an action: ask, inbox, settings, tab, about, menu, ...\n");
        return std::nullopt;
      }
    }
  return o;
}

// Where tools install themselves, which the daemon searches: a `claude`
// signed in on a plan that, asked to work, plays a recorded finished turn
// under a session of its own.
bool writeStandInClaude(const QString& bin) {
  QDir().mkpath(bin);
  QFile file(bin + "/claude");
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(
      QStringLiteral("#!/bin/sh\n"
                     "case \"$1\" in\n"
                     "  --version) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                     "  auth) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":\"max\"}';"
                     " exit 0;;\n"
                     "esac\n"
                     "cat >/dev/null\n"
                     "sed \"s/94944f8f-1d59-4649-bd0e-f693872a5959/$(cat /proc/sys/kernel/random/uuid)/g\" '%1'\n")
          .arg(QStringLiteral(KELVO_SOURCE_DIR "/testing/fixtures/claude-turn-hello.jsonl"))
          .toUtf8());
  file.close();
  return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

class Walk {
 public:
  Walk(QString busName, unsigned seed) : name_(std::move(busName)), random_(seed) {}

  // The tray's icon: trayer sits in the screen's top right corner and holds
  // the app's icon alone.
  void findTray() {
    const QStringList size = xdotool({"getdisplaygeometry"}).split(' ');
    trayX_ = size.value(0).toInt() - 16;
  }

  void act(Kind kind) {
    ++counts_[kind];
    switch (kind) {
      case Kind::ask:
        call("ToggleAsk");
        pause(80);
        if (focusedTitle() == "Ask" && chance(2)) type(words());
        break;
      case Kind::inbox:
        call("ShowInbox");
        pause(80);
        if (focusedTitle() == "Inbox") keys(chance(2) ? "j" : "k", 1 + pick(8));
        break;
      case Kind::settings:
        if (chance(2) && appHasKeys())
          key("ctrl+comma");
        else
          fromTray(3);
        break;
      case Kind::tab:
        if (focusedTitle() != "Settings") fromTray(3), pause(300);
        if (focusedTitle() == "Settings") keys(chance(2) ? "Right" : "Left", 1 + pick(2)), key("space");
        break;
      case Kind::about: fromTray(2); break;
      case Kind::menu:
        openTrayMenu();
        key("Escape");
        break;
      case Kind::escape: key("Escape"); break;
      case Kind::keys: keys(chance(2) ? "j" : "k", 1 + pick(4)); break;
      case Kind::send:
        // An instruction sent from the panel: the stand-in tool plays a
        // finished turn, and a card arrives.
        if (focusedTitle() != "Ask") call("ToggleAsk"), pause(300);
        // The panel routes the text a moment after the typing stops.
        if (focusedTitle() == "Ask") type(words()), pause(800), key("Return"), pause(300);
        break;
      case Kind::clear:
        // A card cleared (e) leaves the inbox; now and then taken back.
        if (focusedTitle() != "Inbox") call("ShowInbox"), pause(300);
        if (focusedTitle() == "Inbox") {
          key("e");
          if (chance(4)) key("ctrl+z");
        }
        break;
    }
    pause(kActionGapMs);
  }

  Kind randomKind() {
    // Opens come about as often as closes, so windows come and go.
    static constexpr std::pair<Kind, int> weights[] = {
        {Kind::ask, 22}, {Kind::inbox, 16},  {Kind::settings, 8}, {Kind::tab, 10}, {Kind::about, 5},
        {Kind::menu, 6}, {Kind::escape, 25}, {Kind::keys, 8},     {Kind::send, 4}, {Kind::clear, 4}};
    int total = 0;
    for (const auto& [kind, weight] : weights) total += weight;
    int at = pick(total);
    for (const auto& [kind, weight] : weights)
      if ((at -= weight) < 0) return kind;
    return Kind::escape;
  }

  // Every window closed: Escape to whatever has the keyboard, until nothing
  // of the app's has it.
  void closeAll() {
    for (int i = 0; i < 8; ++i) {
      if (!appHasKeys()) break;
      key("Escape");
      pause(150);
    }
  }

  const std::map<Kind, int>& counts() const { return counts_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int oneIn) { return pick(oneIn) == 0; }
  QString words() {
    static const char* const kWords[] = {"fix", "the", "parser", "tests", "in", "src", "and", "run", "them"};
    QString text;
    for (int n = 1 + pick(5); n > 0; --n) text += QString::fromLatin1(kWords[pick(9)]) + ' ';
    return text;
  }

  void call(const char* method) {
    QDBusMessage message = QDBusMessage::createMethodCall(name_, orvane::shell::kObjectPath, orvane::shell::kInterface,
                                                          QString::fromLatin1(method));
    QDBusConnection::sessionBus().call(message, QDBus::Block, 10000);
  }
  void key(const QString& name) { xdotool({"key", "--clearmodifiers", name}); }
  void keys(const QString& name, int count) {
    QStringList args{"key", "--delay", "15"};
    for (int i = 0; i < count; ++i) args << name;
    xdotool(args);
  }
  void type(const QString& text) { xdotool({"type", "--delay", "5", text}); }
  void openTrayMenu() {
    xdotool({"mousemove", QString::number(trayX_), "16", "click", "1"});
    pause(100);
  }
  // The tray menu's entry `up` places from its end (Quit 1, About 2,
  // Settings 3: Check for Updates is disabled in this build).
  void fromTray(int up) {
    openTrayMenu();
    keys("Up", up);
    key("Return");
    pause(120);
  }

  QString name_;
  std::mt19937 random_;
  int trayX_ = 0;
  std::map<Kind, int> counts_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    const bool ci = kelvo::testing::inCI();
    std::printf("%scomponent X display is missing%s: DISPLAY is not set; run it as bash testing/gui_session.sh %s\n",
                ci ? "" : "SKIPPED: ", ci ? " in CI" : "", argv[0]);
    return ci ? 1 : 77;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || QProcess::execute("xdotool", {"version"}) != 0) {
    std::fprintf(stderr, "needs a session bus and xdotool: bash testing/gui_session.sh %s\n", argv[0]);
    return 2;
  }
  const std::optional<Options> options = readOptions(argc, argv);
  if (!options) return 2;

  QTemporaryDir dir;
  const QString root = dir.filePath("root"), config = dir.filePath("config");
  const kelvo::Paths paths{root.toStdString(), dir.filePath("home").toStdString()};
  paths.prepare();
  kelvo::bench::writeFleetJournal(paths.journal(), options->agents, kTurns, std::min(kAsking, options->agents));
  const QString home = dir.filePath("home"), workspace = home + "/src/orchard";
  QDir().mkpath(config + "/Orvane");
  QDir().mkpath(workspace);
  QFile conf(config + "/Orvane/Orvane.conf");
  if (!conf.open(QIODevice::WriteOnly)) return 2;
  conf.write(("[General]\nonboarded=true\nworkspace=" + workspace + "\n").toUtf8());
  conf.close();
  if (!writeStandInClaude(home + "/.local/bin")) return 2;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELVO_HOME", root);
  env.insert("XDG_CONFIG_HOME", config);
  env.insert("HOME", home);
  env.insert("SHELL", "/bin/sh");
  env.insert("PATH", "/usr/local/bin:/usr/bin:/bin");
  QProcess orvane;
  orvane.setProcessEnvironment(env);
  orvane.setStandardErrorFile(dir.filePath("app.log"));
  // ORVANE_WALK_APP: another executable (a wrapper that runs the app under
  // a heap profiler; the memory printed is then the wrapper's).
  const QString executable = qEnvironmentVariableIsSet("ORVANE_WALK_APP") ? qEnvironmentVariable("ORVANE_WALK_APP")
                                                                          : QStringLiteral(ORVANE_EXECUTABLE);
  const QString name = orvane::shell::busName(root);
  if (!orvane::bench::startServing(orvane, executable, name)) {
    std::fprintf(stderr, "could not start %s\n", qPrintable(executable));
    return 2;
  }
  pause(kStartSettleMs);
  const qint64 pid = orvane.processId();

  Walk walk(name, options->seed);
  walk.findTray();
  std::printf(
      "scene graph: %s; seed %u, %d actions%s%s\n",
      qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ? "Qt's default" : qgetenv("QT_QUICK_BACKEND").constData(),
      options->seed, options->actions, options->only ? ", only " : "",
      options->only ? kNames[static_cast<int>(*options->only)] : "");
  std::printf("%8s %9s %9s %9s %9s\n", "actions", "RSS MB", "heap MB", "script MB", "seconds");
  QElapsedTimer clock;
  clock.start();
  auto measure = [&](int done) {
    walk.closeAll();
    pause(kHandBackMs);
    const Memory m = memoryOf(pid);
    std::printf("%8d %9.1f %9.1f %9.1f %9.1f\n", done, m.rssMB, m.heapMB, m.scriptMB, clock.elapsed() / 1000.0);
    std::fflush(stdout);
    return m.rssMB;
  };
  const double start = measure(0);
  std::optional<double> first, mark;
  double last = start;
  // ORVANE_WALK_TRACE=1: each action and what has the keyboard after it.
  const bool trace = qEnvironmentVariableIntValue("ORVANE_WALK_TRACE") != 0;
  for (int done = 1; done <= options->actions; ++done) {
    const Kind kind = options->only ? *options->only : walk.randomKind();
    walk.act(kind);
    if (trace) std::printf("  %d %s: %s\n", done, kNames[static_cast<int>(kind)], qPrintable(focusedTitle()));
    if (orvane.state() != QProcess::Running) {
      std::printf("the app ended after %d actions\n", done);
      return 1;
    }
    if (done % options->every == 0 || done == options->actions || done == kMark) {
      last = measure(done);
      if (!first) first = last;
      if (done == kMark) mark = last;
    }
  }
  std::printf("actions:");
  for (const auto& [kind, count] : walk.counts()) std::printf(" %s %d", kNames[static_cast<int>(kind)], count);
  std::printf("\n");
  const auto goal = [&](const char* since, double from) {
    const bool met = last - from <= kGoalMB;
    std::printf("ends within %.0f MB of %s: %s (%+.1f MB)\n", kGoalMB, since, met ? "met" : "NOT met", last - from);
    return met;
  };
  std::printf("%+.1f MB since the start\n", last - start);
  const bool fromMark = !mark || goal("the 1,000-action mark", *mark);
  const bool met = goal("the first print", first.value_or(start)) && fromMark;
  orvane.terminate();
  if (!orvane.waitForFinished(10000)) orvane.kill();
  if (trace) {
    QFile log(dir.filePath("app.log"));
    if (log.open(QIODevice::ReadOnly)) std::printf("the app's log:\n%s", log.readAll().right(6000).constData());
  }
  return met ? 0 : 1;
}
