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
        visible: !page.controller.hasReport
        text: "Looking for agents on this computer…"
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

    Repeater {
        model: page.controller.routing
        delegate: SettingsRow {
            id: routingRow
            theme: page.theme // qmllint disable unqualified
            required property var modelData
            label: modelData.name
            SettingsCheck {
                theme: routingRow.theme
                name: routingRow.modelData.name
                on: routingRow.modelData.on
                onWanted: (value) => page.controller.setRouting(routingRow.modelData.harness, value)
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
            enabled: !page.controller.checking
            onClicked: page.controller.checkAgain()
        }
    }
}
