// The inbox window as the app makes it (InboxWindow.qml of the app's QML
// module, its controller and a theme of its own), over a fed model holding
// `cards` inbox cards: agents of ten finished turns each whose latest turn is
// unread, summaries of about 1,500 bytes, every tenth agent asking a question
// instead. The window is shown and active; keys go to it through the X
// server (xdotool) or straight to the window, and `typeUntilShown` waits for
// the frame that shows what a key did.
#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "Orvane/app_model.h"
#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/tests/support/model_services.h"
#include "Orvane/theme/theme.h"
#include "bench/fleet_journal.h"
#include "testing/component.h"
#include "testing/records.h"

namespace orvane::bench {

using namespace kelvo;

// Before the application is made (Qt aborts without a display): without an
// X server a bench says so and ends as the gui tests do, a skip (77) on a
// developer's machine and a failure in CI.
inline std::optional<int> needsDisplay(const char* program) {
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) return std::nullopt;
  const bool ci = kelvo::testing::inCI();
  std::printf("%scomponent X display is missing%s: DISPLAY is not set; run it as bash testing/gui_session.sh %s\n",
              ci ? "" : "SKIPPED: ", ci ? " in CI" : "", program);
  return ci ? 1 : 77;
}

// One card an agent: one in ten of them asks a question (which stands in
// for its result), the others show their latest turn.
inline FleetState inboxFleet(int cards) {
  FleetState state;
  const int asking = cards / 10;
  for (int i = 0; i < cards; ++i) {
    Agent agent(AgentID("agent-" + std::to_string(i)), "Fix the flaky parser test number " + std::to_string(i),
                kelvo::testing::mixedCandidate(static_cast<size_t>(i)),
                "/home/me/src/project-" + std::to_string(i % 40), OriginKelvo{}, 1.76e9);
    for (int t = 0; t < 10; ++t) {
      TurnOutcome outcome = kelvo::testing::sampleOutcome();
      outcome.summary =
          UntrustedText(kelvo::bench::prose(static_cast<size_t>(i * 10 + t), 1500) +
                        "\n\nNext steps:\n- Add a test for empty input\n- Release 1.2." + std::to_string(i));
      TurnRecord turn =
          kelvo::testing::sampleTurn(("turn-" + std::to_string(i) + "-" + std::to_string(t)).c_str(), outcome);
      *turn.endedAt = 1.76e9 + i * 100 + t;
      agent.turns.push_back(std::move(turn));
    }
    agent.unread = true;
    if (i < asking) {
      const QuestionID question("q-" + std::to_string(i));
      agent.openQuestion = question;
      state.questions.emplace(question, Question(question, agent.id, std::nullopt, QuestionKindAgentAsked{},
                                                 UntrustedText("Should the retry also cover the upload path? " +
                                                               kelvo::bench::prose(static_cast<size_t>(i), 300)),
                                                 {ChoiceReply{}, ChoiceMarkDone{}}, true, 1.76e9 + i));
    }
    state.agents.emplace(agent.id, std::move(agent));
  }
  state.seq = 1;
  return state;
}

