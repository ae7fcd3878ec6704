import QtQuick
import QtQuick.Window
import Orvane.Settings
import Orvane.Theme

// About Orvane: the name and version, the night stills' credits and the
// toolkit's licence, each plain text. The shell sets the window's title,
// size and frame.
Window {
    id: window

    required property AboutController controller
    required property Theme theme

    color: theme.inkPaper

    // The window's one stop for the keyboard, so it opens with the focus
    // on something a screen reader reads: a panel named by the app and its
    // version, over the credits and the licence, which Orca reads after it.
    // Nothing here is operated, so no ring marks it; Escape closes.
    Column {
        objectName: "content"
        x: 32
        y: 28
        width: window.width - 64
        spacing: 6
        focus: true
        activeFocusOnTab: true
        Accessible.role: Accessible.Pane
        Accessible.name: window.controller.name + ", " + window.controller.version

        Text {
            width: parent.width
            text: window.controller.name
            textFormat: Text.PlainText
            color: window.theme.inkPrimary
            font.family: window.theme.titleFamily
            font.pixelSize: 32
            font.weight: Font.Light
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            width: parent.width
            text: window.controller.version
            textFormat: Text.PlainText
            color: window.theme.inkPrimary
            font.pixelSize: 13
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { width: 1; height: 12 }
        Text {
            objectName: "credits"
            width: parent.width
            text: window.controller.credits
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            lineHeight: 1.2
            color: window.theme.inkMuted
            font.pixelSize: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { width: 1; height: 12 }
        Text {
            width: parent.width
            text: window.controller.licence
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: window.theme.inkMuted
            font.pixelSize: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
