#pragma once
// libdbus stops reading a connection while the messages it has handed out
// hold more than 63 MiB, and starts again from whichever thread frees the
// last of them. Qt 6.4 then re-enables its socket notifier from that
// thread, which Qt refuses ("Socket notifiers cannot be enabled or disabled
// from another thread"): the connection never reads again, so every later
// call, reply and notification answer is lost. One call of 70 MB to an
// object of this process is enough; the bus lets through 128 MiB.
#include <QDBusConnection>

namespace orvane::shell {

// Lifts the limit on `bus`, so its reading never pauses: what a pause would
// save, a message at a time, is far less than a lost connection costs.
// False, logged, when libdbus is not reachable from here.
bool keepReadingLargeMessages(const QDBusConnection& bus);

}  // namespace orvane::shell
