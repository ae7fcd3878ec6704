/*
 * Supplies the About window's fixed texts, taking the stills' credits once at construction and
 * building the others at each read.
 */
#include "Orvane/settings/about_controller.h"

#include <QtGlobal>

#include "KelvoCore/brand.h"
#include "Orvane/welcome/still.h"

namespace orvane {
namespace {

QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// name() can run before credits_ exists because it reads only the brand constant.
AboutController::AboutController(const StillLibrary& stills, QObject* parent)
    : QObject(parent), credits_(stills.aboutCredits(name())) {}

QString AboutController::name() const { return fromView(kelvo::Brand::name); }

QString AboutController::version() const { return QStringLiteral("Version ") + fromView(kelvo::Brand::version); }

QString AboutController::licence() const {
  // qVersion() names the Qt loaded at run time, not the one compiled against.
  return QStringLiteral("Built with Qt %1, used under the GNU Lesser General Public License, version 3.")
      .arg(QString::fromLatin1(qVersion()));
}

}  // namespace orvane
