import QtQuick
import Orvane.Theme

// One action of a card, drawn as its key and a word ("R continue"): a
// button that Tab reaches from its selected card (RowFocus), not a click,
// which leaves the keys with the list. The list's keys still work from it,
// as it takes only the keys of a press.
Pressable {
    id: action
    property string key
    property string label
    property int labelSize: 11
    property int gap: 12  // between the key and the word

    focusPolicy: Qt.NoFocus
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    Accessible.name: text
    Accessible.description: "Key " + key
    focusRadius: 3
    contentItem: Row {
        spacing: action.gap
        KeyHint { theme: action.theme; key: action.key; anchors.verticalCenter: parent.verticalCenter }
        Text {
            text: action.label
            textFormat: Text.PlainText
            font.pixelSize: action.labelSize
            color: action.theme.inkMuted
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
