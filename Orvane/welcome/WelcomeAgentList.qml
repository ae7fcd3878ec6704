import QtQuick
import Orvane.Theme
import Orvane.Welcome

// One row per detected agent tool, then the report's notes on the user's
// settings that routing works around. `list` is an AgentList.
Column {
    id: root
    required property AgentList list
    required property Theme theme

    Repeater {
        model: root.list
        delegate: Item {
            id: row
            readonly property Theme theme: root.theme // qmllint disable unqualified
            required property string name
            required property string mark
            required property string detail
            required property bool installed
            required property bool usable
            required property bool fragile
            required property string accessibleText

            width: root.width // qmllint disable unqualified
            height: nameText.implicitHeight + 22
            Accessible.role: Accessible.StaticText
            Accessible.name: row.accessibleText

            Item {
                id: markBox
                anchors.left: parent.left
                anchors.verticalCenter: nameText.verticalCenter
                width: 10
                height: 10
                Rectangle {
                    anchors.centerIn: parent
                    width: row.mark === "dot" ? 4 : 7
                    height: width
                    radius: width / 2
                    color: row.mark === "filled" ? row.theme.inkPrimary
                         : row.mark === "dot" ? row.theme.inkFaint : "transparent"
                    border.width: row.mark === "outline" ? 1 : 0
                    border.color: row.theme.inkPrimary
                }
            }
            Text {
                id: nameText
                anchors.left: markBox.right
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: row.name
                textFormat: Text.PlainText
                font.pixelSize: 14
                font.weight: row.usable ? Font.Medium : Font.Normal
                color: row.installed ? row.theme.inkPrimary : row.theme.inkMuted
            }
            Text {
                id: fragileText
                visible: row.fragile
                anchors.left: nameText.right
                anchors.leftMargin: 12
                anchors.baseline: nameText.baseline
                text: "may break when it updates"
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: row.theme.inkMuted
            }
            Text {
                anchors.right: parent.right
                anchors.baseline: nameText.baseline
                width: Math.min(implicitWidth, row.width - (row.fragile ? fragileText.x + fragileText.width
                                                                        : nameText.x + nameText.width) - 12)
                text: row.detail
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: row.theme.inkMuted
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: row.theme.inkHairline
            }
        }
    }
    Repeater {
        model: root.list.routedAround
        delegate: Text {
            id: entry
            readonly property Theme theme: root.theme // qmllint disable unqualified
            required property string modelData
            width: root.width // qmllint disable unqualified
            topPadding: 10
            text: modelData
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: entry.theme.inkMuted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
