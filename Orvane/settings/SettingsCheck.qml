import QtQuick
import QtQuick.Controls

// A checkbox whose tick follows `on` only: a click reports the wanted value
// and leaves the box as it is until the controller says otherwise. Its
// title is for assistive technology; the row's label says it on screen.
CheckBox {
    id: box
    property bool on: false
    property string name
    signal wanted(bool value)

    checked: on
    spacing: 0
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
}