struct InboxWindow {
  explicit InboxWindow(int cards) : model(services()) {
    model.replaceState(inboxFleet(cards));
    controller = std::make_unique<InboxController>(model, ground.clock, [](const std::string&) {});
  }
  ~InboxWindow() {
    window.reset();
    controller.reset();
  }
  // Made and shown as the app presents it; false when it did not load or
  // never took the keyboard.
  bool open() {
    QQmlComponent component(&qml, QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Inbox/InboxWindow.qml")));
    QObject* made =
        component.createWithInitialProperties({{"controller", QVariant::fromValue<QObject*>(controller.get())},
                                               {"theme", QVariant::fromValue<QObject*>(&theme)}});
    window.reset(qobject_cast<QQuickWindow*>(made));
    if (!window) {
      std::fprintf(stderr, "the inbox window did not load: %s\n", qPrintable(component.errorString()));
      delete made;
      return false;
    }
    window->setTitle("Inbox");
    window->resize(620, 680);
    return show();
  }
  // Shown again after a close, as the app shows its kept window.
  bool show() {
    window->show();
    window->requestActivate();
    return QTest::qWaitFor([&] { return window->isExposed() && window->isActive(); }, 10000);
  }
  // A Qt Quick window with a line of text and a control, drawn and closed.
  bool warmUp() {
    QQmlComponent component(&qml);
    component.setData(
        "import QtQuick\nimport QtQuick.Controls\nWindow { width: 400; height: 200; Column { Text { text: \"Ask\" }"
        " TextField { text: \"field\" } Button { text: \"Send\" } } }",
        QUrl());
    std::unique_ptr<QQuickWindow> other(qobject_cast<QQuickWindow*>(component.create()));
    if (!other) return false;
    other->show();
    const bool drawn = QTest::qWaitForWindowExposed(other.get(), 10000);
    settle(300);
    other->close();
    return drawn;
  }
  // `presses` presses of a key typed on the X server by xdotool, `gapMs`
  // apart, while the window draws; true once all were typed.
  bool typeOnXServer(char key, int presses, int gapMs) {
    QStringList args{"key", "--delay", QString::number(gapMs)};
    for (int i = 0; i < presses; ++i) args << QString(QChar(key));
    QProcess typing;
    typing.start("xdotool", args);
    const bool done = QTest::qWaitFor([&] { return typing.state() == QProcess::NotRunning; }, 120000);
    return done && typing.exitStatus() == QProcess::NormalExit && typing.exitCode() == 0;
  }
  // Waited for at most, in ms, by `typeUntilShown`.
  static constexpr int kShownWithinMs = 1000;
  // One press and release of a key with its text, as typed, that selects
  // `row`; the ms from the press to the first frame on screen that shows
  // the row's card selected, some of it inside the list. A frame that was
  // already on its way, or that scrolls without showing the card yet, does
  // not count. None when no frame showed it within kShownWithinMs.
  std::optional<double> typeUntilShown(char key, int row) {
    if (!list) list = window->findChild<QQuickItem*>(QStringLiteral("cards"));
    // Read while the frame's scene is taken from the items: on the render
    // thread when there is one, the window's thread then waiting for it.
    std::atomic<bool> synced = false;
    std::atomic<int64_t> shownNs = -1;
    QElapsedTimer clock;
    QEventLoop waiting;
    const auto sync = QObject::connect(
        window.get(), &QQuickWindow::beforeSynchronizing, window.get(),
        [&] {
          if (!synced) synced = drawnSelected(row);
        },
        Qt::DirectConnection);
    const auto swap = QObject::connect(
        window.get(), &QQuickWindow::frameSwapped, window.get(),
        [&] {
          if (!synced || shownNs >= 0) return;
          shownNs = clock.nsecsElapsed();
          QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    QTimer::singleShot(kShownWithinMs, &waiting, &QEventLoop::quit);
    clock.start();
    QTest::keyClick(window.get(), key);
    if (shownNs < 0) waiting.exec();
    QObject::disconnect(sync);
    QObject::disconnect(swap);
    if (shownNs < 0) return std::nullopt;
    return static_cast<double>(shownNs) / 1e6;
  }
  // Whether the list draws the card of `row` selected with some of it in view.
  bool drawnSelected(int row) const {
    QQuickItem* loader = nullptr;
    if (!list || !QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, loader), Q_ARG(int, row)) ||
        !loader)
      return false;
    const auto* card = loader->property("item").value<QQuickItem*>();
    if (!card || !card->property("selected").toBool()) return false;
    const QRectF place = loader->mapRectToItem(list, QRectF(0, 0, loader->width(), loader->height()));
    return place.intersected(QRectF(0, 0, list->width(), list->height())).height() > 0;
  }
  // The event loop left alone for a while: animations end, deferred deletes run.
  static void settle(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // Never connected: the window's loads find no daemon and say nothing.
  AppModel::Services services() {
    AppModel::Services made = ground.modelServices();
    made.makeSupervision = [] { return std::make_unique<testing::NoSupervision>(); };
    return made;
  }

  testing::ModelServices<> ground;
  AppModel model;
  Theme theme;
  QQmlEngine qml;
  std::unique_ptr<InboxController> controller;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* list = nullptr;  // the window's card list, once looked up
};

}  // namespace orvane::bench
