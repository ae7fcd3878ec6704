import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// The General tab over its GeneralTab controller.
SettingsPage {
    id: page
    required property QtObject controller

    readonly property color ink: "#1d1c1a"
    readonly property color muted: "#6f6b63"

    title: "General"

    SettingsRow {
        label: "Ask shortcut"
        note: page.controller.shortcutNote
        SettingsSegments {
            objectName: "shortcutPicker"
            accessibleName: "Ask shortcut"
            labels: page.controller.shortcuts
            names: page.controller.shortcutNames
            selected: page.controller.shortcut
            onPicked: (index) => page.controller.chooseShortcut(index)
        }
    }

    SettingsRow {
        label: "Undo window"
        note: "How long an answer waits before it reaches the agent. Escape or Ctrl+Z takes it back."
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: page.controller.undoText
            textFormat: Text.PlainText
            color: page.ink
            font.pixelSize: 13
        }
        Row {
            Accessible.role: Accessible.SpinBox
            Accessible.name: "Undo window"
            Accessible.description: page.controller.undoSpoken
            SettingsPill {
                text: "−"
                enabled: page.controller.canUndoLess
                Accessible.name: "Shorter"
                onClicked: page.controller.stepUndo(-1)
            }
            SettingsPill {
                text: "+"
                enabled: page.controller.canUndoMore
                Accessible.name: "Longer"
                onClicked: page.controller.stepUndo(1)
            }
        }
    }

    SettingsRow {
        label: "Folder for new tasks"
        note: "Without one, each task gets its own new folder."
        Text {
            width: Math.min(implicitWidth, 280)
            text: page.controller.folderText
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: page.muted
            font.pixelSize: 12
            Accessible.role: Accessible.Link
            Accessible.name: text
            Accessible.onPressAction: folderDialog.open()
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: folderDialog.open()
            }
        }
    }

    FolderDialog {
        id: folderDialog
        title: "Choose folder"
        acceptLabel: "Use folder"
        onAccepted: page.controller.useFolderUrl(selectedFolder)
    }

    SettingsRow {
        label: "Notify when an agent needs you or finishes"
        note: "Only the task title shows, never what the agent wrote."
        SettingsCheck {
            name: "Notify me"
            on: page.controller.notify
            onWanted: (value) => page.controller.setNotify(value)
        }
    }

    SettingsRow {
        label: "Check for updates automatically"
        note: page.controller.updatesNote
        SettingsCheck {
            name: "Check for updates automatically"
            on: page.controller.checkForUpdates
            onWanted: (value) => page.controller.setCheckForUpdates(value)
        }
    }

    SettingsRow {
        label: "Helper"
        note: page.controller.helperNote
        Text {
            text: page.controller.helperStatus
            textFormat: Text.PlainText
            color: page.muted
            font.pixelSize: 12
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 18
        Item { Layout.fillWidth: true }
        SettingsPill {
            text: "Check for Updates"
            enabled: page.controller.canCheckForUpdates
            onClicked: page.controller.checkForUpdatesNow()
        }
    }
}
