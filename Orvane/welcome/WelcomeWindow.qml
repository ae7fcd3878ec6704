import QtQuick
import QtQuick.Window
import Orvane.Theme
import Orvane.Welcome

// The welcome window. The shell sets its title, size and frame; the window
// hosts one content view, which takes the window's controller and its
// theme (forced dark: the first run is a night screen).
Window {
    id: window

    required property WelcomeController controller
    required property Theme theme

    color: theme.nightCanvas

    OnboardingView {
        objectName: "content"
        anchors.fill: parent
        focus: true
        controller: window.controller
        theme: window.theme
    }
}
