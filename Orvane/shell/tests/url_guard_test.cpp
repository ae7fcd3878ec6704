// Views load nothing but qrc: and file: URLs.
#include "Orvane/shell/url_guard.h"

#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlComponent>
#include <QQmlNetworkAccessManagerFactory>
#include <QTest>
#include <QQmlEngine>

#include <memory>

#include <gtest/gtest.h>

#include "Orvane/tests/support/qml_warnings.h"

namespace orvane::shell {
namespace {

TEST(LocalUrlsOnly, KeepsResourcesAndLocalFilesOnly) {
  struct Case {
    const char* url;
    bool kept;
  };
  const Case cases[] = {
      {"qrc:/qt-project.org/imports/Orvane/Inbox/InboxWindow.qml", true},
      {"file:///usr/share/pixmaps/x.png", true},
      {"mark.png", true},
      {"", true},
      {"http://127.0.0.1:9/pixel.png", false},
      {"https://example.invalid/pixel.png", false},
      {"data:image/png;base64,AAAA", false},
      {"ftp://example.invalid/View.qml", false},
      {"file://example.invalid/share/View.qml", false},
      {"image://provider/x", false},
  };
  LocalUrlsOnly guard;
  for (const Case& c : cases) {
    const QUrl url(QString::fromLatin1(c.url));
    for (auto type : {QQmlAbstractUrlInterceptor::QmlFile, QQmlAbstractUrlInterceptor::UrlString})
      EXPECT_EQ(guard.intercept(url, type), c.kept ? url : LocalUrlsOnly::refused()) << c.url;
  }
}

// The engine's network requests, recorded; they go to a closed loopback port.
class RecordingNetwork final : public QQmlNetworkAccessManagerFactory {
 public:
  // Images are fetched on the engine's reader thread, views on the main one.
  class Seen {
   public:
    void add(const QString& url) {
      QMutexLocker lock(&mutex_);
      urls_.push_back(url);
    }
    QStringList urls() const {
      QMutexLocker lock(&mutex_);
      return urls_;
    }

   private:
    mutable QMutex mutex_;
    QStringList urls_;
  };
  class Manager final : public QNetworkAccessManager {
   public:
    explicit Manager(Seen& seen, QObject* parent) : QNetworkAccessManager(parent), seen_(seen) {}

   protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
      seen_.add(request.url().toString());
      return QNetworkAccessManager::createRequest(op, request, data);
    }

   private:
    Seen& seen_;
  };
  QNetworkAccessManager* create(QObject* parent) override { return new Manager(seen, parent); }
  Seen seen;
};

QStringList fetchedBy(bool guarded) {
  // The loads fail (or are refused), and the view says so.
  const orvane::testing::ExpectedQmlWarnings failedLoads;
  RecordingNetwork network;
  QQmlEngine engine;
  engine.setNetworkAccessManagerFactory(&network);
  if (guarded) allowLocalUrlsOnly(engine);
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nItem {\n"
                    "  readonly property bool settled: image.status !== Image.Loading && loader.status !== Loader.Loading\n"
                    "  Image { id: image; source: \"http://127.0.0.1:9/pixel.png\" }\n"
                    "  Loader { id: loader; source: \"http://127.0.0.1:9/View.qml\" }\n}",
                    QUrl::fromLocalFile("/nowhere/View.qml"));
  std::unique_ptr<QObject> view(component.create());
  EXPECT_TRUE(view) << component.errorString().toStdString();
  // Both loads have ended (the port is closed, so they fail) or were never
  // started: every fetch the view makes has been asked for by then.
  if (view) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->property("settled").toBool(); }, 30000));
  }
  return network.seen.urls();
}

TEST(LocalUrlsOnly, AnEngineWithTheGuardFetchesNothing) {
  EXPECT_FALSE(fetchedBy(false).isEmpty()) << "without the guard the view fetches";
  EXPECT_EQ(fetchedBy(true), QStringList());
}

}  // namespace
}  // namespace orvane::shell
