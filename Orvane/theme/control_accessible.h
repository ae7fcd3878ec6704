#pragma once
// What a screen reader is told about the app's Qt Quick controls, where Qt
// Quick 6.4 tells it wrong or nothing (measured with Orca 43 on the bus):
//  - a disabled control reads as usable (no `disabled` state, so no
//    "grayed"): here it is disabled;
//  - a button lists Press twice (once from its role, once from its
//    handler): here each action once;
//  - a control's role and checked state are reset to its type's own when
//    accessibility starts (a segment reads as a push button, never
//    "selected"); a masked field has no name; an element has no named
//    actions and no value text.
// An item says what it needs through properties it declares:
//   accessibleRole (int, a QAccessible::Role; -1 or absent: its own),
//   accessibleChecked (bool: checkable, and checked when true),
//   accessibleValue (string: the value as said, for a spin box),
//   accessibleLabel (string: the name of a masked field),
//   accessibleActions (list of names) with a signal accessibleAction(string)
//   emitted when assistive technology does one of them.
#include <QtGlobal>

namespace orvane {

// Gives the app's controls the interface above when `loadedQt` (the version
// of the Qt running) is the one this was built with; once per process, the
// first call decides, and says whether it is installed. The interface reads
// Qt Quick's private item data as that Qt lays it out, and Debian exports
// Qt's private symbols unversioned: another patch release loads without an
// error. Against any other Qt the controls keep Qt Quick's own interface
// and the log says so once. Every Theme installs it, and each window is
// made with its theme: an item's interface is made when its accessibility
// starts, and kept.
bool installControlAccessibility(const char* loadedQt = qVersion());

}  // namespace orvane
