// The ask view's controller against a daemon played by the test, on the
// manual clock: the debounced preview, Tab, the receipt, sending with and
// without an open session, the hand-off, every error sentence, drops and
// the keys.
#include "Orvane/ask/ask_controller.h"

#include <QSignalSpy>

#include "KelvoCore/model_catalog.h"
#include "Orvane/ask/tests/ask_fixture.h"
#include "Orvane/dictation/dictation.h"
#include "testing/records.h"

namespace orvane {
namespace {

using namespace kelvo;
using orvane::testing::waitUntil;

// The first alternative to the router's pick. It differs in harness and model, so its title tells
// the two apart on the receipt.
Candidate codex() { return {Harness::codex, ModelID("gpt-5.5-codex"), Effort::high, BillingLocal{}}; }
// A second alternative, so that a Tab cycle has three stops and wrapping around can be told from
// going back and forth.
Candidate cursor() { return {Harness::cursor, ModelID("unknown-model"), Effort::low, BillingLocal{}}; }

// The shared sample decision, whose pick the tests compare with sonnet(). The reason is fixed here
// because the receipt shows it word for word, and the sample's own alternatives are replaced so
// that each test sets the length of its Tab cycle.
RouteDecision decisionWith(std::vector<Candidate> alternatives) {
  RouteDecision d = kelvo::testing::sampleDecision();
  d.why = "Sonnet suits a small fix.";
  d.alternatives = std::move(alternatives);
  return d;
}

// Two calls with the same folder give equal sessions, which lets a test compare the adopted
// session as a whole.
DiscoveredSession liveSession(const std::string& workspace) {
  DiscoveredSession s;
  s.harness = Harness::claudeCode;
  s.ref = "sess-1";
  s.workspace = workspace;
  s.model = ModelID("claude-sonnet-5-5");
  s.lastActive = 1'700'000'000;
  s.file = "/home/me/.claude/projects/x/sess-1.jsonl";
  return s;
}

class AskControllerTest : public orvane::testing::ConnectedModel {
 protected:
  // Each test starts with a controller without dictation and with full motion; a test that needs
  // another calls make again.
  AskControllerTest() { make(); }

  // Builds the controller under test with callbacks that answer at once, inside the call. They
  // read nextCapture and chosen only when they run, so a test can set those after the controller
  // exists.
  void make(bool reduceMotion = false, Dictation* dictation = nullptr) {
    // Destroys the old controller before the new one is built. Assigning alone would have both
    // alive for a moment on the same model and clock.
    controller.reset();
    AskController::Callbacks callbacks;
    callbacks.close = [this] { ++closes; };
    callbacks.capture = [this](AskController::CaptureDone done) { done(nextCapture); };
    callbacks.onHeight = [this](double h) { heights.push_back(h); };
    callbacks.chooseFolder = [this](FolderChosen done) { done(chosen); };
    controller = std::make_unique<AskController>(*model, clock, dictation, std::move(callbacks), reduceMotion);
  }

  // Plans every route request with `plan`.
  void routeTo(RoutePlan plan) {
    daemon->setAnswer([plan](const Request& r) -> std::optional<Reply> {
      if (std::holds_alternative<RequestRoute>(r)) return ReplyPlan{plan};
      return ReplyOk{};
    });
  }
  // Types, waits out the pause and the daemon's answer.
  void typeAndPause(const QString& text) {
    // Counting from the requests already seen lets a test call this more than once. Each call must
    // lead to exactly one new route request.
    const size_t before = seen<RequestRoute>().size();
    controller->setText(text);
    clock.advance(seconds(0.28));
    // The plan is compared with the raw text, so "  fix the crash \n" must match with its spaces
    // and line break. A failing assertion here leaves only this helper, and the test itself goes
    // on.
    ASSERT_TRUE(waitUntil([&] { return seen<RequestRoute>().size() == before + 1 && controller->planFor() == text; }));
  }
  // Sets both the panel's folder and the front, because a session is continued only while its
  // folder is the panel's.
  void openSessionIn(const std::string& folder) {
    model->setWorkspace(folder);
    model->setFront(OpenWork{folder, liveSession(folder)});
  }

