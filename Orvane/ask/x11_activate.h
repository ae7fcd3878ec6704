#pragma once
// Asks the X11 window manager to give a window the focus. A window shown
// in answer to a global hot key or another process's request has no recent
// user input of its own, so the window manager's focus-stealing prevention
// would leave the focus where it was; a request with the source of a pager
// (as a taskbar click sends) is honoured. Does nothing without an X display.
#include <cstdint>

namespace orvane {

// On the given connection (the application's own, saving a connection per
// call), else on one of its own.
bool activateX11Window(uint32_t window, void* xcbConnection = nullptr);

}  // namespace orvane
