#pragma once
// The app's icon for its windows' title bars and the window switcher: the
// installed theme icon when the desktop has one, else the one built in.
#include <QIcon>

namespace orvane::shell {

QIcon appIcon();

}  // namespace orvane::shell
