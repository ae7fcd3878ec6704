import QtQuick
import QtQuick.Window
import Orvane.Inbox
import Orvane.Theme

// The inbox window. The shell sets its title, size and frame; the window
// hosts one content view, which takes the window's controller, its theme
// and the night backdrops of the empty state (by still name).
Window {
    id: window

    required property InboxController controller
    required property Theme theme
    property var stills: ({})

    color: theme.inkPaper

    InboxView {
        objectName: "content"
        anchors.fill: parent
        controller: window.controller
        theme: window.theme
        stills: window.stills
    }
}
