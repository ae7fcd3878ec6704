import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Agents tab over its AgentsTab controller.
SettingsPage {
    id: page
    required property QtObject controller

    readonly property color ink: "#1d1c1a"
    readonly property color muted: "#6f6b63"

    title: "Agents"

    Text {
        visible: !page.controller.hasReport
        text: "Looking for agents on this computer…"
        textFormat: Text.PlainText
        color: page.muted
        font.pixelSize: 13
    }

    WelcomeAgentList {
        visible: page.controller.hasReport
        Layout.fillWidth: true
        list: page.controller.list
        primaryColour: page.ink
        mutedColour: page.muted
        faintColour: "#b4afa5"
        hairlineColour: "#dcd8cf"
    }

    Text {
        visible: page.controller.hasReport
        Layout.topMargin: 22
        Layout.bottomMargin: 4
        text: "USE FOR ROUTING"
        textFormat: Text.PlainText
        color: page.muted
        font.pixelSize: 11
        font.letterSpacing: 1
    }

    Repeater {
        model: page.controller.routing
        delegate: SettingsRow {
            id: routingRow
            required property var modelData
            label: modelData.name
            SettingsCheck {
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
        SettingsPill {
            text: page.controller.checkText
            enabled: !page.controller.checking
            onClicked: page.controller.checkAgain()
        }
    }
}
