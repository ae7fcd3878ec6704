import QtQuick
import Orvane.Inbox

// The keyboard focus of a selected row (a card or a terminal session),
// which a screen reader follows: it reads the focused row's name and
// description. Taken later, not at once: a row made for an item that came
// back is not yet in the list when it completes, and focus taken then goes
// nowhere. Not while the reply or continue field has the keyboard.
//
// Tab and Shift+Tab go round the row and its own controls (`stops`, in the
// order they show; the continue field last while it is open) and nothing
// else, so the focus never lands on another row's control. The rows take
// Tab themselves: Qt Quick keeps an item that has the focus in its Tab
// order, so a Tab order that followed the selection would keep rows that
// are no longer selected.
Timer {
    id: later
    required property Item row
    required property bool selected
    required property InboxController controller
    // The row's controls after it, in order: buttons, or reply fields
    // (ReplyField); hidden and disabled ones (Reply with nothing typed) are
    // passed over.
    property list<Item> stops
    // The continue field: the last stop while it shows.
    property ReplyField trailing: null

    interval: 0
    onSelectedChanged: restart()
    Component.onCompleted: restart()
    onTriggered: take()
    function take() {
        if (!later.selected || later.holdsUnsent()) return
        // The card's Reply field has the keys (the window opened again, the
        // row made afresh): it takes them back, its caret after the text.
        if (later.controller.replying) {
            const card = later.row as InboxCard
            if (card && !later.controller.continuing && later.controller.fieldRow === card.row.rowId) card.takeField()
            return
        }
        if (!later.row.activeFocus) later.row.forceActiveFocus()
    }
    // A kept text has the keys until the user moves on.
    function holdsUnsent() : bool {
        return later.controller.keptWithKeys !== 0
    }

    function shownStops() {
        const all = [later.row]
        for (let i = 0; i < later.stops.length; ++i)
            if (later.stops[i] && later.stops[i].visible && later.stops[i].enabled) all.push(later.stops[i])
        if (later.trailing && later.trailing.visible) all.push(later.trailing)
        return all
    }
    function holds(stop) {
        const field = stop as ReplyField
        return field ? field.fieldFocused : stop.activeFocus
    }
    // The next (or previous) stop after the one that has the focus.
    function step(forward) {
        // Tab leaves a field on purpose; one Tab reaches takes the keys again.
        later.controller.replying = false
        later.controller.userMoved()
        const all = shownStops()
        let at = 0
        for (let i = 0; i < all.length; ++i)
            if (later.holds(all[i])) at = i
        const next = all[(at + (forward ? 1 : all.length - 1)) % all.length]
        const field = next as ReplyField
        if (field) field.focusField()
        else next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }
}
