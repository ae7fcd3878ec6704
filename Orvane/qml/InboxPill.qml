import QtQuick

// A capsule button: filled for the main choice, outlined otherwise.
Rectangle {
    id: pill
    required property QtObject theme
    property string text
    property bool primary: false
    property string hint
    signal clicked()

    implicitWidth: label.implicitWidth + 36
    implicitHeight: 30
    radius: height / 2
    color: primary ? theme.primary : "transparent"
    border.width: primary ? 0 : 1
    border.color: theme.faint
    opacity: !enabled ? 0.35 : (area.pressed ? 0.7 : 1.0)
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: hint
    Accessible.onPressAction: if (enabled) clicked()

    Text {
        id: label
        anchors.centerIn: parent
        text: pill.text
        textFormat: Text.PlainText
        font.pointSize: 13
        font.weight: Font.Medium
        color: pill.primary ? pill.theme.paper : pill.theme.primary
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: pill.enabled
        onClicked: pill.clicked()
    }
}
