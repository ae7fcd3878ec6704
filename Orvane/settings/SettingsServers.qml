import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Settings
import Orvane.Theme

// The Servers tab over its ServersTab controller.
SettingsPage {
    id: page
    required property ServersTab controller

    title: "Servers"

    // The row goes with the server, and its buttons with it: the focus
    // goes to the host field first.
    function removeServer(name) {
        hostField.forceActiveFocus(Qt.OtherFocusReason)
        page.controller.remove(name)
    }

    Text {
        Layout.fillWidth: true
        Layout.bottomMargin: 10
        text: page.controller.introduction
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: page.theme.inkMuted
        font.pixelSize: 12
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // Counted, not listed, as the Agents tab's boxes: a row's new status
    // would otherwise make every row anew under the focused Check again.
    Repeater {
        model: page.controller.servers.length
        delegate: SettingsRow {
            id: serverRow
            readonly property ServersTab controller: page.controller // qmllint disable unqualified
            theme: page.theme // qmllint disable unqualified
            required property int index
            readonly property var modelData: page.controller.servers[index] // qmllint disable unqualified
            label: modelData.label
            note: modelData.status
            Accessible.role: Accessible.ListItem
            Accessible.name: modelData.label + ", " + modelData.status + ", " + modelData.place

            Text {
                width: Math.min(implicitWidth, 240)
                text: serverRow.modelData.place
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: serverRow.theme.inkMuted
                font.family: serverRow.theme.monoFamily
                font.pixelSize: 11
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                // The menu's two entries, for the keyboard and assistive technology.
                ActionButton {
                    theme: serverRow.theme
                    text: "Check again"
                    onClicked: serverRow.controller.check(serverRow.modelData.name)
                }
                ActionButton {
                    theme: serverRow.theme
                    text: "Remove"
                    onClicked: page.removeServer(serverRow.modelData.name) // qmllint disable unqualified
                }
            }

            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: serverMenu.popup()
            }
            Menu {
                id: serverMenu
                MenuItem {
                    text: "Check again"
                    onTriggered: serverRow.controller.check(serverRow.modelData.name)
                }
                MenuItem {
                    text: "Remove"
                    onTriggered: page.removeServer(serverRow.modelData.name) // qmllint disable unqualified
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 16
        spacing: 10

        FieldStyle {
            id: hostField
            theme: page.theme
            objectName: "hostField"
            Layout.fillWidth: true
            placeholderText: "ssh host or alias"
            font.family: page.theme.monoFamily
            font.pixelSize: 12
            Accessible.name: "ssh host"
            text: page.controller.host
            onTextEdited: page.controller.host = text
        }
        FieldStyle {
            theme: page.theme
            Layout.preferredWidth: 150
            placeholderText: "Folder"
            font.family: page.theme.monoFamily
            font.pixelSize: 12
            Accessible.name: "Folder on the server"
            text: page.controller.folder
            onTextEdited: page.controller.folder = text
        }
        // Unusable while it connects and once the server is added: the
        // focus goes to the host first, and the outcome is said there.
        PillStyle {
            theme: page.theme
            primary: true
            text: page.controller.busy ? "Connecting…" : "Add Server"
            enabled: page.controller.canAdd
            onClicked: {
                hostField.forceActiveFocus(Qt.OtherFocusReason)
                page.controller.add()
            }
        }
    }

    Text {
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: "Start a task with @name to send it there. ssh must connect without a password prompt, with a key in "
              + "ssh-agent or your keyring. On a server, agents can edit files in the folder; commands that need "
              + "approval are refused and listed in the result. Privacy mode keeps every agent on this computer."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: page.theme.inkMuted
        font.pixelSize: 11
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        visible: text !== ""
        Layout.fillWidth: true
        Layout.topMargin: 6
        text: page.controller.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: page.theme.inkMuted
        font.pixelSize: 11
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
