import QtQuick

// The key cap beside an action; hidden from assistive technology.
Rectangle {
    required property QtObject theme
    property string key
    implicitWidth: Math.max(18, label.implicitWidth + 12)
    implicitHeight: Math.max(16, label.implicitHeight + 2)
    radius: height / 2
    color: "transparent"
    border.width: 1
    border.color: theme.hairline
    Accessible.ignored: true
    Text {
        id: label
        anchors.centerIn: parent
        text: parent.key
        textFormat: Text.PlainText
        font.family: parent.theme.mono
        font.pointSize: 10.5
        font.weight: Font.Medium
        color: parent.theme.muted
    }
}
