import QtQuick
import QtQuick.Templates as T

// The base of every button the app draws. Qt Quick 6.4 reports an
// assistive technology's press as done without clicking the button, so a
// screen-reader user could not answer, pick a section or change a setting:
// here the press does what a click does, for every button built on this.
T.Button {
    id: control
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
}
