import QtQuick
import Orvane.Inbox
import Orvane.Theme

// A result card's two actions, each beside its key: continue with the agent
// (R) and clear the card (E). A click acts on this card, selecting it first,
// as the keys act on the selected one.
Row {
    id: actions
    required property Theme theme
    required property InboxController controller
    required property string rowId

    spacing: 12

    // A button drawn as its key and a word.
    component Action: Pressable {
        id: action
        property string key
        property string label

        // Tab reaches it; the list's keys still work from it, as it
        // takes only Space.
        focusPolicy: Qt.TabFocus
        implicitWidth: implicitContentWidth
        implicitHeight: implicitContentHeight
        Accessible.name: text
        Accessible.description: "Key " + key
        focusRadius: 3
        contentItem: Row {
            spacing: 12
            KeyHint { theme: action.theme; key: action.key }
            Text {
                text: action.label
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: action.theme.inkMuted
            }
        }
    }

    Action {
        objectName: "continueButton"
        theme: actions.theme
        text: "Continue"
        key: "R"
        label: "continue"
        onClicked: actions.controller.continueCard(actions.rowId)
    }
    Action {
        objectName: "clearButton"
        theme: actions.theme
        text: "Clear"
        key: "E"
        label: "clear"
        onClicked: actions.controller.clearCard(actions.rowId)
    }
}
