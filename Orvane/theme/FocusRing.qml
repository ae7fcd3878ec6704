import QtQuick
import Orvane.Theme

// Where the keyboard is: a ring two pixels wide in the theme's focus colour
// around the item it fills, `gap` pixels off its edge (a negative gap draws
// it inside, for controls that sit edge to edge). Every control that takes
// the focus shows it with this one ring.
Rectangle {
    required property Theme theme
    property bool shown: false
    property real gap: 1
    // The corner radius of the item it goes around.
    property real cornerRadius: 0
    // Drawn inside a control filled with the ink, where the accent would
    // not stand out.
    property bool overInk: false

    anchors.fill: parent
    anchors.margins: -(gap + border.width)
    visible: shown
    z: 1
    color: "transparent"
    border.width: 2
    border.color: overInk ? theme.focusRingOnInk : theme.focusRing
    radius: cornerRadius > 0 ? Math.max(0, cornerRadius + gap + border.width) : 0
}
