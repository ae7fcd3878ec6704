// The first run's connect sequence and its Start, against a daemon played by
// the test (testing/fake_daemon.h), with supervision faked and the waits on
// a manual clock: the 50 steps move only when the test advances time.
#include "Orvane/welcome/welcome_controller.h"

#include <QSignalSpy>

#include <algorithm>

#include <gtest/gtest.h>

#include "Orvane/tests/support/model_services.h"
#include "testing/fake_daemon.h"

namespace orvane {
namespace {

using namespace kelvo;
using kelvo::testing::FakeDaemon;
using SignIn = HarnessStatus::SignIn;

HarnessStatus tool(Harness harness, bool installed, SignIn signIn) {
  HarnessStatus s;
  s.harness = harness;
  if (installed) s.path = "/usr/bin/" + std::string(displayName(harness));
  s.signIn = signIn;
  return s;
}

class WelcomeTest : public ::testing::Test, public testing::ModelServices<> {
 protected:
  WelcomeTest() { restart(); }
  // A new model, not started yet, and its first-run window.
  void restart() {
    welcome.reset();
    AppModel::Services services = modelServices();
    services.makeSupervision = [this] { return std::make_unique<testing::FakeSupervision>(outcome); };
    services.frontProbe = [](const Paths&, double) { return [] { return FrontContext{}; }; };
    model = std::make_unique<AppModel>(std::move(services));
    welcome = std::make_unique<WelcomeController>(*model, clock, defaults, StillLibrary(QString::fromStdString(dir.path().string())));
  }
  ~WelcomeTest() override {
    welcome.reset();
    model.reset();
  }

  void startDaemon(DoctorReport report) {
    daemon = std::make_unique<FakeDaemon>((dir / "kelvod.sock").string());
    answerWith(std::move(report));
  }
  void answerWith(DoctorReport report) {
    daemon->setAnswer([report](const Request& r) -> std::optional<Reply> {
      if (std::holds_alternative<RequestDoctor>(r)) return ReplyDoctor{report};
      return ReplyOk{};
    });
  }
  size_t doctorRequests() const {
    size_t n = 0;
    for (const auto& r : daemon->requests()) n += std::holds_alternative<RequestDoctor>(r);
    return n;
  }
  // Advances in the connect loop's steps, letting the engine's replies land.
  void step(int count = 1) {
    for (int i = 0; i < count; ++i) {
      clock.advance(seconds(WelcomeController::stepSeconds));
      QCoreApplication::processEvents();
    }
  }

