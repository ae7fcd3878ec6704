#pragma once
// The inbox view as its gui tests host it: InboxView.qml from the source
// folder in a window of its own, with a theme and the empty state's
// backdrops; the real kelvod with stand-in agents that ask; and the helpers
// that find items and keep screenshots for a person to look at.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>

#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/tests/support/model_services.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "Orvane/welcome/night_still.h"
#include "Orvane/welcome/still_credit.h"
#include "testing/fake_daemon.h"

namespace orvane::inbox_testing {

namespace fs = std::filesystem;

// InboxView.qml from the source folder in a window of its own, as the
// app's inbox window hosts it: with a theme of its own and the empty
// state's backdrops (the stills rendered beside the test).
struct HostedView {
  explicit HostedView(InboxController& controller, Clock& clock)
      : spire(Still::spire, clock),
        field(Still::field, clock),
        spireCredit(Still::spire, StillLibrary()),
        fieldCredit(Still::field, StillLibrary()),
        component(&qml, QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Inbox/InboxView.qml"))) {
    window.setTitle("Inbox under test");
    window.resize(620, 900);
    auto backdrop = [](NightStill& still, StillCredit& credit) {
      return QVariantMap{{"backdrop", QVariant::fromValue<QObject*>(&still)},
                         {"credit", QVariant::fromValue<QObject*>(&credit)}};
    };
    view.reset(component.createWithInitialProperties(
        {{"controller", QVariant::fromValue<QObject*>(&controller)},
         {"theme", QVariant::fromValue<QObject*>(&theme)},
         {"stills", QVariantMap{{"spire", backdrop(spire, spireCredit)}, {"field", backdrop(field, fieldCredit)}}}}));
    errors = component.errorString().toStdString();
    auto* item = qobject_cast<QQuickItem*>(view.get());
    if (!item) return;
    item->setParentItem(window.contentItem());
    item->setSize(window.size());
    QObject::connect(&window, &QQuickWindow::widthChanged, item, [this, item] { item->setWidth(window.width()); });
    QObject::connect(&window, &QQuickWindow::heightChanged, item, [this, item] { item->setHeight(window.height()); });
  }
  // Shown, exposed and holding the keyboard, as a person's click would leave it.
  bool activate() {
    window.show();
    return waitUntil([&] { return window.isExposed(); }) &&
           testing::xdotoolWhileDrawing(
               {"search", "--sync", "--name", "Inbox under test", "windowactivate", "--sync"}) &&
           waitUntil([&] { return window.isActive(); });
  }
  Theme theme;
  NightStill spire, field;
  StillCredit spireCredit, fieldCredit;
  QQmlEngine qml;
  QQmlComponent component;
  QQuickWindow window;
  std::unique_ptr<QObject> view;
  std::string errors;
};

// The model connected to a daemon the test plays (testing/fake_daemon.h),
// on the real clock: the fleet is what the test folds in.
struct PlayedDaemon {
  PlayedDaemon() : model(ground.daemonThereServices()), daemon((ground.dir / "kelvod.sock").string()) {}
  bool up() { return testing::startConnected(model); }
  testing::ModelServices<QtClock> ground;
  AppModel model;
  kelvo::testing::FakeDaemon daemon;
};

// The view on a manual clock, its daemon played by the test: every request
// is answered at once and kept, and the fleet is what the test folds in.
// Pauses cost no time: the test moves the clock.
struct ManualInbox {
  explicit ManualInbox(const FleetState& fleet) : ground(kNow) {
    AppModel::Services services = ground.modelServices();
    services.makeSupervision = [] { return std::make_unique<testing::NoSupervision>(); };
    model = std::make_unique<AppModel>(std::move(services));
    daemon = std::make_unique<kelvo::testing::FakeDaemon>((ground.dir / "kelvod.sock").string());
    daemon->setAnswer([](const Request& r) -> std::optional<Reply> {
      if (std::holds_alternative<RequestSessions>(r)) return ReplySessions{};
      if (auto* ask = std::get_if<RequestAsk>(&r))
        return ReplyAsked{ask->_0.target.value_or(AgentID("new")), RoutePlan(RouteUnavailable{"x"})};
      return ReplyOk{};
    });
    // The fleet the daemon sends as the model subscribes.
    FleetState state = fleet;
    state.seq = seq;
    daemon->setSnapshot(state);
    model->replaceState(state);
    controller = std::make_unique<InboxController>(*model, ground.clock, [](const std::string&) {});
    hosted = std::make_unique<HostedView>(*controller, ground.clock);
  }
  ~ManualInbox() {
    hosted.reset();
    controller.reset();
    model.reset();
  }
  bool up() { return testing::startConnected(*model) && hosted->view && hosted->activate(); }
  void fold(Event event) { model->apply(FrameEvent{Envelope{++seq, ground.clock.now(), std::move(event)}}); }
  // The window, the controller and the daemon caught up: nothing sent or
  // running for two rounds.
  void settle() {
    size_t seen = daemon->requests().size();
    for (int quiet = 0, rounds = 0; quiet < 2 && rounds < 100; ++rounds) {
      QTest::qWait(15);
      const size_t now = daemon->requests().size();
      quiet = now == seen && controller->running() == 0 ? quiet + 1 : 0;
      seen = now;
    }
  }
  // Keys as the window gets them from the X server, then settled.
  void type(const std::string& text) {
    for (char c : text) QTest::keyClick(&hosted->window, c);
    settle();
  }
  void key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(&hosted->window, key, mods);
    settle();
  }
  std::string focused() {
    QQuickItem* item = hosted->window.activeFocusItem();
    return item ? item->objectName().toStdString() : "";
  }
  template <class Case>
  std::vector<Case> sent() const {
    return testing::requestsOf<Case>(*daemon);
  }
  testing::ModelServices<> ground;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<kelvo::testing::FakeDaemon> daemon;
  std::unique_ptr<InboxController> controller;
  std::unique_ptr<HostedView> hosted;
  int64_t seq = 100;
};

