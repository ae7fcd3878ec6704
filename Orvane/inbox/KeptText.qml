import QtQuick
import QtQuick.Controls
import Orvane.Inbox
import Orvane.Theme

// One text whose card or agent went before it was sent: the line that says
// whose it was and what happened, the text itself, read-only and there to
// be copied, and Put away, which lets it go (also Delete in the text).
// Nothing here sends it anywhere.
Column {
    id: kept
    required property Theme theme
    required property InboxController controller
    required property var modelData
    required property int index
    // The keys went back to the cards (Escape, Tab on, a text put away).
    signal backToCards()

    readonly property bool holdsFocus: field.activeFocus || putAwayButton.activeFocus
    function takeFocus() { field.forceActiveFocus() }
    function goBack() {
        kept.controller.userMoved()
        kept.backToCards()
    }
    function putAway() {
        kept.controller.putAway(kept.modelData.id)
        kept.goBack()
    }

    Rectangle { width: parent.width; height: 1; color: kept.theme.inkHairline }
    Column {
        x: 28
        width: parent.width - 56
        topPadding: 14
        bottomPadding: 14
        spacing: 6
        Item {
            width: parent.width
            height: Math.max(note.implicitHeight, putAwayButton.implicitHeight)
            Text {
                id: note
                width: parent.width - putAwayButton.width - 12
                anchors.verticalCenter: parent.verticalCenter
                text: kept.modelData.note
                textFormat: Text.PlainText
                font.pixelSize: 12
                wrapMode: Text.Wrap
                color: kept.theme.inkMuted
                // The field's name says it.
                Accessible.ignored: true
            }
            CardAction {
                id: putAwayButton
                objectName: "putAwayButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                theme: kept.theme
                text: "Put away"
                key: "Del"
                label: "put away"
                Accessible.description: "Lets the text go"
                onClicked: kept.putAway()
                Keys.onTabPressed: kept.goBack()
                Keys.onBacktabPressed: field.forceActiveFocus(Qt.BacktabFocusReason)
                Keys.onEscapePressed: kept.goBack()
            }
        }
        TextArea {
            id: field
            objectName: "keptField"
            width: parent.width
            height: Math.min(implicitHeight, 120)
            clip: true
            readOnly: true
            selectByKeyboard: true
            selectByMouse: true
            padding: 10
            font.pixelSize: 14
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            color: kept.theme.inkPrimary
            placeholderText: kept.modelData.text.length > 0 ? "" : "Nothing was typed."
            placeholderTextColor: kept.theme.inkMuted
            text: kept.modelData.text
            background: Rectangle {
                color: "transparent"
                border.width: 1
                border.color: kept.theme.inkHairline
            }
            Accessible.name: kept.modelData.note
            Accessible.description: kept.modelData.text.length > 0
                                    ? "The text you typed, not sent. Escape goes back to the cards, Delete puts it away."
                                    : "Escape goes back to the cards."
            FocusRing { theme: kept.theme; shown: field.activeFocus }
            // Taken, it leaves a field that had the keys; a click into it is
            // a move of the user's own, which gives the cards their keys back.
            onActiveFocusChanged: {
                if (!activeFocus) return
                kept.controller.replying = false
                if (field.focusReason === Qt.MouseFocusReason) kept.controller.userMoved()
            }
            // While the keys are held every key goes to the inbox first: it
            // decides which end the hold and says why the others act on no
            // card. Copying and selecting stay the field's own.
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Delete && kept.modelData.text.length > 0) {
                    kept.putAway()
                    event.accepted = true
                    return
                }
                if (!kept.controller.keysHeld || (event.modifiers & Qt.ControlModifier)) return
                if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) return
                event.accepted = kept.controller.key(event.key, event.modifiers, event.text, event.isAutoRepeat)
                                 || event.text.length > 0
            }
            Keys.onTabPressed: putAwayButton.forceActiveFocus(Qt.TabFocusReason)
            Keys.onBacktabPressed: kept.goBack()
            Keys.onEscapePressed: kept.goBack()
        }
    }
}
