import QtQuick
import QtQuick.Controls
import Orvane.Theme

// A checkbox whose tick follows `on` only: a click reports the wanted value
// and leaves the box as it is until the controller says otherwise. Its
// title is for assistive technology; the row's label says it on screen.
// Drawn from the theme: an empty box is outlined in Ink.muted (3:1 and more
// against the paper of either theme), a ticked one is filled with the ink.
CheckBox {
    id: box
    required property Theme theme
    property bool on: false
    property string name
    signal wanted(bool value)

    checked: on
    spacing: 0
    // The box ends where the row's other controls end.
    leftPadding: 6
    rightPadding: 0
    implicitWidth: indicator.implicitWidth + leftPadding + rightPadding
    contentItem: Item {}
    Accessible.name: name
    // An assistive technology's press or toggle asks as a click does (Qt
    // Quick 6.4 leaves both unwired).
    Accessible.onPressAction: box.ask()
    Accessible.onToggleAction: box.ask()
    function ask() {
        if (box.enabled) box.wanted(!box.on)
    }
    nextCheckState: function() {
        box.wanted(!box.on)
        return box.on ? Qt.Checked : Qt.Unchecked
    }

    indicator: Rectangle {
        implicitWidth: 16
        implicitHeight: 16
        x: box.leftPadding
        y: box.topPadding + (box.availableHeight - height) / 2
        radius: 4
        color: box.checked ? box.theme.inkPrimary : box.theme.inkPaper
        border.width: 1
        border.color: box.checked ? box.theme.inkPrimary : box.theme.inkMuted
        opacity: box.enabled ? 1.0 : 0.35

        FocusRing {
            theme: box.theme
            shown: box.visualFocus
            cornerRadius: 4
        }

        // The tick: two strokes in the paper's colour.
        Rectangle {
            visible: box.checked
            x: 3; y: 7.5
            width: 4.5; height: 1.8
            radius: 0.9
            rotation: 45
            transformOrigin: Item.Left
            color: box.theme.inkPaper
            antialiasing: true
        }
        Rectangle {
            visible: box.checked
            x: 6.2; y: 10.7
            width: 8; height: 1.8
            radius: 0.9
            rotation: -50
            transformOrigin: Item.Left
            color: box.theme.inkPaper
            antialiasing: true
        }
    }
}
