import QtQuick
import QtQuick.Controls
import Orvane.Theme

// A plain text field in a hairline box that grows with its text from one
// line to four and then scrolls, so a long reply never pushes the card's
// answers out of the window. Return sends (Shift+Return breaks the line),
// Escape leaves the field; Tab and Shift+Tab say so (`tabbed`) for the view
// to move the focus on (a reply holds no tab characters).
Rectangle {
    id: box
    required property Theme theme
    property string fieldName
    property string placeholder
    property string accessibleName
    property string text
    readonly property bool fieldFocused: field.activeFocus
    readonly property int maximumLines: 4

    signal edited(string text)
    signal submitted()
    signal escaped()
    signal tabbed(bool forward)

    function focusField() { field.forceActiveFocus() }
    function focusFieldAtEnd() {
        field.forceActiveFocus()
        field.cursorPosition = field.length
    }

    objectName: fieldName + "Box"
    // A line as the field lays it out (its lines are whole pixels apart).
    readonly property real lineHeight: field.lineCount > 0 ? field.contentHeight / field.lineCount : metrics.height
    implicitHeight: Math.min(field.implicitHeight,
                             maximumLines * lineHeight + field.topPadding + field.bottomPadding)
    color: "transparent"
    border.width: 1
    border.color: theme.inkHairline

    FontMetrics { id: metrics; font: field.font }

    // The hairline alone does not show where the keys go: the ring every
    // other field shows while it has the focus.
    FocusRing {
        theme: box.theme
        shown: field.activeFocus
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        TextArea {
            id: field
            objectName: box.fieldName
            padding: 10
            placeholderText: box.placeholder
            placeholderTextColor: box.theme.inkMuted
            font.pixelSize: 14
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            background: null
            color: box.theme.inkPrimary
            text: box.text
            onTextChanged: if (text !== box.text) box.edited(text)
            Accessible.name: box.accessibleName
            Keys.onReturnPressed: (event) => {
                if (event.modifiers & Qt.ShiftModifier) { event.accepted = false; return }
                box.submitted()
            }
            Keys.onEnterPressed: box.submitted()
            Keys.onEscapePressed: box.escaped()
            Keys.onTabPressed: box.tabbed(true)
            Keys.onBacktabPressed: box.tabbed(false)
        }
    }
}
