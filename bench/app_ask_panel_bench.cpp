// How long the ask panel takes from a toggle to a mapped window holding the
// keyboard, against a bare Qt Quick window of the same size shown the same
// way in the same run (the goal is at most 1.5 times the bare window). Each
// iteration also hides the window again, outside the timed part. Both
// windows then get the same short idle spell before the next show, as an
// application does between a person's hot keys (the panel uses it to make
// its next view); the first show also follows one, after start-up. Needs an
// X server and a window manager: run it inside testing/gui_session.sh, e.g.
//   bash testing/gui_session.sh build/bench/app_ask_panel_bench
#include <QApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QThread>

#include <benchmark/benchmark.h>

#include "Orvane/announcer.h"
#include "Orvane/app_model.h"
#include "Orvane/ask/ask_panel_controller.h"
#include "Orvane/ask/front_probe.h"
#include "Orvane/engine.h"
#include "Orvane/theme/theme.h"
#include "Orvane/user_defaults.h"

namespace {

class Silent final : public orvane::Announcer {
 public:
  void announce(const QString&) override {}
};

// Runs the event loop until `done` holds, for at most 5 s.
template <class F>
bool waitFor(F done) {
  QDeadlineTimer deadline(5000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// The event loop left to itself for a while, untimed, as between two hot
// keys a person presses.
void idle() {
  QElapsedTimer spell;
  spell.start();
  while (spell.elapsed() < 300) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

bool activeWithin(QWindow* window) {
  return waitFor([&] { return window->isExposed() && window->isActive(); });
}

void BM_AskPanelToggle(benchmark::State& state) {
  QTemporaryDir dir;
  orvane::Engine engine;
  orvane::QtClock clock;
  Silent announcer;
  orvane::UserDefaults defaults(dir.filePath("Orvane.conf"));
  orvane::AppModel::Services services;
  services.engine = &engine;
  services.clock = &clock;
  services.announcer = &announcer;
  services.defaults = &defaults;
  services.paths = kelvo::Paths{dir.filePath("root").toStdString(), dir.filePath("home").toStdString()};
  // Each show asks which folder is in front, as the app does: the X11
  // active window and its processes under /proc.
  services.frontProbe = [](const kelvo::Paths& p, double now) { return orvane::FrontProbe::begin(p, now); };
  orvane::AppModel model(std::move(services));
  orvane::Theme theme;  // the view draws with it, as in the app
  orvane::AskPanelController::Options options;
  options.theme = &theme;
  orvane::AskPanelController panel(model, clock, std::move(options));
  idle();

  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    panel.toggle();
    if (!activeWithin(panel.window())) state.SkipWithError("the panel never got the keyboard");
    state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    panel.toggle();
    waitFor([&] { return !panel.window()->isExposed(); });
    idle();
  }
}
BENCHMARK(BM_AskPanelToggle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_BareQuickWindow(benchmark::State& state) {
  QQuickView view;
  view.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  view.setColor(Qt::white);
  view.resize(660, 188);
  idle();
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    view.show();
    view.requestActivate();
    if (!activeWithin(&view)) state.SkipWithError("the bare window never got the keyboard");
    state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    view.hide();
    waitFor([&] { return !view.isExposed(); });
    idle();
  }
}
BENCHMARK(BM_BareQuickWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
