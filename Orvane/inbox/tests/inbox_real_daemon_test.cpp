// The road of one answer through the real kelvod: a stand-in `claude` asks
// leave for a tool through the daemon's own approval bridge (the MCP server
// the daemon configures for the turn), the inbox answers it with its keys,
// takes the answer back, answers again and lets the undo window run out;
// the turn then finishes and its result card is cleared.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/tests/support/real_daemon.h"

namespace orvane {
namespace {

using namespace kelvo;
using namespace inbox_testing;
namespace fs = std::filesystem;

class InboxRealDaemonTest : public ::testing::Test, public testing::RealDaemonServices {
 protected:
  InboxRealDaemonTest() {
    installAskingClaude(dir / "home");
    model_ = std::make_unique<AppModel>(launcherServices());
    inbox_ = std::make_unique<InboxController>(*model_, clock, [](const std::string&) {});
  }

  ~InboxRealDaemonTest() override {
    inbox_.reset();
    model_.reset();
  }

  Reply request(Request r) { return testing::requestThrough(*model_, std::move(r)); }

  bool press(const char* text) { return inbox_->key(text[0] - 'a' + Qt::Key_A, 0, text, false); }
  bool questionCard() const {
    return !inbox_->items().empty() && std::holds_alternative<InboxItem::QuestionCase>(inbox_->items().front().item);
  }

  std::unique_ptr<AppModel> model_;
  std::unique_ptr<InboxController> inbox_;
};

TEST_F(InboxRealDaemonTest, AQuestionIsAnsweredUndoneAnsweredAgainAndItsResultCleared) {
  ASSERT_TRUE(testing::startConnected(*model_, 60000)) << "no daemon came up";
  inbox_->show();
  fs::create_directories(dir / "work");
  Ask ask;
  ask.text = "run the tests";
  ask.workspace = (dir / "work").string();
  const Reply asked = request(RequestAsk{ask});
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(asked)) << caseName(asked);
  const AgentID agent = std::get<ReplyAsked>(asked).agent;

  ASSERT_TRUE(waitUntil([&] { return questionCard(); }, 60000)) << "no question card";
  const Question question = std::get<InboxItem::QuestionCase>(inbox_->items().front().item).question;
  EXPECT_EQ(question.title(), "Allow Bash?");
  EXPECT_EQ(inbox_->currentRowText().toStdString(), inbox_->items().front().id());
  // A card that came by itself takes an answer once it has shown a moment.
  QTest::qWait(1000);

  // 1 answers; the toast counts down; Ctrl+Z takes it back.
  ASSERT_TRUE(inbox_->key(Qt::Key_1, 0, "1", false));
  ASSERT_TRUE(waitUntil([&] { return model_->toast().has_value() && !questionCard(); }, 30000));
  EXPECT_EQ(inbox_->footerMode(), "toast");
  EXPECT_EQ(inbox_->footerText(), "Allow");
  const double first = inbox_->toastBarWidth();
  QTest::qWait(300);
  EXPECT_LT(inbox_->toastBarWidth(), first);
  EXPECT_GT(inbox_->toastBarWidth(), 0);
  ASSERT_TRUE(inbox_->key(Qt::Key_Z, Qt::ControlModifier, "\x1a", false));
  ASSERT_TRUE(waitUntil([&] { return questionCard(); }, 30000)) << "the undo did not bring the card back";
  EXPECT_FALSE(model_->toast());

  // Answered again and left alone: the daemon carries it out after the window.
  ASSERT_TRUE(inbox_->key(Qt::Key_1, 0, "1", false));
  ASSERT_TRUE(waitUntil([&] { return model_->toast().has_value(); }, 30000));
  ASSERT_TRUE(waitUntil([&] { return !model_->toast().has_value(); }, 30000));
  ASSERT_TRUE(waitUntil(
      [&] {
        return !inbox_->items().empty() &&
               std::holds_alternative<InboxItem::ResultCase>(inbox_->items().front().item);
      },
      60000))
      << "no result card";
  const InboxItem::ResultCase result = std::get<InboxItem::ResultCase>(inbox_->items().front().item);
  EXPECT_EQ(result.agent.id, agent);
  ASSERT_TRUE(result.turn.outcome);
  EXPECT_EQ(result.turn.outcome->summary.display(), "Ran make test: all 12 tests pass.");

  QTest::qWait(1000);
  ASSERT_TRUE(press("e"));
  ASSERT_TRUE(waitUntil([&] { return inbox_->items().empty(); }, 30000)) << "the result card stayed";
  EXPECT_FALSE(model_->state().agents.at(agent).unread);
}

}  // namespace
}  // namespace orvane
