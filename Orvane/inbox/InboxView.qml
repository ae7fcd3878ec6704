import QtQuick
import QtQuick.Controls
import Orvane.Inbox
import Orvane.Theme
import Orvane.Welcome

// The inbox window's content: header, cards, working agents, terminal
// sessions, the continue field and the footer. It draws what its
// controller (InboxController) says and hands it every key and click; it
// holds no logic of its own. Call `controller.show()` when the window shows
// (done here when the hosting window becomes visible).
FocusScope {
    id: root
    required property InboxController controller
    required property Theme theme
    // The empty state's backdrops by still name ("spire", "field"), each
    // { backdrop: NightStill, credit: StillCredit }; without one the empty
    // state lies on the plain night canvas.
    property var stills: ({})
    readonly property bool empty: controller.inboxEmpty
    // The still behind the empty state; empty while the inbox has items.
    readonly property string still: empty && stills[controller.still] !== undefined ? controller.still : ""

    implicitWidth: 560
    implicitHeight: 640

    // The empty inbox is a night screen: the whole window turns dark.
    Binding { target: root.theme; property: "forcedDark"; value: root.empty }
    // The fields' and scroll bars' own drawing follows the theme too, also
    // where it differs from the desktop's palette.
    palette.window: theme.inkPaper
    palette.windowText: theme.inkPrimary
    palette.base: theme.inkPaper
    palette.text: theme.inkPrimary
    palette.button: theme.inkWash
    palette.buttonText: theme.inkPrimary
    palette.light: theme.inkWash
    palette.midlight: theme.inkHairline
    palette.mid: theme.inkFaint
    palette.dark: theme.inkMuted
    palette.highlight: theme.accentBright
    palette.highlightedText: theme.inkPaper

    readonly property bool windowVisible: Window.window ? Window.window.visible : false
    onWindowVisibleChanged: if (windowVisible) root.shown(); else root.hidden()
    Component.onCompleted: if (windowVisible) root.shown()
    function shown() {
        controller.show()
        root.focusList()
    }
    // The keyboard back to the list: onto the selected card or terminal
    // session, which a screen reader then reads; in the empty inbox onto its
    // sentence; else the list's key handler. Taken from the row first, so
    // the row's focus is new and said again.
    function focusList() {
        // A kept text, or a field, that has the keys keeps them until the
        // user moves on.
        if (root.focusKept()) return
        if (root.controller.replying) {
            root.focusOpenField()
            return
        }
        keys.forceActiveFocus()
        const keeper = root.selectedRow()
        if (keeper) {
            keeper.take()
            return
        }
        const empty = list.headerItem as EmptyState
        if (root.empty && empty) empty.takeFocus()
    }
    // The focus of the selected card or terminal session, if the list has
    // made its row. In the empty inbox a card still there is on its way out.
    function selectedRow() : RowFocus {
        const rows = list.contentItem.children
        for (let i = 0; i < rows.length; ++i) {
            const row = rows[i] as Loader
            const card = row ? row.item as InboxCard : null
            if (card && card.selected && !root.empty) return card.keeper
            const session = row ? row.item as InboxSessionRow : null
            if (session && session.selected) return session.keeper
        }
        return null
    }
    // The kept text that has the keys takes the focus: its note says what
    // went and where the text is.
    function focusKept() : bool {
        const id = root.controller.keptWithKeys
        if (id === 0) return false
        for (let i = 0; i < keptTexts.count; ++i) {
            const kept = keptTexts.itemAt(i) as KeptText
            if (kept && kept.modelData.id === id) {
                if (!kept.holdsFocus) kept.takeFocus()
                return true
            }
        }
        return false
    }
    // The field that has the keys takes the focus back: Qt's focus went
    // elsewhere (a window switch, a row rebuilt) while it still has them.
    function focusOpenField() {
        if (root.controller.continuing) {
            continueField.focusFieldAtEnd()
            return
        }
        const keeper = root.selectedRow()
        const card = keeper ? keeper.row as InboxCard : null
        if (card) card.takeField()
    }
    // Tab from the continue field: on round the selected row's stops.
    function stepSelected(forward) {
        root.controller.replying = false
        const keeper = root.selectedRow()
        if (keeper) keeper.step(forward)
        else root.focusList()
    }
    // The reply or continue field let the keys go without handing them on
    // (Escape, a sent answer), rather than Tab taking them to a control:
    // back to the list.
    function refocusIfDropped() {
        if (root.controller.replying) return
        const focused = Window.window ? Window.window.activeFocusItem : null
        if (!focused || focused === keys || focused === list || (focused as TextEdit) !== null) root.focusList()
    }
    // A screen reader reads the focus only once the window is active.
    readonly property bool windowActive: Window.window ? Window.window.active : false
    onWindowActiveChanged: {
        if (!windowActive) return
        if (controller.replying) root.focusOpenField()
        else root.focusList()
    }
    // The last card gone, the focus goes to the empty inbox's sentence, once
    // the sentence shows: its `shown` and the list's rows follow `empty` in
    // an order of their own.
    onEmptyChanged: if (empty && windowActive && !controller.replying) focusListLater.restart()
    // The app keeps the window after closing: its cards (the list holds no
    // model while hidden) and what they held go back to the system. The
    // script engine collects here only, where the window has no frame to draw.
    function keptHasFocus() : bool {
        for (let i = 0; i < keptTexts.count; ++i) {
            const kept = keptTexts.itemAt(i) as KeptText
            if (kept && kept.holdsFocus) return true
        }
        return false
    }
    function hidden() {
        controller.hide()
        gc()
        controller.handBackMemory()
    }

    Rectangle {
        anchors.fill: parent
        color: root.empty ? root.theme.nightCanvas : root.theme.inkPaper
    }

    Item {
        id: keys
        objectName: "inboxKeys"
        anchors.fill: parent
        focus: true
        // Holds the keys only until a row or the empty inbox's sentence takes
        // them; it has nothing to say, so Tab goes on to them.
        Keys.onPressed: (event) => {
            event.accepted = root.controller.key(event.key, event.modifiers, event.text, event.isAutoRepeat)
        }
        Keys.onTabPressed: { root.controller.userMoved(); root.focusList() }
        Keys.onBacktabPressed: { root.controller.userMoved(); root.focusList() }

        InboxHeader {
            id: header
            anchors.top: parent.top
            width: parent.width
            theme: root.theme
            controller: root.controller
        }
        Rectangle {
            id: rule
            anchors.top: header.bottom
            width: parent.width
            height: root.empty ? 0 : 1
            color: root.theme.inkHairline
        }

        // Made only while shown, so a backdrop decodes its photograph only
        // then; another still makes a new one.
        Repeater {
            model: root.still.length > 0 ? [root.still] : []
            NightStill {
                required property string modelData
                x: list.x // qmllint disable unqualified
                y: list.y // qmllint disable unqualified
                width: list.width // qmllint disable unqualified
                height: list.height // qmllint disable unqualified
                controller: root.stills[modelData].backdrop // qmllint disable unqualified
            }
        }

        ListView {
            id: list
            objectName: "cards"
            anchors.top: rule.bottom
            anchors.bottom: keptArea.top
            width: parent.width
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: root.windowVisible ? root.controller.rows : null
            // Up and Down go on to the list's key handler from a focused card.
            keyNavigationEnabled: false
            // The list's current item is the selected row, always: the list
            // hands the focus to it whenever a row is inserted or removed
            // before it, or the row with the focus goes, and a screen reader
            // reads the row that has the focus. Any other current item would
            // take the focus from the card the keys act on, or from the
            // field the user types in.
            currentIndex: root.controller.selectedRow
            onCurrentIndexChanged: if (currentIndex !== root.controller.selectedRow) currentIndexLater.restart()
            // For the pointer only: a screen reader would count it among the
            // cards ("1 of 3" with two).
            ScrollBar.vertical: ScrollBar { Accessible.ignored: true }
            Accessible.role: Accessible.List
            Accessible.name: "Cards"
            // With no card it is no list to a screen reader: the focus coming
            // to the empty inbox's sentence from a field below (a send that
            // took the last card) would be said as "Cards, list with 2
            // items" before the sentence.
            Accessible.ignored: root.empty

            // The row being scrolled to (-1: none). Its card's place is read
            // afresh on every frame after layout, and once more after the
            // curve ends: the cards passed on the way, and the selected card
            // itself, take their heights only when laid out, so an end fixed
            // when the key came would leave the list short of the card.
            property int scrollRow: -1
            property real scrollProgress: 1
            property real scrollDone: 1
            onScrollProgressChanged: if (scrollRow >= 0 && Window.window) Window.window.update()
            // Where the list lays out a row that has no card made yet.
            property real scrollGuess: NaN
            function followRow() {
                if (dragging || flicking) {
                    scrollRow = -1
                    return
                }
                const progress = scroll.running ? scrollProgress : 1
                const share = scrollDone < 1 ? (progress - scrollDone) / (1 - scrollDone) : 1
                scrollDone = progress
                const end = rowEnd(scrollRow)
                if (Math.abs(end - contentY) >= 0.5) contentY += (end - contentY) * share
                else if (progress < 1) return
                else if (itemAtIndex(scrollRow) || scrollReguesses >= 10) scrollRow = -1
                else {
                    // Arrived where the row was guessed to be, and its card is
                    // not made there: the cards passed on the way took other
                    // heights than guessed. Guess again from here.
                    ++scrollReguesses
                    scrollGuess = NaN
                    if (Window.window) Window.window.update()
                }
            }
            property int scrollReguesses: 0
            // The contentY that shows the row with the least scrolling (its
            // top when the card is taller than the list).
            function rowEnd(row) {
                const card = itemAtIndex(row)
                if (!card) {
                    if (isNaN(scrollGuess)) {
                        const from = contentY
                        positionViewAtIndex(row, ListView.Contain)
                        scrollGuess = contentY
                        contentY = from
                    }
                    return scrollGuess
                }
                if (card.y < contentY || card.height > height) return card.y
                if (card.y + card.height > contentY + height) return card.y + card.height - height
                return contentY
            }

            header: EmptyState {
                width: list.width // qmllint disable unqualified
                spacerHeight: Math.max(210, list.height - 420) // qmllint disable unqualified
                controller: root.controller // qmllint disable unqualified
                theme: root.theme // qmllint disable unqualified
                shown: root.empty // qmllint disable unqualified
            }

            delegate: Loader {
                id: rowLoader
                required property var model
                width: ListView.view.width
                // A screen reader counts the rows in the order they are
                // the list's children, the order they were made in: a row
                // made for a card that arrived above would count last.
                onYChanged: orderLater.restart() // qmllint disable unqualified
                onParentChanged: orderLater.restart() // qmllint disable unqualified
                // The row with the focus, taken away (its card answered),
                // stays unseen until the row current next has the focus:
                // the focus goes straight there, and a screen reader never
                // reads the list between.
                // A row whose field just handed the keys to a kept text is
                // kept a moment too: Orca 43 says nothing of the new focus
                // while the object it left is already gone.
                ListView.onRemove: {
                    const handedOn = root.controller.keysHeld && Date.now() - rowLoader.focusLeftAt < 1000 // qmllint disable unqualified
                    if (!rowLoader.activeFocus && !handedOn) return
                    rowLoader.ListView.delayRemove = true
                    rowLoader.opacity = 0
                    leaving.start()
                }
                property real focusLeftAt: 0
                onActiveFocusChanged: {
                    if (!activeFocus) {
                        focusLeftAt = Date.now()
                        letGo()
                    }
                    // The card that has the focus is the one the keys act
                    // on: a row that gets it while another is selected
                    // hands it to the selected one.
                    else if (!rowLoader.model.selected && !rowLoader.ListView.delayRemove) focusListLater.restart() // qmllint disable unqualified
                    // A row made afresh (the window opened again) takes it from the
                    // Reply field that has the keys: the field takes it back.
                    else if (root.controller.fieldRow.length > 0 && root.controller.fieldRow === rowLoader.model.rowId) focusListLater.restart() // qmllint disable unqualified
                }
                // At the latest after a second: the focus back to the list's
                // current row first.
                function letGo() {
                    if (!rowLoader.ListView.delayRemove) return
                    if (rowLoader.activeFocus) root.focusList() // qmllint disable unqualified
                    rowLoader.ListView.delayRemove = false
                }
                Timer {
                    id: leaving
                    interval: 1000
                    onTriggered: rowLoader.letGo()
                }
                sourceComponent: model.kind === "working" ? workingRow
                               : model.kind === "session" ? sessionRow : cardRow
                Component {
                    id: cardRow
                    InboxCard { theme: root.theme; controller: root.controller; row: rowLoader.model; trailingField: continueField } // qmllint disable unqualified
                }
                Component {
                    id: workingRow
                    InboxWorkingRow { theme: root.theme; row: rowLoader.model } // qmllint disable unqualified
                }
                Component {
                    id: sessionRow
                    InboxSessionRow { theme: root.theme; controller: root.controller; row: rowLoader.model; trailingField: continueField } // qmllint disable unqualified
                }
            }
        }

        StillCredit {
            anchors.right: list.right
            anchors.bottom: list.bottom
            anchors.rightMargin: 20
            anchors.bottomMargin: 10
            width: Math.min(implicitWidth, list.width - 40)
            theme: root.theme
            credit: root.still.length > 0 ? root.stills[root.still].credit : null
        }

        // How far the quick scroll to the selected row has come, eased.
        NumberAnimation {
            id: scroll
            target: list
            property: "scrollProgress"
            from: 0
            to: 1
            duration: root.theme.quickMs
            easing.type: Easing.BezierSpline
            easing.bezierCurve: root.theme.quickCurve
        }
        // Half a second after the keys stop, the memory of the cards made and
        // dropped on the way goes back. The script engine collects on its own
        // schedule: a collection here would hold up the next frame.
        Timer {
            id: settled
            interval: 500
            onTriggered: root.controller.handBackMemory()
        }
        Timer {
            id: refocusLater
            interval: 0
            onTriggered: root.refocusIfDropped()
        }
        // The list moved its current item by itself (its model changed):
        // back onto the selected row, by a binding made afresh.
        Timer {
            id: currentIndexLater
            interval: 0
            onTriggered: list.currentIndex = Qt.binding(() => root.controller.selectedRow)
        }
        Timer {
            id: focusListLater
            interval: 0
            onTriggered: root.focusList()
        }
        Timer {
            id: focusKeptLater
            interval: 0
            onTriggered: root.focusKept()
        }
        // Once the rows have their places.
        Timer {
            id: orderLater
            interval: 0
            onTriggered: RowOrder.byPlace(list.contentItem)
        }
        // Each frame, once laid out, moves the list its share of the way.
        Connections {
            target: list.Window.window
            enabled: list.scrollRow >= 0
            function onAfterAnimating() { list.followRow() }
        }

        Connections {
            target: root.controller
            // The least scrolling that shows the row, with the quick curve
            // (at once with the desktop's reduced motion).
            function onScrollTo(row) {
                list.scrollRow = row
                list.scrollGuess = NaN
                list.scrollReguesses = 0
                list.scrollDone = 0
                scroll.restart()
                if (list.Window.window) list.Window.window.update()
                settled.restart()
            }
            function onReplyingChanged() {
                // Asked once the focus has settled: Tab moves it on from the
                // field before it says so.
                if (!root.controller.replying) refocusLater.restart()
                else if (root.controller.replying && root.controller.continuing && !continueField.fieldFocused)
                    continueField.focusFieldAtEnd()
            }
            function onListFocusedChanged() {
                if (root.controller.listFocused) root.focusList()
            }
        }

        // Texts whose card or agent went before they were sent, newest
        // first: what happened, and the text, kept to be copied until put
        // away. While the keys are held the newest has them, so the rest of
        // what is typed reaches no card; an arrow, Tab, a click, Escape, or
        // J and K after a pause go back to the cards.
        Flickable {
            id: keptArea
            anchors.bottom: continueArea.top
            width: parent.width
            visible: root.controller.kept.length > 0
            height: visible ? Math.min(contentHeight, 240) : 0
            contentHeight: keptColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: keptColumn
                width: keptArea.width
                Repeater {
                    id: keptTexts
                    model: root.controller.kept
                    KeptText {
                        width: keptColumn.width // qmllint disable unqualified
                        theme: root.theme // qmllint disable unqualified
                        controller: root.controller // qmllint disable unqualified
                    }
                }
            }
        }
        Connections {
            target: root.controller
            // Before the field that had the keys is taken down.
            function onKeysHeldChanged() {
                if (root.controller.keptWithKeys !== 0) root.focusKept()
                else if (root.keptHasFocus()) root.focusList()
            }
            function onCardsWanted() { root.focusList() }
            // The kept texts were made again: the one with the keys takes them back.
            function onKeptChanged() { if (root.controller.keptWithKeys !== 0) focusKeptLater.restart() }
            function onFieldWanted() { if (root.controller.continuing) continueField.focusFieldAtEnd() }
        }

        Column {
            id: continueArea
            anchors.bottom: footer.top
            width: parent.width
            visible: root.controller.continuing
            height: visible ? implicitHeight : 0
            Rectangle { width: parent.width; height: 1; color: root.theme.inkHairline }
            Column {
                x: 28
                width: parent.width - 56
                topPadding: 14
                bottomPadding: 14
                spacing: 6
                ReplyField {
                    id: continueField
                    width: parent.width
                    theme: root.theme
                    fieldName: "continueField"
                    placeholder: root.controller.continuePlaceholder
                    accessibleName: root.controller.continueName
                    // The draft of the card it was opened on, and no other.
                    text: root.controller.continueText
                    onEdited: (text) => root.controller.continueText = text
                    // Left by Escape, Tab or a send, never by a window switch.
                    onFieldFocusedChanged: if (fieldFocused) root.controller.replying = true
                    onSubmitted: root.controller.sendContinue()
                    onEscaped: root.controller.closeContinue()
                    onTabbed: (forward) => root.stepSelected(forward)
                }
                Text {
                    visible: root.controller.error.length > 0
                    width: parent.width
                    text: root.controller.error
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    color: root.theme.inkPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        InboxFooter {
            id: footer
            anchors.bottom: parent.bottom
            width: parent.width
            theme: root.theme
            controller: root.controller
        }
    }
}
