import QtQuick
import QtQuick.Window

// The inbox window. The shell sets its title, size and frame; the window
// hosts one content view, which takes the window's controller, its theme
// and the night backdrops of the empty state (by still name).
Window {
    id: window

    required property QtObject controller
    required property QtObject theme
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
