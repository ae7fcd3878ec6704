import QtQuick
import Orvane.Inbox

// The keyboard focus of a selected row (a card or a terminal session),
// which a screen reader follows: it reads the focused row's name and
// description. Taken later, not at once: a row made for an item that came
// back is not yet in the list when it completes, and focus taken then goes
// nowhere. Not while the reply or continue field has the keyboard.
Timer {
    id: later
    required property Item row
    required property bool selected
    required property InboxController controller

    interval: 0
    onSelectedChanged: restart()
    Component.onCompleted: restart()
    onTriggered: take()
    function take() {
        if (later.selected && !later.controller.replying && !later.row.activeFocus) later.row.forceActiveFocus()
    }
}
