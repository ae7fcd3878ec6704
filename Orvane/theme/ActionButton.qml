import QtQuick
import Orvane.Theme

// A named action of an element that has no button of its own on screen
// (a folder label's "Choose folder", a server row's "Check again"): a
// button for assistive technology and the keyboard that takes no room and
// no click (one pixel: an empty rectangle would read as hidden). Tab reaches it where the view leaves Tab to the focus chain;
// while it has the keyboard focus it shows its name as a small pill, so a
// sighted keyboard user sees where the focus is.
Pressable {
    id: action

    focusPolicy: Qt.TabFocus
    z: 10
    width: visualFocus ? implicitWidth : 1
    height: visualFocus ? implicitHeight : 1
    leftPadding: 8
    rightPadding: 8
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: 22
    focusRadius: height / 2
    Accessible.name: text

    contentItem: Text {
        visible: action.visualFocus
        text: action.text
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: action.theme.inkPaper
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        visible: action.visualFocus
        radius: height / 2
        color: action.theme.inkPrimary
    }
}