  int closes = 0;
  std::vector<double> heights;
  // What the next capture reports; a test changes it just before pointing.
  ScreenCapture::Result nextCapture = PointError::cancelled;
  // The folder chooser's answer; empty stands for a cancelled choice.
  std::optional<QString> chosen;
  std::unique_ptr<AskController> controller;
};

// ---- the preview

TEST_F(AskControllerTest, OneRouteRequestAfterThePauseAKeystrokeBeforeCancelsIt) {
  routeTo(RouteRun{decisionWith({})});
  controller->setText("fix");
  clock.advance(seconds(0.2));
  controller->setText("fix the");
  clock.advance(seconds(0.27));
  controller->setText("fix the crash");
  // The keystrokes fall at 0, 0.2 and 0.47 seconds, so this stops at 0.749, one millisecond short
  // of 0.28 after the last one. Had a keystroke not restarted the pause, a request for an earlier
  // text would be out by now.
  clock.advance(seconds(0.279));
  // The manual clock does not deliver requests. This real wait gives one sent too early the time
  // to reach the daemon; without it the empty check below could pass for the wrong reason.
  QTest::qWait(50);
  EXPECT_TRUE(seen<RequestRoute>().empty());
  // Across these tests 0 is an empty receipt, 1 a continued session, 2 a planned agent, 3 an
  // unavailable plan and 4 the wait for a plan.
  EXPECT_EQ(controller->receiptCase(), 4);
  EXPECT_EQ(controller->receiptNote(), "Choosing the agent\u2026");
  EXPECT_EQ(controller->receiptSpoken(), "Choosing the agent\u2026") << "no title or billing while waiting";

  clock.advance(seconds(0.001));
  ASSERT_TRUE(waitUntil([&] { return controller->plan().has_value(); }));
  // Three texts were typed, yet one request went out, and it carries the last of them.
  ASSERT_EQ(seen<RequestRoute>().size(), 1u);
  EXPECT_EQ(seen<RequestRoute>()[0]._0.text, "fix the crash");
  EXPECT_FALSE(seen<RequestRoute>()[0]._0.pinned);
  EXPECT_EQ(controller->receiptCase(), 2);
  EXPECT_EQ(controller->receiptTitle().toStdString(), kelvo::testing::sonnet().description());
  EXPECT_EQ(controller->receiptNote(), "Sonnet suits a small fix.");
  // Only the two ends are checked: the title comes first and the reason last, with whatever stands
  // between them left open.
  EXPECT_TRUE(controller->receiptSpoken().startsWith(controller->receiptTitle() + ", ") &&
              controller->receiptSpoken().endsWith(", Sonnet suits a small fix."))
      << controller->receiptSpoken().toStdString();
  EXPECT_TRUE(controller->settled());
  // The decision has no alternatives and no session is open, so there is nothing for Tab to change
  // to.
  EXPECT_FALSE(controller->showTabHint());
}

TEST_F(AskControllerTest, AnAnswerForAnOlderTextIsDropped) {
  // The first route is answered only after the text changed again.
  routeTo(RouteRun{decisionWith({})});
  controller->setText("fix");
  clock.advance(seconds(0.28));
  // No event loop has run since the clock moved, so the answer for "fix" can only arrive when the
  // field already says "fix it".
  controller->setText("fix it");
  ASSERT_TRUE(waitUntil([&] { return seen<RequestRoute>().size() == 1; }));
  // Time for the late answer to land. The clock stands still meanwhile, so "fix it" gets no
  // request of its own and any plan seen below would be the outdated one.
  QTest::qWait(100);
  EXPECT_FALSE(controller->plan());
  EXPECT_EQ(controller->receiptCase(), 4);
}

TEST_F(AskControllerTest, ClearingTheFieldEmptiesTheReceiptWithoutARequest) {
  routeTo(RouteRun{decisionWith({})});
  typeAndPause("fix the crash");
  controller->setText(" \t ");
  EXPECT_EQ(controller->receiptCase(), 2);  // the last plan stays while typing
  clock.advance(seconds(0.28));
  // Once the pause has passed, blank text drops the plan. The single request counted below is the
  // one from "fix the crash".
  ASSERT_TRUE(waitUntil([&] { return controller->receiptCase() == 0; }));
  EXPECT_EQ(seen<RequestRoute>().size(), 1u);
  EXPECT_FALSE(controller->sendEnabled());
}

TEST_F(AskControllerTest, UnavailableAndCappedPlansSayWhy) {
  routeTo(RouteUnavailable{"No agent is signed in."});
  typeAndPause("fix");
  EXPECT_EQ(controller->receiptCase(), 3);
  EXPECT_EQ(controller->receiptNote(), "No agent is signed in.");
  EXPECT_FALSE(controller->settled());

  // The daemon would ask the user before going over a plan's limit. The receipt names that plan
  // and announces the question beforehand.
  RouteAsk capped;
  capped.decision = decisionWith({});
  capped.plan = PlanID::claude();
  routeTo(capped);
  typeAndPause("fix it");
  EXPECT_EQ(controller->receiptNote().toStdString(),
            PlanID::claude().name + " is at its limit. Sending puts a question in your Inbox first.");
}

// ---- Tab

TEST_F(AskControllerTest, TabCyclesTheAlternativesAndANewPlanReturnsToTheRoutersPick) {
  routeTo(RouteRun{decisionWith({codex(), cursor()})});
  typeAndPause("fix");
  // The note gives the model's display name only, whereas the receipt's title is the candidate's
  // full description.
  const std::string routers = ModelCatalog::displayName(kelvo::testing::sonnet().model);
  struct Step {
    int pick;
    std::string title;
    QString tab;
    bool picked;
  };
  // The sample's pick is number 0 and the alternatives are 1 and 2, so the third Tab wraps round
  // to 0 and the label returns to "other agent".
  const Step steps[] = {{1, codex().description(), "your pick", true},
                        {2, cursor().description(), "your pick", true},
                        {0, kelvo::testing::sonnet().description(), "other agent", false}};
  for (const auto& s : steps) {
    EXPECT_TRUE(controller->key(Qt::Key_Tab, 0));
    EXPECT_EQ(controller->pick(), s.pick);
    EXPECT_EQ(controller->receiptTitle().toStdString(), s.title);
    EXPECT_EQ(controller->tabLabel(), s.tab);
    EXPECT_TRUE(controller->showTabHint());
    // Compared with the flag rather than just expected, so the sentence must also be missing when
    // the cycle is back at the router's pick.
    EXPECT_EQ(controller->receiptNote().startsWith("You picked this. The router's pick was " +
                                                   QString::fromStdString(routers) + "."),
              s.picked);
  }
  // Moves to pick 1 first; otherwise the 0 after the new plan would prove nothing.
  controller->key(Qt::Key_Tab, 0);
  typeAndPause("fix more");
  EXPECT_EQ(controller->pick(), 0);
}

TEST_F(AskControllerTest, WithoutAlternativesTabGoesOnToFocusHandling) {
  routeTo(RouteRun{decisionWith({})});
  typeAndPause("fix");
  // False means the key was not used, which leaves Tab to move the focus.
  EXPECT_FALSE(controller->key(Qt::Key_Tab, 0));
  EXPECT_EQ(controller->pick(), 0);
}

TEST_F(AskControllerTest, AnOpenSessionComesFirstThenTheRoutersPickThenTheAlternative) {
  openSessionIn("/home/me/app");
  // The session shows before anything is typed or planned, and it already counts as settled.
  EXPECT_EQ(controller->receiptCase(), 1);
  EXPECT_EQ(controller->receiptNote(), "Continuing the open session.");
  EXPECT_TRUE(controller->settled());

  routeTo(RouteRun{decisionWith({codex()})});
  typeAndPause("fix");
  // With a session open, the router's pick is an override too: the two entries are sonnet and
  // codex, and pick 0 is the session itself.
  ASSERT_EQ(controller->overrides().size(), 2u);
  EXPECT_EQ(controller->receiptCase(), 1);
  controller->key(Qt::Key_Tab, 0);
  EXPECT_EQ(controller->receiptCase(), 2);
  EXPECT_EQ(controller->receiptTitle().toStdString(), kelvo::testing::sonnet().description());
  // Even the router's choice counts as the user's here, since it was taken over the open session.
  EXPECT_EQ(controller->tabLabel(), "your pick");
  controller->key(Qt::Key_Tab, 0);
  EXPECT_EQ(controller->receiptTitle().toStdString(), codex().description());
  controller->key(Qt::Key_Tab, 0);
  EXPECT_EQ(controller->receiptCase(), 1);

  // A session elsewhere than the panel's folder is not continued.
  model->setWorkspace("/home/me/other");
  EXPECT_FALSE(controller->openSession());
}

// ---- sending

TEST_F(AskControllerTest, ANewAgentIsAskedForThenThePanelClosesAfterTheHandOff) {
  // Route and ask need different replies, as the preview comes before the send. The plan inside
  // the ask's reply is only a filler that no check reads.
  daemon->setAnswer([](const Request& r) -> std::optional<Reply> {
    if (std::holds_alternative<RequestAsk>(r)) return ReplyAsked{AgentID("a1"), RouteUnavailable{"x"}};
    return ReplyPlan{RouteRun{decisionWith({codex()})}};
  });
  model->setWorkspace("/home/me/app");
  typeAndPause("  fix the crash \n");
  controller->key(Qt::Key_Tab, 0);
  controller->drop({QUrl::fromLocalFile("/tmp/notes.txt")});
  EXPECT_TRUE(controller->key(Qt::Key_Return, 0));
  // Sending starts within the key press, before any reply, and that already disables a second
  // send.
  EXPECT_TRUE(controller->sending());
  EXPECT_FALSE(controller->sendEnabled());
  ASSERT_TRUE(waitUntil([&] { return controller->handoff(); }));
  EXPECT_FALSE(controller->settled());

  ASSERT_EQ(seen<RequestAsk>().size(), 1u);
  const Ask ask = seen<RequestAsk>()[0]._0;
  // The preview kept the typed text as it was; the ask carries it without the outer spaces and
  // line break.
  EXPECT_EQ(ask.text, "fix the crash");
  EXPECT_EQ(ask.workspace, "/home/me/app");
  // No target means a new agent, so the ask names the folder and pins the candidate chosen with
  // Tab.
  EXPECT_FALSE(ask.target);
  EXPECT_EQ(ask.pinned, codex());
  EXPECT_EQ(ask.source, AskSource::text);
  EXPECT_EQ(ask.attachments, std::vector<std::string>{"/tmp/notes.txt"});
  EXPECT_TRUE(seen<RequestAdopt>().empty());

  // The hand-off lasts 0.9 seconds from the reply: nothing closes at 0.899, and the last
  // millisecond closes the panel and clears the text, the attachments and the sending state
  // together.
  clock.advance(seconds(0.899));
  EXPECT_EQ(closes, 0);
  clock.advance(seconds(0.001));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(controller->text(), "");
  EXPECT_TRUE(controller->attachments().empty());
  EXPECT_FALSE(controller->handoff());
  EXPECT_FALSE(controller->sending());
}

TEST_F(AskControllerTest, WithReducedMotionTheHandOffTakesFortyFiveHundredths) {
  make(true);
  daemon->setAnswer([](const Request&) -> std::optional<Reply> { return ReplyAsked{AgentID("a1"), RouteUnavailable{"x"}}; });
  controller->setText("fix");
  // Sent without moving the clock, so no preview exists; sending does not wait for one.
  controller->send();
  ASSERT_TRUE(waitUntil([&] { return controller->handoff(); }));
  clock.advance(seconds(0.449));
  EXPECT_EQ(closes, 0);
  clock.advance(seconds(0.001));
  EXPECT_EQ(closes, 1);
}

TEST_F(AskControllerTest, AContinuedSessionIsAdoptedThenAskedWithoutAFolder) {
  openSessionIn("/home/me/app");
  // The agent named in the adopt reply must come back as the target of the ask, which is why both
  // replies use the same ID.
  daemon->setAnswer([](const Request& r) -> std::optional<Reply> {
    if (std::holds_alternative<RequestAdopt>(r)) return ReplyAgent{AgentID("adopted")};
    if (std::holds_alternative<RequestAsk>(r)) return ReplyAsked{AgentID("adopted"), RouteUnavailable{"x"}};
    return ReplyOk{};
  });
  controller->setText("go on");
  controller->send();
  ASSERT_TRUE(waitUntil([&] { return controller->handoff(); }));
  // The order is the point: the ask needs the ID that only the adopt reply gives. No route request
  // appears, as the pause never ran out.
  EXPECT_EQ(names(), (std::vector<std::string>{"adopt", "ask"}));
  EXPECT_EQ(seen<RequestAdopt>()[0]._0, liveSession("/home/me/app"));
  const Ask ask = seen<RequestAsk>()[0]._0;
  EXPECT_EQ(ask.target, AgentID("adopted"));
  EXPECT_FALSE(ask.workspace);
  EXPECT_FALSE(ask.pinned);
}

TEST_F(AskControllerTest, PickingTheRoutersChoiceOverAnOpenSessionStartsANewAgent) {
  openSessionIn("/home/me/app");
  routeTo(RouteRun{decisionWith({})});
  typeAndPause("start over");
  // One Tab leaves the session for the router's pick, which from then on is pinned like any other
  // choice.
  controller->key(Qt::Key_Tab, 0);
  controller->send();
  // Waits for the request only. The daemon set up here answers an ask with a plain OK, so no
  // hand-off would follow.
  ASSERT_TRUE(waitUntil([&] { return seen<RequestAsk>().size() == 1; }));
  EXPECT_TRUE(seen<RequestAdopt>().empty());
  EXPECT_EQ(seen<RequestAsk>()[0]._0.pinned, kelvo::testing::sonnet());
  EXPECT_EQ(seen<RequestAsk>()[0]._0.workspace, "/home/me/app");
}

TEST_F(AskControllerTest, ASecondReturnWhileASendIsInFlightSendsNothing) {
  daemon->setAnswer([](const Request&) -> std::optional<Reply> { return ReplyAsked{AgentID("a1"), RouteUnavailable{"x"}}; });
  controller->setText("fix");
  controller->key(Qt::Key_Return, 0);
  controller->key(Qt::Key_Return, 0);  // before the reply
  ASSERT_TRUE(waitUntil([&] { return controller->handoff(); }));
  controller->key(Qt::Key_Return, 0);  // during the hand-off
  QTest::qWait(100);
  EXPECT_EQ(seen<RequestAsk>().size(), 1u);
}

TEST_F(AskControllerTest, BlankTextSendsNothing) {
  controller->setText(" \t ");
  EXPECT_FALSE(controller->sendEnabled()) << "a tab and spaces only";
  controller->send();
  EXPECT_FALSE(controller->sending());
  controller->setText("\n\n");
  // The two checks differ: the button looks only for spaces and tabs, while send strips line
  // breaks as well, so it is enabled here and still sends nothing.
  EXPECT_TRUE(controller->sendEnabled());  // line breaks are not spaces or tabs
  controller->send();
  EXPECT_FALSE(controller->sending());
  QTest::qWait(50);
  EXPECT_TRUE(names().empty());
}

// Each row gives the replies to adopt and ask, the sentence shown and the requests expected. An
// empty reply stands where the failure comes from the other request or where no adopt takes place.
TEST_F(AskControllerTest, EveryFailureShowsItsSentenceAndLetsTheUserSendAgain) {
  struct Case {
    const char* name;
    bool session;
    std::optional<Reply> adopt;
    std::optional<Reply> ask;
    std::string sentence;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"adopt refused", true, ReplyError{"Claude Code is not signed in."}, std::nullopt, "Claude Code is not signed in.",
       {"adopt"}},
      {"adopt odd", true, ReplyOk{}, std::nullopt, "Could not pick up that session.", {"adopt"}},
      {"ask refused", false, std::nullopt, ReplyError{"That folder does not exist."}, "That folder does not exist.",
       {"ask"}},
      {"ask odd", false, std::nullopt, ReplyOk{}, "Unexpected reply.", {"ask"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.session)
      openSessionIn("/home/me/app");
    else
      model->setFront(std::nullopt);
    // The daemon's list grows over all rows, so each row checks only what was added after this
    // count.
    const size_t before = names().size();
    daemon->setAnswer([&c](const Request& r) -> std::optional<Reply> {
      if (std::holds_alternative<RequestAdopt>(r)) return c.adopt;
      if (std::holds_alternative<RequestAsk>(r)) return c.ask;
      return ReplyOk{};
    });
    // A new controller for each row, so that the sentence and attachment of the row before cannot
    // satisfy the checks.
    make();
    controller->setText("fix");
    controller->drop({QUrl::fromLocalFile("/tmp/a.png")});
    controller->send();
    // A failure ends sending, whereas a success would stay in sending through the hand-off and run
    // into the timeout here.
    ASSERT_TRUE(waitUntil([&] { return !controller->sending(); }));
    EXPECT_EQ(controller->information().toStdString(), c.sentence);
    const auto all = names();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.requests);
    EXPECT_EQ(controller->text(), "fix");
    EXPECT_EQ(controller->attachments().size(), 1u);
    EXPECT_TRUE(controller->sendEnabled());
    EXPECT_EQ(closes, 0);
  }
}

TEST_F(AskControllerTest, DictatedTextIsSentAsVoiceEvenWhenEditedByHand) {
  Dictation dictation;
  make(false, &dictation);
  daemon->setAnswer([](const Request&) -> std::optional<Reply> { return ReplyAsked{AgentID("a1"), RouteUnavailable{"x"}}; });
  // Dictated words go straight into the field, and the edit by hand below does not turn the source
  // back to text.
  dictation.setText("open the readme");
  EXPECT_EQ(controller->text(), "open the readme");
  controller->setText("open the readme file");
  controller->send();
  ASSERT_TRUE(waitUntil([&] { return seen<RequestAsk>().size() == 1; }));
  EXPECT_EQ(seen<RequestAsk>()[0]._0.source, AskSource::voice);
  EXPECT_EQ(seen<RequestAsk>()[0]._0.text, "open the readme file");
  // The daemon's reply lands a moment after the request; the hand-off timer starts only then.
  ASSERT_TRUE(waitUntil([&] { return controller->handoff(); }));
  clock.advance(seconds(0.9));
  EXPECT_EQ(dictation.text(), "");
}

// ---- attachments, folder and keys

TEST_F(AskControllerTest, DropsTakeLocalFilesOnceEach) {
  // Of these five, two remain: the web page is no file, the second a.txt is a repeat, and the
  // share belongs to another host. QUrl itself calls a file URL with a host local, so the scheme
  // alone would let that one through.
  controller->drop({QUrl::fromLocalFile("/tmp/a.txt"), QUrl("https://example.com/page"), QUrl::fromLocalFile("/tmp/a.txt"),
                    QUrl("file://otherhost/share/b.txt"), QUrl::fromLocalFile("/tmp/b.txt")});
  // Repeats are also caught against files from an earlier drop.
  controller->drop({QUrl::fromLocalFile("/tmp/b.txt")});
  ASSERT_EQ(controller->attachments().size(), 2u);
  EXPECT_EQ(controller->attachments()[0], "/tmp/a.txt");
  EXPECT_EQ(controller->attachments()[1], "/tmp/b.txt");
}

TEST_F(AskControllerTest, LabelsOfTheBottomBar) {
  EXPECT_EQ(controller->folderLabel(), "In a new folder");
  model->setWorkspace("/home/me/project");
  EXPECT_EQ(controller->folderLabel(), "In project");

  EXPECT_EQ(controller->attachmentLabel(), "Point at it");
  controller->drop({QUrl::fromLocalFile("/tmp/notes.txt")});
  EXPECT_EQ(controller->attachmentLabel(), "With notes.txt");
  // One file is shown by name, several by their number: the one from before and these two make 3.
  controller->drop({QUrl::fromLocalFile("/tmp/b"), QUrl::fromLocalFile("/tmp/c")});
  EXPECT_EQ(controller->attachmentLabel(), "With 3 files");
  EXPECT_EQ(controller->dictateTitle(), "Dictate");
}

TEST_F(AskControllerTest, KeysWithControlAndWithout) {
  EXPECT_FALSE(controller->key(Qt::Key_O, 0));
  EXPECT_FALSE(controller->key(Qt::Key_P, 0));
  EXPECT_FALSE(controller->key(Qt::Key_Backspace, Qt::ControlModifier)) << "no attachment: the field's own";
  controller->drop({QUrl::fromLocalFile("/tmp/a"), QUrl::fromLocalFile("/tmp/b")});
  // Shift held along with Control does not matter. The newest attachment goes first, so b is
  // removed and a stays.
  EXPECT_TRUE(controller->key(Qt::Key_Backspace, Qt::ControlModifier | Qt::ShiftModifier));
  ASSERT_EQ(controller->attachments().size(), 1u);
  EXPECT_EQ(controller->attachments()[0], "/tmp/a");
  EXPECT_FALSE(controller->key(Qt::Key_Backspace, 0));

  // Ctrl+O: a chosen folder replaces the front's and its session.
  openSessionIn("/home/me/app");
  EXPECT_TRUE(controller->key(Qt::Key_O, Qt::ControlModifier));  // cancelled
  EXPECT_EQ(model->workspace(), "/home/me/app");
  chosen = "/home/me/elsewhere";
  EXPECT_TRUE(controller->key(Qt::Key_O, Qt::ControlModifier));
  EXPECT_EQ(model->workspace(), "/home/me/elsewhere");
  // The front must go too, or its session would still be on offer after the user chose a different
  // folder.
  EXPECT_FALSE(model->front());
  EXPECT_EQ(defaults.string(kWorkspaceKey), "/home/me/elsewhere");

  EXPECT_TRUE(controller->key(Qt::Key_Escape, 0));
  EXPECT_EQ(closes, 1);
}

TEST_F(AskControllerTest, PointAtItAddsTheShotOrSaysWhyNot) {
  QSignalSpy focus(controller.get(), &AskController::focusField);
  const std::pair<PointError, QString> refusals[] = {
      {PointError::noTool,
       "Point at it needs a screenshot tool: install gnome-screenshot, Spectacle, xfce4-screenshooter, maim, scrot "
       "or ImageMagick."},
      {PointError::waylandSession,
       "Point at it can't capture this Wayland session with the tools installed: it needs gnome-screenshot or "
       "Spectacle."},
      {PointError::noScreen, "Point at it finds no screen to capture in this session."},
  };
  for (const auto& [error, sentence] : refusals) {
    // The callback answers within the key press, so the sentence can be checked without waiting.
    nextCapture = error;
    EXPECT_TRUE(controller->key(Qt::Key_P, Qt::ControlModifier));
    EXPECT_EQ(controller->information(), sentence);
    EXPECT_TRUE(controller->attachments().empty());
  }

  // The last refusal's sentence is still showing at this point; a cancelled pick adds none of its
  // own and clears it.
  nextCapture = PointError::cancelled;
  controller->pointAtIt();
  EXPECT_EQ(controller->information(), "");
  EXPECT_TRUE(controller->attachments().empty());

  nextCapture = std::filesystem::path("/data/attachments/point-1.png");
  // Both calls get the same path and both are kept: unlike drops, shots are not checked for
  // repeats.
  controller->pointAtIt();
  controller->pointAtIt();
  EXPECT_EQ(controller->attachments().size(), 2u);
  // Three refusals, one cancelled pick and two shots make 6, so the field gets the focus back
  // after each outcome.
  EXPECT_EQ(focus.count(), 6);
}

}  // namespace
}  // namespace orvane