  HelperOutcome outcome = HelperOutcome::WhileOpen{};
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<WelcomeController> welcome;
};

TEST_F(WelcomeTest, WithoutADaemonItLooksForFiftyStepsThenOffersTryAgain) {
  outcome = HelperOutcome::Failed{"The helper could not be started."};
  EXPECT_EQ(welcome->connectLabel(), "Connect my agents");
  EXPECT_EQ(welcome->note(), "No permissions needed. Everything stays on this computer.");

  welcome->connect();
  EXPECT_TRUE(welcome->checking());
  EXPECT_EQ(welcome->connectLabel(), "Looking\u2026");
  welcome->connect();  // ignored while one runs

  step(49);
  EXPECT_TRUE(welcome->checking());
  // The 50th step ends the wait; the request then waits for a session of
  // its own (3 s of polls) before it fails.
  step(1 + 15);
  ASSERT_TRUE(waitUntil([&] { return !welcome->checking(); }, 5000));
  EXPECT_TRUE(welcome->stuck());
  EXPECT_FALSE(welcome->showAgents());
  EXPECT_EQ(welcome->connectLabel(), "Try again");
  EXPECT_EQ(welcome->note(), "The helper could not be started.");

  // Try again, with the daemon there now: the model is already started and
  // reconnects on its own retry (every 0.4 s); the steps end once it is up.
  startDaemon({{tool(Harness::codex, true, SignIn::signedIn)}, {}});
  welcome->connect();
  ASSERT_TRUE(waitUntil([&] {
    if (!model->connected()) clock.advance(seconds(0.05));
    return model->connected();
  }));
  step();
  ASSERT_TRUE(waitUntil([&] { return !welcome->checking(); }));
  EXPECT_FALSE(welcome->stuck());
  EXPECT_TRUE(welcome->showAgents());
  EXPECT_TRUE(welcome->canStart());
  EXPECT_EQ(doctorRequests(), 1u);
}

// A connect that ends stuck leaves the focus on the button, now "Try
// again", so the note is said as well: the supervision's sentence as the
// model's notice, else the fallback sentence, once, from here; each
// connect says it once, however often the supervision reports it.
TEST_F(WelcomeTest, AConnectThatEndsStuckSaysWhy) {
  struct Case {
    HelperOutcome outcome;
    QString heard;
  };
  const QString fallback = "The helper did not start. If this happens again, quit Orvane and open it again.";
  for (const Case& c :
       {Case{HelperOutcome::Failed{"The helper could not be started."}, "The helper could not be started."},
        Case{HelperOutcome::WhileOpen{}, fallback}}) {
    SCOPED_TRACE(c.heard.toStdString());
    outcome = c.outcome;
    restart();
    announcer.said.clear();
    welcome->connect();
    step(WelcomeController::connectSteps + 15);
    ASSERT_TRUE(waitUntil([&] { return !welcome->checking(); }, 5000));
    ASSERT_TRUE(welcome->stuck());
    EXPECT_EQ(welcome->note(), c.heard);
    EXPECT_EQ(std::count(announcer.said.begin(), announcer.said.end(), c.heard), 1);
    EXPECT_EQ(std::count(announcer.said.begin(), announcer.said.end(), fallback), c.heard == fallback ? 1 : 0);

    // Try again, failing the same way: said once more, no more.
    announcer.said.clear();
    welcome->connect();
    step(WelcomeController::connectSteps + 15);
    ASSERT_TRUE(waitUntil([&] { return !welcome->checking(); }, 5000));
    EXPECT_EQ(std::count(announcer.said.begin(), announcer.said.end(), c.heard), 1);
  }
}

TEST_F(WelcomeTest, ASessionThatComesUpEndsTheStepsAtOnceAndTheDoctorFollows) {
  QSignalSpy page(welcome.get(), &WelcomeController::showAgentsChanged);
  welcome->connect();
  // The model's first attempt has failed: its retry and the first step wait.
  ASSERT_TRUE(waitUntil([&] { return clock.pending() == 2; }));
  startDaemon({{tool(Harness::claudeCode, true, SignIn::unknown)}, {}});
  step(2);  // the retry at 0.4 s finds the daemon during the third step
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  EXPECT_TRUE(welcome->checking());
  EXPECT_EQ(doctorRequests(), 0u);
  step();  // the third step ends; the other 47 pass without waiting
  ASSERT_TRUE(waitUntil([&] { return !welcome->checking(); }));
  EXPECT_EQ(doctorRequests(), 1u);
  EXPECT_TRUE(welcome->showAgents());
  EXPECT_EQ(page.count(), 1);
  EXPECT_EQ(welcome->agents()->rowCount(), 1);
}

TEST_F(WelcomeTest, StartIsOfferedOnlyWithAnInstalledToolThatIsNotSignedOut) {
  startDaemon({});
  model->start();
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  struct Case {
    const char* name;
    std::vector<HarnessStatus> tools;
    bool canStart;
  } cases[] = {
      {"no tools", {}, false},
      {"not installed", {tool(Harness::claudeCode, false, SignIn::signedIn)}, false},
      {"signed out", {tool(Harness::claudeCode, true, SignIn::signedOut)}, false},
      {"unknown sign-in", {tool(Harness::codex, true, SignIn::unknown)}, true},
      {"signed in beside a signed-out one",
       {tool(Harness::claudeCode, true, SignIn::signedOut), tool(Harness::codex, true, SignIn::signedIn)},
       true},
      {"check again finds it signed out", {tool(Harness::codex, true, SignIn::signedOut)}, false},
  };
  for (const auto& c : cases) {
    answerWith({c.tools, {}});
    welcome->connect();
    ASSERT_TRUE(waitUntil([&] { return !welcome->checking(); })) << c.name;
    EXPECT_EQ(welcome->canStart(), c.canStart) << c.name;
    EXPECT_TRUE(welcome->showAgents()) << c.name;
    EXPECT_FALSE(welcome->stuck()) << c.name;
  }
}

TEST_F(WelcomeTest, StartCompletesTheFirstRunThenAsksForThePanelAndTheClose) {
  std::vector<std::string> order;
  QObject::connect(welcome.get(), &WelcomeController::askPanelRequested, [&] {
    EXPECT_TRUE(defaults.flag(kOnboardedKey, false));
    order.push_back("ask");
  });
  QObject::connect(welcome.get(), &WelcomeController::closeRequested, [&] { order.push_back("close"); });
  EXPECT_FALSE(defaults.flag(kOnboardedKey, false));
  welcome->start();
  EXPECT_TRUE(defaults.flag(kOnboardedKey, false));
  EXPECT_EQ(order, (std::vector<std::string>{"ask", "close"}));
}

TEST_F(WelcomeTest, TheWindowIsDrawnOnTheHorsehead) {
  EXPECT_EQ(welcome->backdrop()->still(), Still::horsehead);
  EXPECT_TRUE(static_cast<NightAppearance*>(welcome->appearance())->on());
}

}  // namespace
}  // namespace orvane
