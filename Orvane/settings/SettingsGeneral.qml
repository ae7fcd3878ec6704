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
            settings: page.settings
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
        // One element for the keyboard and a screen reader: a spin box
        // named "Undo window" that says its value ("2 seconds") and each new
        // one; the arrow keys step it. The two pills are for the pointer (a
        // spin box has no children for a screen reader).
        Item {
            id: stepper
            objectName: "undoStepper"
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: steps.implicitWidth
            implicitHeight: steps.implicitHeight
            activeFocusOnTab: true
            readonly property int value: page.controller.undoSeconds
            readonly property int minimumValue: 0
            readonly property int maximumValue: 10
            readonly property int stepSize: 1
            readonly property string accessibleValue: page.controller.undoSpoken
            Accessible.role: Accessible.SpinBox
            Accessible.name: "Undo window"
            Accessible.onIncreaseAction: stepper.step(1)
            Accessible.onDecreaseAction: stepper.step(-1)
            Keys.onUpPressed: stepper.step(1)
            Keys.onRightPressed: stepper.step(1)
            Keys.onDownPressed: stepper.step(-1)
            Keys.onLeftPressed: stepper.step(-1)
            function step(by) {
                if (by > 0 ? page.controller.canUndoMore : page.controller.canUndoLess) page.controller.stepUndo(by)
            }

            FocusRing {
                theme: page.theme
                shown: stepper.activeFocus
                cornerRadius: height / 2
            }
            Row {
                id: steps
                spacing: 6
                PillStyle {
                    theme: page.theme
                    text: "−"
                    outline: page.theme.inkMuted
                    enabled: page.controller.canUndoLess
                    focusPolicy: Qt.NoFocus
                    onClicked: stepper.step(-1)
                }
                PillStyle {
                    theme: page.theme
                    text: "+"
                    outline: page.theme.inkMuted
                    enabled: page.controller.canUndoMore
                    focusPolicy: Qt.NoFocus
                    onClicked: stepper.step(1)
                }
            }
        }
    }

    SettingsRow {
        theme: page.theme
        label: "Folder for new tasks"
        note: "Without one, each task gets its own new folder."
        // The folder's text is the link: a click, Return or Space, or its
        // named action "Choose folder" opens the chooser. The ring goes
        // around the text, which stays readable.
        Text {
            id: folderLink
            objectName: "folderLink"
            width: Math.min(implicitWidth, 280)
            text: page.controller.folderText
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: page.theme.inkMuted
            font.pixelSize: 12
            activeFocusOnTab: true
            readonly property var accessibleActions: ["Choose folder"]
            signal accessibleAction(string name)
            onAccessibleAction: page.controller.chooseFolder()
            Accessible.role: Accessible.Link
            Accessible.name: text
            Accessible.description: "Folder for new tasks"
            Accessible.onPressAction: page.controller.chooseFolder()
            Keys.onReturnPressed: page.controller.chooseFolder()
            Keys.onEnterPressed: page.controller.chooseFolder()
            Keys.onSpacePressed: page.controller.chooseFolder()
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: page.controller.chooseFolder()
            }
            FocusRing {
                theme: page.theme
                shown: folderLink.activeFocus
                gap: 2
                cornerRadius: 3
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
            busy: page.controller.helperActionBusy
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
