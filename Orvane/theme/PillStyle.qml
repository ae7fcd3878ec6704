import QtQuick
import Orvane.Theme

// The capsule button of every screen: `primary` is filled with the ink, a
// secondary pill is an outline. Sizes are in the design's points (pixels).
Pressable {
    id: pill
    property bool primary: false
    // A secondary pill's outline; a pill whose outline is all that shows it
    // is a button (a stepper's) takes a stronger ink.
    property color outline: theme.inkFaint

    leftPadding: 18
    rightPadding: 18
    topPadding: 0
    bottomPadding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: 30
    opacity: enabled && !busy ? (down ? 0.7 : 1.0) : 0.35
    font.pixelSize: 13
    font.weight: Font.Medium
    focusRadius: height / 2

    contentItem: Text {
        text: pill.text
        textFormat: Text.PlainText
        font: pill.font
        color: pill.primary ? pill.theme.inkPaper : pill.theme.inkPrimary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: height / 2
        color: pill.primary ? pill.theme.inkPrimary : "transparent"
        border.width: pill.primary ? 0 : 1
        border.color: pill.outline
    }
}
