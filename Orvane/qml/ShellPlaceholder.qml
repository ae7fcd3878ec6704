import QtQuick
import QtQuick.Controls

// Stands in for a window's view until that view is built: the window's name
// on a quiet ground, and a button when the window must lead somewhere. It
// takes the controller as the real views do.
Item {
    id: placeholder

    property QtObject controller
    property string caption
    property string actionText

    signal activated()

    readonly property color ground: "#f3f1ec"
    readonly property color ink: "#3a3a3c"
    readonly property string family: "serif"

    Rectangle {
        anchors.fill: parent
        color: placeholder.ground
    }

    Text {
        anchors.centerIn: parent
        text: placeholder.caption
        textFormat: Text.PlainText
        color: placeholder.ink
        font.family: placeholder.family
        font.pixelSize: 28
        font.weight: Font.Light
    }

    Button {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 48
        visible: placeholder.actionText !== ""
        text: placeholder.actionText
        onClicked: placeholder.activated()
    }
}
