#pragma once
// The stored hot key as this desktop writes it: "Ctrl+Alt+Space", with the
// modifiers in the order Ctrl, Alt, Shift, Super. The stored display text
// may come from another system ("⌥Space"), so it is never shown; the key
// code and modifier mask are the truth.
#include <QString>

#include "KelvoCore/settings.h"

namespace orvane {

QString keyNames(const kelvo::HotKey& key);
// The name of one stored key code alone ("Space", "K", "Return"); empty for
// a code with no key here.
QString keyName(uint32_t keyCode);

}  // namespace orvane
