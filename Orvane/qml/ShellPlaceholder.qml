import QtQuick

// Stands in for a window's view until that view is built: the window's name
// on a quiet ground. It takes the controller as the real views do.
Item {
    id: placeholder

    property QtObject controller
    property string caption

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
}
