import QtQuick
import Orvane.Inbox
import Orvane.Theme

// The empty inbox's two sentences, above its working agents and terminal
// sessions. They take the keyboard when the inbox opens or turns empty, as
// one element a screen reader reads as it reads a card: the large sentence,
// then what to press; Tab goes on to the small line alone and back. While
// the inbox has cards they are not there for a screen reader either, so
// the list counts its cards only.
Column {
    id: emptyState
    required property InboxController controller
    required property Theme theme
    required property bool shown
    property real spacerHeight: 210

    function takeFocus() { emptyState.forceActiveFocus() }

    visible: shown
    height: shown ? implicitHeight : 0
    spacing: 10
    Keys.onTabPressed: emptyState.step()
    Keys.onBacktabPressed: emptyState.step()
    function step() {
        if (line.activeFocus) emptyState.forceActiveFocus(Qt.TabFocusReason)
        else line.forceActiveFocus(Qt.TabFocusReason)
    }
    Accessible.ignored: !shown
    Accessible.role: Accessible.ListItem
    Accessible.name: sentence.text
    Accessible.description: line.text
    Accessible.focusable: true

    Item { width: 1; height: emptyState.spacerHeight }
    Text {
        id: sentence
        x: 28
        width: parent.width - 56
        text: emptyState.controller.emptySentence
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: emptyState.theme.titleFamily
        font.pixelSize: 40
        font.weight: Font.Light
        color: emptyState.theme.inkPrimary
        Accessible.ignored: !emptyState.shown
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: line
        x: 28
        width: parent.width - 56
        text: emptyState.controller.emptyLine
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: emptyState.theme.inkMuted
        Accessible.ignored: !emptyState.shown
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.focusable: true
    }
}
