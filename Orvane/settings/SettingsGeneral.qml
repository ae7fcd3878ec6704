import QtQuick
import QtQuick.Layouts
import Orvane.Settings
import Orvane.Theme

// The General tab over its GeneralTab controller.
SettingsPage {
    id: page
    required property GeneralTab controller

    title: "General"

    SettingsRow {
        theme: page.theme
        label: "Ask shortcut"
        note: page.controller.shortcutNote
        SettingsSegments {
            theme: page.theme
            objectName: "shortcutPicker"
            accessibleName: "Ask shortcut"
            labels: page.controller.shortcuts
            names: page.controller.shortcutNames
            selected: page.controller.shortcut
            onPicked: (index) => page.controller.chooseShortcut(index)
        }
    }

    SettingsRow {
        theme: page.theme
        label: "Undo window"
        note: "How long an answer waits before it reaches the agent. Escape or Ctrl+Z takes it back."
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: page.controller.undoText
            textFormat: Text.PlainText
            color: page.theme.inkPrimary
            // Digits of one width, so "10 s" does not push the stepper.
            font.family: page.theme.monoFamily
            font.pixelSize: 13
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // A group, not a spin box: a spin box hides its buttons from
        // assistive technology, and these two are how a screen-reader user
        // steps it (or with its increase and decrease actions).
        Row {
            spacing: 6
            Accessible.role: Accessible.Grouping
            Accessible.name: "Undo window"
            Accessible.description: page.controller.undoSpoken
            Accessible.onIncreaseAction: if (page.controller.canUndoMore) page.controller.stepUndo(1)
            Accessible.onDecreaseAction: if (page.controller.canUndoLess) page.controller.stepUndo(-1)
            PillStyle {
                theme: page.theme
                text: "−"
                outline: page.theme.inkMuted
                enabled: page.controller.canUndoLess
                Accessible.name: "Shorter"
                onClicked: page.controller.stepUndo(-1)
            }
            PillStyle {
                theme: page.theme
                text: "+"
                outline: page.theme.inkMuted
                enabled: page.controller.canUndoMore
                Accessible.name: "Longer"
                onClicked: page.controller.stepUndo(1)
            }
        }
    }

    SettingsRow {
        theme: page.theme
        label: "Folder for new tasks"
        note: "Without one, each task gets its own new folder."
        Text {
            width: Math.min(implicitWidth, 280)
            text: page.controller.folderText
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: page.theme.inkMuted
            font.pixelSize: 12
            Accessible.role: Accessible.Link
            Accessible.name: text
            Accessible.onPressAction: page.controller.chooseFolder()
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: page.controller.chooseFolder()
            }
            ActionButton {
                theme: page.theme
                text: "Choose folder"
                onClicked: page.controller.chooseFolder()
            }
        }
    }

    SettingsRow {
        theme: page.theme
        label: "Notify when an agent needs you or finishes"
        note: "Only the task title shows, never what the agent wrote."
        SettingsCheck {
            theme: page.theme
            name: "Notify me"
            on: page.controller.notify
            onWanted: (value) => page.controller.setNotify(value)
        }
    }

    SettingsRow {
        theme: page.theme
        label: "Check for updates automatically"
        note: page.controller.updatesNote
        SettingsCheck {
            theme: page.theme
            name: "Check for updates automatically"
            on: page.controller.checkForUpdates
            onWanted: (value) => page.controller.setCheckForUpdates(value)
        }
    }

    SettingsRow {
        theme: page.theme
        label: "Helper"
        note: page.controller.helperNote
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: page.controller.helperStatus
            textFormat: Text.PlainText
            color: page.theme.inkMuted
            font.pixelSize: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        PillStyle {
            objectName: "helperAction"
            theme: page.theme
            visible: page.controller.helperAction !== ""
            text: page.controller.helperAction
            enabled: !page.controller.helperActionBusy
            onClicked: page.controller.runHelperAction()
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 18
        Item { Layout.fillWidth: true }
        PillStyle {
            theme: page.theme
            text: "About Orvane"
            enabled: page.settings !== null
            onClicked: page.settings.showAbout()
        }
        PillStyle {
            theme: page.theme
            text: "Check for Updates"
            enabled: page.controller.canCheckForUpdates
            onClicked: page.controller.checkForUpdatesNow()
        }
    }
}
