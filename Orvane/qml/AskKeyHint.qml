import QtQuick

// A key name in a small outlined box, hidden from assistive technology.
Rectangle {
    property string key
    property color ink: "#6f6a64"
    property color line: "#c9c4bd"
    width: label.implicitWidth + 8
    height: label.implicitHeight + 2
    radius: 3
    color: "transparent"
    border.width: 1
    border.color: line
    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    Accessible.ignored: true
    Text {
        id: label
        anchors.centerIn: parent
        text: parent.key
        textFormat: Text.PlainText
        font.pixelSize: 10
        color: parent.ink
    }
}
