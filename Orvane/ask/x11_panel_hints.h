#pragma once
// Marks an X11 window as a panel that belongs to no one desktop: out of the
// task bar, the pager and the window switcher's list, on every desktop. A
// window manager forgets these when the window is unmapped, and reads them
// when it maps it, so they are written before every show. Qt keeps what it
// finds in the window's state when it adds its own (stays on top). Does
// nothing without an X display.
#include <cstdint>

namespace orvane {

bool markX11Panel(uint32_t window, void* xcbConnection);
// The same, and staying above other windows (the panel's), asked of the
// window manager for a mapped window. A show that
// follows a hide closely can write the hints before the window manager has
// withdrawn the window, which then erases them: asked again once the
// window is on screen, they hold whatever the order was.
bool keepX11Panel(uint32_t window, void* xcbConnection);

}  // namespace orvane
