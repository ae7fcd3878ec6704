import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// The scroll bar of a scrolling page: a thumb in Ink.muted (3:1 and more
// against the paper of either theme), on screen whenever there is more to
// scroll to, so a page shows that it scrolls before it is touched.
T.ScrollBar {
    id: bar
    required property Theme theme

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 2
    minimumSize: orientation === Qt.Horizontal ? height / width : width / height
    policy: size < 1.0 ? T.ScrollBar.AlwaysOn : T.ScrollBar.AlwaysOff
    visible: size < 1.0

    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 3
        color: bar.pressed ? bar.theme.inkPrimary : bar.theme.inkMuted
    }
}
