/*
 * Turns a stored key code and modifier mask into the text shown for a hot key. keyNames lists the
 * modifiers and asks keyName for the key, which goes by the code's keysym.
 */
#include "Orvane/theme/key_names.h"

#include <QChar>
#include <QStringList>

#include "Orvane/hotkey/key_map.h"

namespace orvane {

QString keyName(uint32_t keyCode) {
  const auto keysym = keysymOfStoredKey(keyCode);
  if (!keysym) return {};
  switch (*keysym) {
    case ' ':
      return QStringLiteral("Space");
    case 0xff0d:
      return QStringLiteral("Return");
    case 0xff09:
      return QStringLiteral("Tab");
    case 0xff1b:
      return QStringLiteral("Esc");
    default:
      // A Latin-1 keysym equals its character code: 0x6b is k, shown as K.
      return QString(QChar(static_cast<char16_t>(*keysym))).toUpper();
  }
}

QString keyNames(const kelvo::HotKey& key) {
  if (key.keyCode == kDoubleTapKeyCode) return QStringLiteral("Alt Alt");
  QStringList parts;
  if (key.modifiers & kStoredControl) parts << QStringLiteral("Ctrl");
  if (key.modifiers & kStoredAlt) parts << QStringLiteral("Alt");
  if (key.modifiers & kStoredShift) parts << QStringLiteral("Shift");
  if (key.modifiers & kStoredSuper) parts << QStringLiteral("Super");
  const QString name = keyName(key.keyCode);
  // A code without a name still shows as its number.
  parts << (name.isEmpty() ? QStringLiteral("Key %1").arg(key.keyCode) : name);
  return parts.join('+');
}

}  // namespace orvane
