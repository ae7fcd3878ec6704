import QtQuick
import Orvane.Inbox
import Orvane.Theme

// The product's name and, while there is something to do, "Inbox" with its
// counters; read out as one element.
Item {
    id: header
    required property Theme theme
    required property InboxController controller
    readonly property bool empty: controller.inboxEmpty

    implicitHeight: Math.max(empty ? 64 : 0, content.implicitHeight) + 18 + (empty ? 12 : 16)
    Accessible.role: Accessible.Grouping
    Accessible.name: controller.brand + (empty ? "" : ", Inbox")

    Item {
        id: content
        x: 28
        width: header.width - 56
        anchors.bottom: parent.bottom
        anchors.bottomMargin: header.empty ? 12 : 16
        implicitHeight: Math.max(titles.implicitHeight, counts.implicitHeight)
        height: implicitHeight

        Column {
            id: titles
            anchors.bottom: parent.bottom
            spacing: 4
            Caps { theme: header.theme; text: header.controller.brand }
            Text {
                textFormat: Text.PlainText
                visible: !header.empty
                text: "Inbox"
                font.family: header.theme.titleFamily
                font.pixelSize: 40
                font.weight: Font.Light
                color: header.theme.inkPrimary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Column {
            id: counts
            visible: !header.empty
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            spacing: 2
            Accessible.role: Accessible.StaticText
            Accessible.name: header.controller.summary
            Repeater {
                model: header.controller.counters
                Row {
                    id: counter
                    readonly property Theme theme: header.theme // qmllint disable unqualified
                    required property var modelData
                    anchors.right: parent.right
                    spacing: 8
                    Accessible.ignored: true
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: parent.modelData.number
                        font.family: counter.theme.monoFamily
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        color: counter.theme.inkPrimary
                    }
                    Caps {
                        anchors.verticalCenter: parent.verticalCenter
                        theme: counter.theme
                        text: parent.modelData.caption
                        // The column's summary says the counts.
                        Accessible.ignored: true
                    }
                }
            }
        }
    }
}
