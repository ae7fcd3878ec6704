import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Settings
import Orvane.Theme

// The Rules tab over its RulesTab controller.
SettingsPage {
    id: page
    required property RulesTab controller

    title: "Rules"

    SettingsRow {
        theme: page.theme
        Layout.bottomMargin: 12
        label: "Strategy"
        note: "Moves new tasks one tier. Risky work stays strong; rules win."
        SettingsSegments {
            theme: page.theme
            accessibleName: "Strategy"
            settings: page.settings
            labels: page.controller.strategies
            selected: page.controller.strategy
            onPicked: (index) => page.controller.chooseStrategy(index)
        }
    }

    Text {
        Layout.fillWidth: true
        Layout.bottomMargin: 10
        text: "Plain sentences, one per line. For example: “Use Codex for tests.” “Use cheap models for docs.” "
              + "“Use Opus for risky work.”"
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: page.theme.inkMuted
        font.pixelSize: 12
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        id: editorBox
        Layout.fillWidth: true
        Layout.preferredHeight: 140 + 16
        radius: 6
        color: page.theme.inkPaper
        border.color: page.theme.inkMuted
        border.width: 1

        FocusRing {
            theme: page.theme
            shown: rulesEditor.activeFocus
            cornerRadius: 6
        }

        ScrollView {
            id: editorScroll
            anchors.fill: parent
            anchors.margins: 8
            ScrollBar.vertical: ScrollBarStyle {
                theme: page.theme
                parent: editorScroll
                x: editorScroll.width - width
                y: editorScroll.topPadding
                height: editorScroll.availableHeight
            }
            TextArea {
                id: rulesEditor
                objectName: "rulesEditor"
                color: page.theme.inkPrimary
                selectionColor: page.theme.accentBright
                selectedTextColor: page.theme.dark ? page.theme.nightCanvas : page.theme.inkPaper
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                font.family: page.theme.monoFamily
                font.pixelSize: 12
                background: null
                Accessible.name: "Routing rules"
                // A rule has no use for a tab character: Tab and Ctrl+Tab
                // move on and Shift+Tab moves back, as from any control.
                Keys.onTabPressed: (event) => rulesEditor.leave(!(event.modifiers & Qt.ShiftModifier))
                Keys.onBacktabPressed: rulesEditor.leave(false)
                function leave(forward) {
                    const next = rulesEditor.nextItemInFocusChain(forward)
                    if (next) next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                }
                Component.onCompleted: text = page.controller.text
                onTextChanged: page.controller.text = text
            }
        }
    }

    Caps {
        theme: page.theme
        visible: page.controller.preview.length > 0
        Layout.topMargin: 18
        Layout.bottomMargin: 6
        text: "As understood"
    }

    // Each reading is a Tab stop of its own, read by its name, so that a
    // screen reader can go through what was understood and what was not.
    Repeater {
        model: page.controller.preview
        delegate: Item {
            id: rule
            required property var modelData
            readonly property Theme theme: page.theme // qmllint disable unqualified
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            implicitHeight: reading.implicitHeight
            activeFocusOnTab: true
            Accessible.role: Accessible.StaticText
            // A line's own full stop ends its sentence; none is added.
            Accessible.name: modelData.source + (/[.!?]$/.test(modelData.source) ? " " : ". ") + modelData.reading
            Accessible.focusable: true

            FocusRing {
                theme: rule.theme
                shown: rule.activeFocus
                cornerRadius: 3
                gap: 2
            }

            ColumnLayout {
                id: reading
                width: parent.width
                spacing: 2

                Text {
                    Layout.fillWidth: true
                    text: rule.modelData.source
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: rule.theme.inkPrimary
                    font.pixelSize: 12
                }
                Text {
                    Layout.fillWidth: true
                    text: rule.modelData.reading
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: rule.theme.inkMuted
                    font.family: rule.modelData.understood ? rule.theme.monoFamily : Qt.application.font.family
                    font.pixelSize: 11
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 18
        Item { Layout.fillWidth: true }
        // Saved, it can no longer be used: the focus goes back to the rules
        // first, where the user goes on, rather than to nothing.
        PillStyle {
            theme: page.theme
            primary: true
            text: "Save Rules"
            enabled: page.controller.canSave
            onClicked: {
                rulesEditor.forceActiveFocus(Qt.OtherFocusReason)
                page.controller.save()
            }
        }
    }
}
