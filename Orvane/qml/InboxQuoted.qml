import QtQuick

// A block of quoted agent text: plain text only, cut to `lines` lines, or
// scrolling once it is taller than `scrollsAfter` points (0: neither).
Rectangle {
    id: quoted
    required property QtObject theme
    property string text
    property int lines: 0
    property real scrollsAfter: 0

    implicitHeight: (scrollsAfter > 0 ? Math.min(body.implicitHeight, scrollsAfter) : body.implicitHeight) + 16
    color: theme.wash
    Rectangle { width: 2; height: parent.height; color: quoted.theme.faint }

    Flickable {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        contentHeight: body.implicitHeight
        interactive: quoted.scrollsAfter > 0 && body.implicitHeight > height
        clip: quoted.scrollsAfter > 0
        Text {
            id: body
            width: parent.width
            text: quoted.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: quoted.lines > 0 ? quoted.lines : 100000
            elide: Text.ElideRight
            font.pointSize: 12
            color: quoted.theme.primary
        }
    }
}
