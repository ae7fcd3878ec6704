import QtQuick
import QtQuick.Window
import Orvane.Settings
import Orvane.Theme

// The settings window. The shell sets its title, size and frame; the window
// hosts one content view, which takes the window's controller and theme.
Window {
    id: window

    required property SettingsController controller
    required property Theme theme

    color: theme.inkPaper

    // Closing only hides the window; each show starts on the section picker.
    onVisibleChanged: if (visible) content.focusSection()

    SettingsView {
        id: content
        objectName: "content"
        anchors.fill: parent
        controller: window.controller
        theme: window.theme
    }
}
