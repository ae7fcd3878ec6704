#pragma once
// Qt's own messages quote outside text too (a QML error naming a file, a
// value an agent wrote): they are escaped as the app's log lines are, then
// go where Qt would have sent them.
namespace orvane {

// Installs the escaping in front of the message handler in place now.
void escapeQtMessages();

}  // namespace orvane
