import QtQuick
import Orvane.Theme

// One action of a card, drawn as its key and a word ("R continue"): a
// button that Tab reaches on the selected card, in the card's own order.
// The list's keys still work from it, as it takes only the keys of a press.
Pressable {
    id: action
    property string key
    property string label
    // A Tab stop while its card is the selected one.
    property bool stop: false

    focusPolicy: stop ? Qt.TabFocus : Qt.NoFocus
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
