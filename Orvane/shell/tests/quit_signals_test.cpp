// SIGTERM and SIGINT while the main thread never returns to the event loop:
// the pipe goes unread, yet the second signal ends the process by its own
// default action. Each case runs in a child (a death test), raising the
// signals itself as the handler takes them one at a time.
#include "Orvane/shell/quit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

class QuitSignalsTest : public ::testing::Test {
 protected:
  // The child starts afresh from main: no threads of the parent's Qt in it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QuitSignalsTest, ASecondSignalEndsTheProcessWhileTheMainThreadIsBlocked) {
  struct Case {
    const char* name;
    int first, second;
  };
  const Case cases[] = {
      {"SIGTERM twice", SIGTERM, SIGTERM}, {"SIGINT twice", SIGINT, SIGINT}, {"SIGTERM then SIGINT", SIGTERM, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          QuitSignals quit;
          ::raise(c.first);
          ::raise(c.second);
          // Still here: the event loop never ran, so only the handler could end it.
          ::_exit(0);
        },
        ::testing::KilledBySignal(c.second), "");
  }
}

// One signal alone is left to the quit path, which the event loop reaches.
TEST_F(QuitSignalsTest, OneSignalGoesToTheQuitPath) {
  QuitSignals quit;
  QSignalSpy requested(&quit, &QuitSignals::quitRequested);
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(requested.wait(5000));
  EXPECT_EQ(requested.takeFirst().at(0).toInt(), SIGTERM);
}

}  // namespace
}  // namespace orvane::shell
