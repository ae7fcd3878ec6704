import QtQuick
import QtQuick.Layouts
import Orvane.Settings
import Orvane.Theme

// The Privacy tab over its PrivacyTab controller. The key field is masked;
// the typed key goes to the controller and nowhere else.
SettingsPage {
    id: page
    required property PrivacyTab controller

    title: "Privacy"

    Text {
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        text: page.controller.introduction
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: page.theme.inkPrimary
        font.pixelSize: 13
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    SettingsRow {
        theme: page.theme
        label: "Privacy mode"
        note: "Agents start without your MCP servers, plugins and hooks, so only the model provider is contacted. "
              + "Remote backends are off."
        SettingsCheck {
            theme: page.theme
            name: "Privacy mode"
            on: page.controller.privacyMode
            onWanted: (value) => page.controller.setPrivacyMode(value)
        }
    }

    SettingsRow {
        theme: page.theme
        label: "Learn from my overrides"
        note: "When you pick another agent, later tasks like it start there. Stored on this computer."
        SettingsCheck {
            theme: page.theme
            name: "Learn from my overrides"
            on: page.controller.learnedRouting
            onWanted: (value) => page.controller.setLearnedRouting(value)
        }
    }

    SettingsRow {
        theme: page.theme
        label: "Ask before a plan limit"
        note: "At this share of any plan window, a send stops and asks first. It never moves to paid usage on its own."
        SettingsSegments {
            theme: page.theme
            accessibleName: "Ask before a plan limit"
            settings: page.settings
            labels: page.controller.thresholds
            selected: page.controller.threshold
            onPicked: (index) => page.controller.chooseThreshold(index)
        }
    }

    Caps {
        theme: page.theme
        Layout.topMargin: 22
        Layout.bottomMargin: 4
        text: "API keys"
    }

    Text {
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        text: page.controller.keysHelp
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: page.theme.inkMuted
        font.pixelSize: 11
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    SettingsSegments {
        theme: page.theme
        Layout.bottomMargin: 8
        accessibleName: "Provider"
        settings: page.settings
        labels: page.controller.providers
        selected: page.controller.provider
        onPicked: (index) => { page.controller.provider = index }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 10

        FieldStyle {
            id: keyField
            theme: page.theme
            objectName: "keyField"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
            placeholderText: "Paste key"
            font.family: page.theme.monoFamily
            font.pixelSize: 12
            Accessible.name: page.controller.keyLabel
            // Qt Quick 6.4 withholds a masked field's Accessible.name from the
            // bus; this one reaches it ("Anthropic API key").
            readonly property string accessibleLabel: page.controller.keyLabel
            onTextEdited: page.controller.key = text
        }
        // Each can no longer be used once it has done its work (the saved
        // key leaves the field, the removed key goes): the focus goes to the
        // field first, and the result line is said there.
        PillStyle {
            theme: page.theme
            primary: true
            text: "Save"
            enabled: page.controller.canSave
            onClicked: {
                keyField.forceActiveFocus(Qt.OtherFocusReason)
                page.controller.saveKey()
            }
        }
        PillStyle {
            theme: page.theme
            text: "Remove"
            enabled: page.controller.canRemove
            onClicked: {
                keyField.forceActiveFocus(Qt.OtherFocusReason)
                page.controller.removeKey()
            }
        }
    }

    // The controller forgets the key once it is saved; the field follows,
    // text and undo. A refused key stays for another try.
    Connections {
        target: page.controller
        function onKeyForgotten() { keyField.text = "" }
    }

    Text {
        visible: text !== ""
        Layout.topMargin: 6
        text: page.controller.result
        textFormat: Text.PlainText
        color: page.theme.inkMuted
        font.pixelSize: 11
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
