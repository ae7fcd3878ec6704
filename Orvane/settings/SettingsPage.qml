import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Settings
import Orvane.Theme

// One settings tab: a scrolling page with a large serif title, then the
// tab's rows.
ScrollView {
    id: page
    property string title
    default property alias content: column.data
    required property Theme theme
    // The whole window's controller, for what no single tab owns (About).
    property SettingsController settings: null

    clip: true
    // Tab goes through the page's controls, never stopping on the page.
    focusPolicy: Qt.NoFocus
    contentWidth: availableWidth
    contentHeight: column.implicitHeight + 44
    ScrollBar.vertical: ScrollBarStyle {
        theme: page.theme
        parent: page
        x: page.mirrored ? 0 : page.width - width
        y: page.topPadding
        height: page.availableHeight
    }

    // Tab reaches controls below the fold too: the page scrolls until the
    // focused one and its ring are in view.
    Window.onActiveFocusItemChanged: page.reveal(Window.activeFocusItem)
    function reveal(item) {
        let inside = item
        while (inside && inside !== column) inside = inside.parent
        if (!inside) return
        const flick = page.contentItem
        const margin = 12
        const top = item.mapToItem(column, 0, 0).y + column.y - margin
        const bottom = top + item.height + 2 * margin
        if (top < flick.contentY) flick.contentY = Math.max(0, top)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(bottom - flick.height, Math.max(0, flick.contentHeight - flick.height))
    }

    ColumnLayout {
        id: column
        x: 32
        y: 22
        width: page.availableWidth - 64
        spacing: 0

        Text {
            Layout.bottomMargin: 16
            text: page.title
            textFormat: Text.PlainText
            color: page.theme.inkPrimary
            font.family: page.theme.titleFamily
            font.pixelSize: 32
            font.weight: Font.Light
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }
}