inline QQuickItem* findItem(QQuickItem* under, const QString& name) {
  for (QQuickItem* child : under->childItems()) {
    if (child->objectName() == name) return child;
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

inline void screenshot(QQuickWindow& window, const std::string& name) {
  const fs::path dir = fs::path(ORVANE_ARTIFACT_DIR);
  fs::create_directories(dir);
  window.grabWindow().save(QString::fromStdString((dir / name).string()));
}

// The real kelvod with stand-in agents (inbox_support.h) that ask a
// question back, ask leave to run a command or just finish, by their task's
// words; what they ask reaches the window as cards.
struct AskingAgents {
  AskingAgents() { installAskingClaude(real.dir / "home"); }
  bool up() { return hosted.view && testing::startConnected(model, 60000) && hosted.activate(); }
  // A task in a folder of its own: one in the same folder would go to the
  // agent already there.
  AgentID start(const char* text) {
    const fs::path folder = real.dir / ("work" + std::to_string(++tasks));
    fs::create_directories(folder);
    Ask ask;
    ask.text = text;
    ask.workspace = folder.string();
    const Reply asked = testing::requestThrough(model, RequestAsk{ask});
    EXPECT_TRUE(std::holds_alternative<ReplyAsked>(asked)) << caseName(asked);
    return std::holds_alternative<ReplyAsked>(asked) ? std::get<ReplyAsked>(asked).agent : AgentID("none");
  }
  // The row of the agent's card, once it shows; with a prefix ("q:"), once
  // a card of that kind shows.
  std::string cardOf(const AgentID& agent, int limitMs = 60000, const std::string& kind = "") {
    std::string row;
    waitUntil(
        [&] {
          for (const auto& item : controller.items())
            if (item.agent().id == agent && item.id().starts_with(kind)) row = item.id();
          return !row.empty();
        },
        limitMs);
    return row;
  }
  std::string focused() {
    QQuickItem* item = hosted.window.activeFocusItem();
    return item ? item->objectName().toStdString() : "";
  }
  int tasks = 0;
  testing::RealDaemonServices real;
  AppModel model{real.launcherServices()};
  InboxController controller{model, real.clock, [](const std::string&) {}};
  HostedView hosted{controller, real.clock};
};

}  // namespace orvane::inbox_testing
