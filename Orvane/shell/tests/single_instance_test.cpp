// The single instance's bus service on a private bus: calls of this user act
// in the order sent and are answered; an argument too long for a link is
// refused with nothing done, and the service answers the next call.
#include "Orvane/shell/single_instance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "testing/private_bus.h"

namespace orvane::shell {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    ASSERT_EQ(server.claim(), InstanceServer::Claim::first);
    for (auto [signal, name] : {std::pair{&InstanceServer::askToggled, "toggle"}, {&InstanceServer::inboxShown, "inbox"}})
      QObject::connect(&server, signal, [this, name = QString(name)] { seen << name; });
    QObject::connect(&server, &InstanceServer::urlOpened, [this](const QString& url) { seen << url.left(40); });
  }

  // Sends every call at once, then waits for all the replies: each reply's
  // error name, empty for a reply that is not an error.
  QStringList callAll(const std::vector<std::pair<QString, QVariantList>>& calls) {
    std::vector<std::unique_ptr<QDBusPendingCallWatcher>> pending;
    for (const auto& [method, arguments] : calls) {
      QDBusMessage message = QDBusMessage::createMethodCall(name, kObjectPath, kInterface, method);
      message.setArguments(arguments);
      pending.push_back(std::make_unique<QDBusPendingCallWatcher>(client.asyncCall(message, 10000)));
    }
    QStringList errors;
    for (auto& call : pending) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return call->isFinished(); }, 10000));
      errors << (call->isError() ? call->error().name() : QString());
    }
    return errors;
  }

  kelvo::testing::PrivateBus bus;
  const QString name = busName("/data/root");
  InstanceServer server{name, bus.connect()};
  QDBusConnection client = bus.connect();
  QStringList seen;
};

TEST_F(SingleInstanceTest, CallsOfThisUserActInTheOrderSentAndAreAnswered) {
  const QStringList errors = callAll({{"OpenURL", {"orvane://ask?dir=/a"}},
                                      {"ToggleAsk", {}},
                                      {"OpenURL", {"orvane://ask?dir=/b"}},
                                      {"ShowInbox", {}},
                                      {"ToggleAsk", {}}});
  EXPECT_EQ(errors, QStringList(5, QString()));
  EXPECT_EQ(seen, (QStringList{"orvane://ask?dir=/a", "toggle", "orvane://ask?dir=/b", "inbox", "toggle"}));
}

TEST_F(SingleInstanceTest, AnArgumentTooLongForALinkIsRefusedAndTheNextCallIsServed) {
  const QString longest = "orvane://ask?dir=/" + QString(kMaxArgumentLength - 18, u'a');
  ASSERT_EQ(longest.size(), kMaxArgumentLength);
  const QStringList errors = callAll({{"OpenURL", {longest + "a"}},
                                      {"OpenURL", {QString(4 * kMaxArgumentLength, u'\n')}},
                                      {"ShowInbox", {}},
                                      {"OpenURL", {longest}}});
  EXPECT_EQ(errors, (QStringList{"org.freedesktop.DBus.Error.InvalidArgs", "org.freedesktop.DBus.Error.InvalidArgs",
                                 QString(), QString()}));
  EXPECT_EQ(seen, (QStringList{"inbox", longest.left(40)}));
}

}  // namespace
}  // namespace orvane::shell
