import QtQuick

// A rounded button of the ask view: filled when primary, outlined otherwise.
Rectangle {
    id: pill
    property string text
    property bool primary: false
    signal clicked()

    readonly property color ink: "#1d1b19"
    readonly property color fillText: "#fbfaf7"
    readonly property color line: "#c9c4bd"

    width: label.implicitWidth + 24
    height: 26
    radius: 13
    opacity: enabled ? 1 : 0.4
    color: primary ? ink : "transparent"
    border.width: primary ? 0 : 1
    border.color: line
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()

    Text {
        id: label
        anchors.centerIn: parent
        text: pill.text
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: Font.Medium
        color: pill.primary ? pill.fillText : pill.ink
    }
    MouseArea {
        anchors.fill: parent
        enabled: pill.enabled
        onClicked: pill.clicked()
    }
}
