#include "Orvane/shell/app_icon.h"

namespace orvane::shell {

QIcon appIcon() {
  // Built in, so a build run from its folder shows it too.
  static const QIcon builtIn(QStringLiteral(":/orvane/com.marlet.orvane.png"));
  return QIcon::fromTheme(QStringLiteral("com.marlet.orvane"), builtIn);
}

}  // namespace orvane::shell
