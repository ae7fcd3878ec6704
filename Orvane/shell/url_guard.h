#pragma once
// QML loads only what ships with the app: qrc: resources and local files.
// Any other URL a view is handed (an image in an agent's summary, a link
// from a session file) becomes a resource that does not exist, so nothing
// is fetched from the network or another scheme.
#include <QQmlAbstractUrlInterceptor>

class QQmlEngine;

namespace orvane::shell {

class LocalUrlsOnly final : public QQmlAbstractUrlInterceptor {
 public:
  QUrl intercept(const QUrl& url, DataType type) override;
  // What a refused URL becomes: it fails to load, locally.
  static QUrl refused();
};

// Installs one interceptor on `engine` for the engine's life.
void allowLocalUrlsOnly(QQmlEngine& engine);

}  // namespace orvane::shell
