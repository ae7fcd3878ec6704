import QtQuick
import QtQuick.Window

// The welcome window. The shell sets its title, size and frame; the window
// hosts one content view, which takes the window's controller and its
// theme (forced dark: the first run is a night screen).
Window {
    id: window

    required property QtObject controller
    required property QtObject theme

    color: theme.nightCanvas

    WelcomeView {
        objectName: "content"
        anchors.fill: parent
        controller: window.controller
        theme: window.theme
    }
}
