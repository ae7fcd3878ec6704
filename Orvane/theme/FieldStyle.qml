import QtQuick
import QtQuick.Controls
import Orvane.Theme

// A one-line text field drawn from the theme in both appearances: the text
// in Ink.primary on the paper, an outline in Ink.muted (3:1 and more against
// the paper of either theme), the focus ring around it while focused.
TextField {
    id: field
    required property Theme theme

    color: theme.inkPrimary
    placeholderTextColor: theme.inkMuted
    selectionColor: theme.accentBright
    selectedTextColor: theme.dark ? theme.nightCanvas : theme.inkPaper
    leftPadding: 8
    rightPadding: 8

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 28
        radius: 6
        color: field.theme.inkPaper
        border.width: 1
        border.color: field.theme.inkMuted

        FocusRing {
            theme: field.theme
            shown: field.activeFocus
            cornerRadius: 6
        }
    }
}
