import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// The base of every button the app draws. Qt Quick 6.4 reports an
// assistive technology's press as done without clicking the button, so a
// screen-reader user could not answer, pick a section or change a setting:
// here the press does what a click does, for every button built on this.
// Each also shows the focus ring while the keyboard (not a click) gave it
// the focus. Qt Quick's buttons answer Space only; on Linux a focused
// button is pressed by Return and Enter too (GTK and Qt's own dialogs), so
// every button here is.
T.Button {
    id: control
    required property Theme theme
    // The ring follows the button's corners; a button drawn edge to edge
    // with its neighbours takes it inside (a negative gap), over the ink
    // when it is filled with it.
    property real focusRadius: 0
    property real focusGap: 1
    property bool focusOnInk: false
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    // Said as the button's name; a button that says something else sets its own.
    Accessible.name: text
    Accessible.onPressAction: control.act()

    // Busy: kept in the Tab order and under the focus (a disabled item loses
    // it), drawn as unusable, and a press does nothing.
    property bool busy: false
    // Return or Enter pressed it: a screen reader presents a radio button's
    // change of state after Space only, so a picker says this one itself.
    signal pressedByReturn()

    // What a click does; nothing while disabled or busy, as for a click.
    function act() {
        if (control.enabled && !control.busy) control.clicked()
    }

    Keys.onSpacePressed: (event) => { event.accepted = control.busy }
    Keys.onReturnPressed: (event) => control.pressKey(event)
    Keys.onEnterPressed: (event) => control.pressKey(event)
    // Held down, Return presses once, as Space does.
    function pressKey(event) {
        if (event.isAutoRepeat || !control.enabled || control.busy) return
        control.pressedByReturn()
        control.clicked()
    }

    MouseArea {
        anchors.fill: parent
        enabled: control.busy
    }

    FocusRing {
        theme: control.theme
        shown: control.visualFocus
        gap: control.focusGap
        cornerRadius: control.focusRadius
        overInk: control.focusOnInk
    }
}
