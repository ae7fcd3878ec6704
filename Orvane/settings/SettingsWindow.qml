import QtQuick
import QtQuick.Window
import Orvane.Settings
import Orvane.Theme

// The settings window. The shell sets its title, size and frame; the window
// hosts one content view, which takes the window's controller and theme.
//
// A screen reader says the window's name, then the focused control, only
// when the focus moves after the window has become active: Qt hands the
// focus back before it reports the activation, and Orca then says the
// control alone (an opening window) or the window alone (one brought back).
// So while the window is not active the focus waits on an item that says
// nothing, and goes on once it is active: on the section picker after each
// show (closing only hides the window; no key acts on a control left
// focused on an earlier visit), else where it was.
Window {
    id: window

    required property SettingsController controller
    required property Theme theme

    color: theme.inkPaper

    property bool opened: false
    property Item resumed: null

    // A closed window may never hear that it is no longer active (Qt drops
    // its native window), so a show puts the focus to wait as well.
    onVisibleChanged: {
        opened = visible
        waiting.forceActiveFocus()
    }
    onActiveFocusItemChanged: if (activeFocusItem && activeFocusItem !== waiting) resumed = activeFocusItem
    onActiveChanged: {
        if (!active) {
            waiting.forceActiveFocus()
        } else if (opened || !resumed || !resumed.visible) {
            opened = false
            content.focusSection()
        } else {
            resumed.forceActiveFocus(Qt.ActiveWindowFocusReason)
        }
    }

    SettingsView {
        id: content
        objectName: "content"
        anchors.fill: parent
        controller: window.controller
        theme: window.theme
    }

    Item {
        id: waiting
        objectName: "focusWaiting"
        focus: true
    }
}
