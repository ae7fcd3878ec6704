import QtQuick
import Orvane.Inbox
import Orvane.Theme

// A result card's actions, each beside its key: continue with the agent
// (R), clear the card (E) and open its folder (O). A click acts on this
// card, selecting it first, as the keys act on the selected one.
Row {
    id: actions
    required property Theme theme
    required property InboxController controller
    required property string rowId
    // In the order Tab goes through them.
    readonly property list<Item> stops: [continueAction, clearAction, openAction]

    spacing: 12

    CardAction {
        id: continueAction
        objectName: "continueButton"
        theme: actions.theme
        text: "Continue"
        key: "R"
        label: "continue"
        onClicked: actions.controller.continueCard(actions.rowId)
    }
    CardAction {
        id: clearAction
        objectName: "clearButton"
        theme: actions.theme
        text: "Clear"
        key: "E"
        label: "clear"
        onClicked: actions.controller.clearCard(actions.rowId)
    }
    CardAction {
        id: openAction
        objectName: "openButton"
        theme: actions.theme
        text: "Open folder"
        key: "O"
        label: "folder"
        onClicked: actions.controller.openCardFolder(actions.rowId)
    }
}
