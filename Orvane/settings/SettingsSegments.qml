import QtQuick
import Orvane.Theme

// A segmented picker. It never moves by itself: a click only reports the
// segment picked, and the selection follows `selected`, which the
// controller changes once the daemon has taken the setting. A screen
// reader meets a group of radio buttons named after the picker, each
// "selected" or "not selected", and hears the new state when it changes.
Row {
    id: segments
    property var labels: []
    property var names: []          // what assistive technology says; the labels when empty
    property int selected: -1       // none of them
    property string accessibleName
    signal picked(int index)
    required property Theme theme

    Accessible.role: Accessible.Grouping
    Accessible.name: accessibleName

    Repeater {
        model: segments.labels
        delegate: Pressable {
            id: segment
            required property int index
            required property string modelData
            readonly property bool chosen: index === segments.selected // qmllint disable unqualified

            theme: segments.theme // qmllint disable unqualified
            text: modelData
            // Segments sit edge to edge: the ring goes inside each, in the
            // paper's colour on the chosen one.
            focusGap: -3
            focusRadius: 3
            focusOnInk: chosen
            leftPadding: 12
            rightPadding: 12
            topPadding: 4
            bottomPadding: 4
            focusPolicy: Qt.StrongFocus
            // A button's own role and state would read "push button" alike.
            readonly property int accessibleRole: Accessible.RadioButton
            readonly property bool accessibleChecked: chosen
            Accessible.name: segments.names.length > index ? segments.names[index] : modelData // qmllint disable unqualified
            onClicked: segments.picked(index) // qmllint disable unqualified

            contentItem: Text {
                text: segment.text
                textFormat: Text.PlainText
                color: segment.chosen ? segment.theme.inkPaper : segment.theme.inkPrimary
                font.pixelSize: 12
                horizontalAlignment: Text.AlignHCenter
            }
            background: Rectangle {
                color: segment.chosen ? segment.theme.inkPrimary
                                      : (segment.hovered ? segment.theme.inkWash : "transparent")
                border.color: segment.theme.inkFaint
                border.width: 1
                radius: 3
            }
        }
    }
}
