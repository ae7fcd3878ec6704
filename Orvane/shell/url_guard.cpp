#include "Orvane/shell/url_guard.h"

#include <QQmlEngine>

#include "KelvoCore/log.h"

namespace orvane::shell {

QUrl LocalUrlsOnly::refused() { return QUrl(QStringLiteral("qrc:/refused")); }

QUrl LocalUrlsOnly::intercept(const QUrl& url, DataType) {
  if (url.isEmpty()) return url;
  // A relative path resolves against the qrc: or file: folder of its view.
  const QString scheme = url.scheme();
  const bool local = scheme.isEmpty() || scheme == QLatin1String("qrc") || scheme == QLatin1String("file");
  if (local && url.host().isEmpty()) return url;
  kelvo::log::info("app", "refused to load a URL in a view (scheme \"" + scheme.toStdString() + "\")");
  return refused();
}

void allowLocalUrlsOnly(QQmlEngine& engine) {
  static LocalUrlsOnly interceptor;
  engine.addUrlInterceptor(&interceptor);
}

}  // namespace orvane::shell
