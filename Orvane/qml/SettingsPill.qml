import QtQuick
import QtQuick.Controls

// The window's buttons: a filled pill for the main action, an outlined one
// otherwise.
AbstractButton {
    id: pill
    property bool primary: false

    readonly property color ink: "#1d1c1a"
    readonly property color paper: "#f6f4ef"

    leftPadding: 14
    rightPadding: 14
    topPadding: 5
    bottomPadding: 5
    focusPolicy: Qt.StrongFocus
    opacity: enabled ? 1 : 0.4
    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Text {
        text: pill.text
        textFormat: Text.PlainText
        color: pill.primary ? pill.paper : pill.ink
        font.pixelSize: 12
        font.weight: Font.Medium
        horizontalAlignment: Text.AlignHCenter
    }
    background: Rectangle {
        radius: height / 2
        color: pill.primary ? pill.ink : "transparent"
        border.color: pill.ink
        border.width: pill.primary ? 0 : 1
    }
}
