import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// The base of every button the app draws. Qt Quick 6.4 reports an
// assistive technology's press as done without clicking the button, so a
// screen-reader user could not answer, pick a section or change a setting:
// here the press does what a click does, for every button built on this.
// Each also shows the focus ring while the keyboard (not a click) gave it
// the focus.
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

    // What a click does; nothing while disabled, as for a click.
    function act() {
        if (control.enabled) control.clicked()
    }

    FocusRing {
        theme: control.theme
        shown: control.visualFocus
        gap: control.focusGap
        cornerRadius: control.focusRadius
        overInk: control.focusOnInk
    }
}
