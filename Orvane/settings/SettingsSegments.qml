import QtQuick
import Orvane.Settings
import Orvane.Theme

// A segmented picker. It never moves by itself: a click only reports the
// segment picked, and the selection follows `selected`, which the
// controller changes once the daemon has taken the setting. A screen
// reader meets a group of radio buttons named after the picker, each
// "selected" or "not selected", and hears the new state when it changes.
// The keys: the arrows move the focus to the neighbour (round at the ends)
// and Space, Return or Enter picks the focused one. Picking on the arrow
// would leave Orca saying "not selected" for a setting the daemon has not
// taken yet, and it says a radio button's new state after Space only: after
// Return the picker says it ("Agents selected.") once the choice holds.
Row {
    id: segments
    property var labels: []
    property var names: []          // what assistive technology says; the labels when empty
    property int selected: -1       // none of them
    property string accessibleName
    // Where the picker's own words are said; none: not said.
    property SettingsController settings: null
    signal picked(int index)
    required property Theme theme

    // The segment Return picked, until the choice holds or another comes.
    property int returned: -1
    onSelectedChanged: {
        if (returned >= 0 && returned === selected && settings)
            settings.announce(nameOf(selected) + " selected.")
        returned = -1
    }
    function nameOf(index) {
        return names.length > index ? names[index] : labels[index]
    }
    // The keyboard on the chosen segment (the first when none is chosen).
    function focusChosen(reason) {
        const chosen = segmentRepeater.itemAt(selected >= 0 ? selected : 0)
        if (chosen) chosen.forceActiveFocus(reason)
    }
    function focusNeighbour(index, by) {
        const count = segmentRepeater.count
        const next = segmentRepeater.itemAt((index + by + count) % count)
        if (next) next.forceActiveFocus(Qt.TabFocusReason)
    }

    Accessible.role: Accessible.Grouping
    Accessible.name: accessibleName

    Repeater {
        id: segmentRepeater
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
            Accessible.name: segments.nameOf(index) // qmllint disable unqualified
            onClicked: segments.picked(index) // qmllint disable unqualified
            onPressedByReturn: if (!chosen) segments.returned = index // qmllint disable unqualified
            Keys.onLeftPressed: segments.focusNeighbour(index, -1) // qmllint disable unqualified
            Keys.onUpPressed: segments.focusNeighbour(index, -1) // qmllint disable unqualified
            Keys.onRightPressed: segments.focusNeighbour(index, 1) // qmllint disable unqualified
            Keys.onDownPressed: segments.focusNeighbour(index, 1) // qmllint disable unqualified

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
