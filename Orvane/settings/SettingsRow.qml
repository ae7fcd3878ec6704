import QtQuick
import QtQuick.Layouts
import Orvane.Theme

// One labelled setting: the label on the left, the control pushed to the
// right, an optional note under them, a hairline under the row.
ColumnLayout {
    id: row
    property string label
    property string note
    default property alias control: slot.data
    required property Theme theme

    Layout.fillWidth: true
    spacing: 4

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        Layout.bottomMargin: row.note === "" ? 12 : 0

        Text {
            text: row.label
            textFormat: Text.PlainText
            color: row.theme.inkPrimary
            font.pixelSize: 13
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { Layout.fillWidth: true }
        Row {
            id: slot
            spacing: 6
        }
    }

    Text {
        visible: row.note !== ""
        Layout.fillWidth: true
        Layout.bottomMargin: 12
        text: row.note
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: row.theme.inkMuted
        font.pixelSize: 11
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: row.theme.inkHairline
    }
}
