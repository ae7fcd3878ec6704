import QtQuick
import Orvane.Theme

// The key of an action, in a small outlined capsule; silent to assistive
// technology (the action itself carries the key in its hint). The key is
// set in the sans face: the usual Linux monospaced faces draw O and 0 alike
// at this size, and Ctrl+O must not read as Ctrl+0.
Rectangle {
    id: hint
    required property Theme theme
    property string key

    implicitWidth: Math.max(18, label.implicitWidth + 12)
    implicitHeight: Math.max(16, label.implicitHeight)
    radius: height / 2
    color: "transparent"
    border.width: 1
    border.color: theme.inkHairline
    Accessible.ignored: true

    Text {
        id: label
        anchors.centerIn: parent
        text: hint.key
        textFormat: Text.PlainText
        font: hint.theme.labelFont
        color: hint.theme.inkMuted
    }
}
