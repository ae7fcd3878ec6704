import QtQuick
import Orvane.Theme

// One agent that runs a turn, with its live activity line.
Item {
    id: working
    required property Theme theme
    required property var row

    // 8 between rows; the section ends with 28 of padding, as it begins.
    implicitHeight: column.implicitHeight + (!!row && !!row.caption && row.caption.length > 0 ? 28 : 0) + (!!row && row.sectionEnd ? 28 : 8)
    Accessible.role: Accessible.ListItem
    Accessible.name: row.title + ", " + row.activity

    Column {
        id: column
        x: 28
        y: working.row.caption.length > 0 ? 28 : 0
        width: working.width - 56
        spacing: 8
        Caps {
            visible: working.row.caption.length > 0
            theme: working.theme
            text: working.row.caption
        }
        Item {
            width: parent.width
            height: Math.max(title.implicitHeight, 16)
            Rectangle {
                id: dot
                width: 8
                height: 8
                radius: 4
                anchors.verticalCenter: parent.verticalCenter
                color: "transparent"
                border.width: 1.25
                border.color: working.theme.accentBright
                Accessible.ignored: true
            }
            Text {
                id: title
                anchors.left: dot.right
                anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, parent.width * 0.5)
                text: working.row.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                color: working.theme.inkPrimary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, parent.width - title.width - 40)
                horizontalAlignment: Text.AlignRight
                text: working.row.activity
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 12
                color: working.theme.inkMuted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
