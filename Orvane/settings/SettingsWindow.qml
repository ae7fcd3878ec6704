import QtQuick
import QtQuick.Window

// The settings window. The shell sets its title, size and frame; the window
// hosts one content view, which takes the window's controller and theme.
Window {
    id: window

    required property QtObject controller
    required property QtObject theme

    color: theme.inkPaper

    SettingsView {
        objectName: "content"
        anchors.fill: parent
        controller: window.controller
        theme: window.theme
    }
}
