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
    // Tab reaches them on the selected card only.
    property bool selected: false

    spacing: 12

    CardAction {
        objectName: "continueButton"
        theme: actions.theme
        stop: actions.selected
        text: "Continue"
        key: "R"
        label: "continue"
        onClicked: actions.controller.continueCard(actions.rowId)
    }
    CardAction {
        objectName: "clearButton"
        theme: actions.theme
        stop: actions.selected
        text: "Clear"
        key: "E"
        label: "clear"
        onClicked: actions.controller.clearCard(actions.rowId)
    }
    CardAction {
        objectName: "openButton"
        theme: actions.theme
        stop: actions.selected
        text: "Open folder"
        key: "O"
        label: "folder"
        onClicked: actions.controller.openCardFolder(actions.rowId)
    }
}
