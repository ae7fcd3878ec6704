import QtQuick
import QtQuick.Controls
import Orvane.Inbox
import Orvane.Theme

// One text whose card or agent went before it was sent: the line that says
// whose it was and what happened, the text itself, there to be copied, and
// Put away, which lets it go (also Delete in the text). It is a field:
// nothing typed here reaches a card, and while it goes on from the field
// that went, what is typed is added to it (the controller decides; the
// keys here go to it and nowhere else). Nothing here sends it anywhere.
// Every handler ends with its one call to the controller: a put-away text's
// view goes once that call is over, never inside it.
Column {
    id: kept
    required property Theme theme
    required property InboxController controller
    required property var modelData
    required property int index
    // The text as it stands: it grows while typed on.
    readonly property string text: kept.controller.keptTexts[String(kept.modelData.id)] ?? ""

    readonly property bool holdsFocus: field.activeFocus || putAwayButton.activeFocus
    function takeFocus() {
        field.forceActiveFocus()
        field.cursorPosition = field.length
    }
    function goBack() { kept.controller.backToCards() }
    function putAway() { kept.controller.putAway(kept.modelData.id) }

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
                // Said once as it takes the keys; the field says whose text it is.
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
            placeholderText: kept.text.length > 0 ? "" : "Nothing was typed."
            placeholderTextColor: kept.theme.inkMuted
            text: kept.text
            onTextChanged: if (activeFocus) cursorPosition = length
            background: Rectangle {
                color: "transparent"
                border.width: 1
                border.color: kept.theme.inkHairline
            }
            // Named as the user's text for that card, read as its value: the
            // note is said once as it takes the keys, not again here.
            Accessible.name: kept.modelData.name
            Accessible.description: kept.text.length > 0
                                    ? "Not sent. Escape goes back to the cards, Delete puts it away."
                                    : "Escape goes back to the cards."
            // Qt Quick 6.4 calls every text area editable, read-only or not.
            Accessible.editable: false
            Accessible.readOnly: true
            FocusRing { theme: kept.theme; shown: field.activeFocus }
            // Taken, it has the keys; a click into it ends a sentence typed on.
            onActiveFocusChanged: if (activeFocus) kept.controller.enterKept(kept.modelData.id, field.focusReason === Qt.MouseFocusReason)
            // Every key goes to the controller first, which keeps them all off
            // the cards; the caret's keys, copying and selecting, which it
            // leaves, stay the field's own.
            Keys.onPressed: (event) => {
                event.accepted = kept.controller.keptKey(kept.modelData.id, event.key, event.modifiers, event.text)
            }
            // Tab is a move of the user's own: the sentence typed on is over,
            // and Space on Put away presses it.
            Keys.onTabPressed: {
                kept.controller.enterKept(kept.modelData.id, true)
                putAwayButton.forceActiveFocus(Qt.TabFocusReason)
            }
            Keys.onBacktabPressed: kept.goBack()
        }
    }
}
