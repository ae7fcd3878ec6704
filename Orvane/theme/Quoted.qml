import QtQuick
import QtQuick.Controls
import Orvane.Theme

// Quoted agent text: selectable plain monospaced text on the wash ground
// with a rule along its leading edge. `lines` > 0 limits the lines shown;
// `scrollsAfter` > 0 caps the height, and a longer text scrolls.
Rectangle {
    id: quoted
    required property Theme theme
    property string text
    property int lines: 0
    property real scrollsAfter: 0

    readonly property real textHeight: lines > 0 ? Math.min(body.implicitHeight, lines * metrics.lineSpacing)
                                                 : body.implicitHeight
    readonly property real fullHeight: textHeight + 24

    implicitWidth: body.implicitWidth + 24
    implicitHeight: scrollsAfter > 0 ? Math.min(scrollsAfter, fullHeight) : fullHeight
    color: theme.inkWash
    clip: true

    FontMetrics {
        id: metrics
        font: body.font
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: quoted.fullHeight
        interactive: quoted.scrollsAfter > 0 && contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: flick.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        TextEdit {
            id: body
            x: 12
            y: 12
            width: flick.width - 24
            height: quoted.textHeight
            clip: quoted.lines > 0
            text: quoted.text
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.family: quoted.theme.monoFamily
            font.pixelSize: 12
            color: quoted.theme.inkPrimary
            // Read as what it is, the agent's words: a screen reader skips a
            // read-only TextEdit that names nothing, and as editable text it
            // would offer typing.
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Rectangle {
        width: 1
        height: parent.height
        color: quoted.theme.inkFaint
    }
}
