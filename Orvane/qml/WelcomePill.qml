import QtQuick

// A capsule button: filled for a screen's main action, outlined otherwise.
Item {
    id: root
    property string text
    property bool primary: true
    property color ink: "#EDE8F0"        // Ink.primary on the night appearance
    property color paper: "#1E1E1E"      // Ink.paper
    property color faint: "#5E5E5E"      // Ink.faint
    signal clicked()

    implicitWidth: label.implicitWidth + 36
    implicitHeight: 30
    opacity: !enabled ? 0.35 : (area.pressed ? 0.7 : 1.0)

    Accessible.role: Accessible.Button
    Accessible.name: root.text
    Accessible.onPressAction: if (root.enabled) root.clicked()
    activeFocusOnTab: true
    Keys.onSpacePressed: if (root.enabled) root.clicked()
    Keys.onReturnPressed: if (root.enabled) root.clicked()

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.primary ? root.ink : "transparent"
        border.width: root.primary ? 0 : 1
        border.color: root.faint
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        textFormat: Text.PlainText
        color: root.primary ? root.paper : root.ink
        font.pixelSize: 13
        font.weight: Font.Medium
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: root.enabled
        onClicked: root.clicked()
    }
}
