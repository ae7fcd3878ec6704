import QtQuick
import QtQuick.Layouts
import Orvane.Settings
import Orvane.Theme
import Orvane.Welcome

// The Agents tab over its AgentsTab controller.
SettingsPage {
    id: page
    required property AgentsTab controller

    title: "Agents"

    Text {
        objectName: "waitingText"
        visible: !page.controller.hasReport
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: page.controller.waitingText
        textFormat: Text.PlainText
        color: page.theme.inkMuted
        font.pixelSize: 13
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    WelcomeAgentList {
        visible: page.controller.hasReport
        Layout.fillWidth: true
        list: page.controller.list
        theme: page.theme
    }

    Caps {
        theme: page.theme
        visible: page.controller.hasReport
        Layout.topMargin: 22
        Layout.bottomMargin: 4
        text: "Use for routing"
    }

    // Counted, not listed: a box's new state changes the list, and a list
    // as the model would make every box anew, dropping the focus from the
    // one just pressed. The rows are made anew only when tools come or go.
    Repeater {
        model: page.controller.routing.length
        delegate: SettingsRow {
            id: routingRow
            theme: page.theme // qmllint disable unqualified
            required property int index
            readonly property var entry: page.controller.routing[index] // qmllint disable unqualified
            label: entry.name
            SettingsCheck {
                theme: routingRow.theme
                name: routingRow.entry.name
                on: routingRow.entry.on
                onWanted: (value) => page.controller.setRouting(routingRow.entry.harness, value) // qmllint disable unqualified
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 18
        Item { Layout.fillWidth: true }
        PillStyle {
            theme: page.theme
            text: page.controller.checkText
            busy: page.controller.checking
            onClicked: page.controller.checkAgain()
        }
    }
}
