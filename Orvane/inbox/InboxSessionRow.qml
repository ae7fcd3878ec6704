import QtQuick
import Orvane.Inbox
import Orvane.Theme

// An agent session still open in one of the user's terminals.
Rectangle {
    id: session
    required property Theme theme
    required property InboxController controller
    required property var row
    readonly property bool selected: row.selected

    implicitHeight: column.implicitHeight + 28 + (caption.visible ? caption.implicitHeight + 30 : 0)
    color: "transparent"
    // Selected, it holds the keyboard focus as a card does, and a screen
    // reader reads it as one: what it is, then its folder, when it was last
    // active and the keys that act on it.
    Accessible.role: Accessible.ListItem
    Accessible.name: row.label
    Accessible.selected: selected
    Accessible.description: row.spoken
    Accessible.focusable: true
    // The continue field, the last Tab stop while it shows.
    property ReplyField trailingField: null
    RowFocus {
        id: rowFocus
        row: session
        selected: session.selected
        controller: session.controller
        stops: [continueAction, openAction]
        trailing: session.trailingField
    }
    readonly property RowFocus keeper: rowFocus
    Keys.onTabPressed: rowFocus.step(true)
    Keys.onBacktabPressed: rowFocus.step(false)

    Caps {
        id: caption
        visible: session.row.caption.length > 0
        x: 28
        y: 22
        theme: session.theme
        text: session.row.caption
    }

    Rectangle {
        id: body
        y: caption.visible ? caption.implicitHeight + 30 : 0
        width: parent.width
        height: column.implicitHeight + 28
        color: session.selected ? session.theme.inkWash : "transparent"
        Behavior on color { ColorAnimation { duration: session.theme.quickMs; easing.type: Easing.OutQuad } }
        Rectangle { width: 2; height: parent.height; color: session.selected ? session.theme.accentBright : "transparent" }
        MouseArea {
            anchors.fill: parent
            onClicked: session.controller.select(session.row.rowId)
        }
        Column {
            id: column
            x: 28
            y: 14
            width: parent.width - 56
            spacing: 8
            Item {
                width: parent.width
                height: title.implicitHeight
                Text {
                    id: title
                    width: parent.width - when.implicitWidth - 10
                    text: session.row.sessionTitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 13
                    color: session.theme.inkPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: when
                    anchors.right: parent.right
                    text: session.row.when
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: session.theme.inkMuted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Text {
                width: parent.width
                text: session.row.sessionPlace
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                font.pixelSize: 11
                color: session.theme.inkMuted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // Its actions, beside their keys, which Tab reaches from the row
            // (RowFocus).
            Row {
                visible: session.selected && !session.controller.continuing
                spacing: 16
                CardAction {
                    id: continueAction
                    objectName: "continueButton"
                    theme: session.theme
                    text: "Continue it here"
                    key: "R"
                    label: "continue it here"
                    labelSize: 12
                    gap: 8
                    onClicked: session.controller.continueCard(session.row.rowId)
                }
                CardAction {
                    id: openAction
                    objectName: "openButton"
                    theme: session.theme
                    text: "Open folder"
                    key: "O"
                    label: "folder"
                    labelSize: 12
                    gap: 8
                    onClicked: session.controller.openCardFolder(session.row.rowId)
                }
            }
        }
    }
}
