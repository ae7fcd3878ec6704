import QtQuick
import Orvane.Inbox
import Orvane.Theme

// The window's last line: a notice, else the undo toast with its countdown
// bar, else the week's turns and prices, else the key map.
Column {
    id: footer
    required property Theme theme
    required property InboxController controller
    readonly property string mode: controller.footerMode

    Rectangle { width: footer.width; height: 1; color: footer.theme.inkHairline }
    Item {
        width: footer.width
        // A notice or the key map may take more than one line: the whole
        // sentence shows.
        height: Math.max(40, footerText.implicitHeight + 16)
        Row {
            x: 28
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Text {
                id: footerText
                objectName: "footerText"
                visible: footer.mode !== "toast"
                anchors.verticalCenter: parent.verticalCenter
                width: footer.width - 56
                text: footer.controller.footerText
                textFormat: Text.PlainText
                elide: footer.mode === "week" ? Text.ElideRight : Text.ElideNone
                wrapMode: footer.mode === "week" ? Text.NoWrap : Text.Wrap
                maximumLineCount: footer.mode === "week" ? 1 : 3
                font.pixelSize: footer.mode === "notice" ? 12 : 11
                font.weight: footer.mode === "notice" ? Font.Medium : Font.Normal
                color: footer.mode === "notice" ? footer.theme.inkPrimary : footer.theme.inkMuted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                visible: footer.mode === "toast"
                anchors.verticalCenter: parent.verticalCenter
                text: footer.mode === "toast" ? footer.controller.footerText : ""
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.Medium
                color: footer.theme.inkPrimary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            KeyHint {
                visible: footer.mode === "toast"
                anchors.verticalCenter: parent.verticalCenter
                theme: footer.theme
                key: "Ctrl+Z"
            }
            Text {
                textFormat: Text.PlainText
                visible: footer.mode === "toast"
                anchors.verticalCenter: parent.verticalCenter
                text: "undo"
                font.pixelSize: 12
                color: footer.theme.inkMuted
                // The key beside it is silent; the word carries it.
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.description: "Key Ctrl+Z"
            }
            Item {
                visible: footer.mode === "toast"
                width: 80
                height: 1
                anchors.verticalCenter: parent.verticalCenter
                Accessible.ignored: true
                Rectangle {
                    id: bar
                    objectName: "countdownBar"
                    height: 1
                    width: 0
                    color: footer.theme.inkPrimary
                }
                // Redrawn at most every 0.1 s, only while a toast shows.
                Timer {
                    interval: 100
                    repeat: true
                    triggeredOnStart: true
                    running: footer.mode === "toast"
                    onTriggered: bar.width = footer.controller.toastBarWidth()
                }
            }
        }
    }
}
