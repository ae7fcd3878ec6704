import QtQuick
import QtQuick.Window
import Orvane.Ask
import Orvane.Theme

// The ask panel's content: the task field, the receipt, the rule and the
// bottom bar. Everything it shows and does comes from its AskController;
// this file only lays it out and forwards keys, clicks and drops.
FocusScope {
    id: root
    required property AskController controller
    required property Theme theme
    focus: true

    readonly property color textColour: controller.handoff ? theme.nightText : theme.inkPrimary

    width: 660
    Accessible.name: "Ask"
    // The content's own height; the panel may be taller (its least height),
    // and the gap under the task field takes the difference.
    implicitHeight: 22 + fieldBox.height + 16 + lower.implicitHeight
    onImplicitHeightChanged: controller.reportHeight(implicitHeight)
    Component.onCompleted: {
        controller.reportHeight(implicitHeight)
        field.forceActiveFocus()
    }

    Connections {
        target: root.controller
        function onFocusField() { field.forceActiveFocus() }
    }

    Rectangle { anchors.fill: parent; color: root.theme.inkPaper }

    // Dragging the ground moves the panel: the window manager moves it where
    // it can, else the drag does.
    MouseArea {
        objectName: "groundDrag"
        anchors.fill: parent
        property point pressedAt
        property bool moving: false
        onPressed: (mouse) => {
            pressedAt = Qt.point(mouse.x, mouse.y)
            moving = !root.controller.startMove()
        }
        onReleased: moving = false
        onPositionChanged: (mouse) => {
            if (!moving) return
            root.Window.window.x += mouse.x - pressedAt.x
            root.Window.window.y += mouse.y - pressedAt.y
        }
    }

    Bloom {
        anchors.fill: parent
        theme: root.theme
        reduceMotion: root.controller.reduceMotion || root.theme.reduceMotion
        visible: opacity > 0
        opacity: root.controller.handoff ? 1 : 0
        // The hand-off comes on with the glide, as the glow grows.
        Behavior on opacity {
            NumberAnimation {
                duration: root.controller.reduceMotion ? 0 : root.theme.glideMs
                easing.type: Easing.BezierSpline
                easing.bezierCurve: root.theme.glideCurve
            }
        }
    }

    DropArea {
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: (drop) => {
            root.controller.drop(drop.urls)
            drop.accept(Qt.CopyAction)
        }
    }

    Item {
        id: fieldBox
        y: 22
        x: 24
        width: parent.width - 48
        // One to five lines as the text wraps; past five the text scrolls.
        height: Math.min(Math.max(field.contentHeight, lineMetrics.height), fieldView.lineHeight * 5)
        Item {
            id: fieldView
            objectName: "askFieldView"
            anchors.fill: parent
            clip: true
            // How far the text is scrolled up under the field's top edge.
            property real scroll: 0
            // A line as the text lays it out, taller than the font's height.
            readonly property real lineHeight: field.contentHeight / Math.max(1, field.lineCount)
            // The caret's line stays in view whether the text was typed,
            // pasted or dictated.
            function keepInView() {
                const caret = field.cursorRectangle
                let top = scroll
                if (caret.y < top) top = caret.y
                else if (caret.y + caret.height > top + height) top = caret.y + caret.height - height
                scroll = Math.max(0, Math.min(top, field.height - height))
            }
            onHeightChanged: keepInView()

            FontMetrics { id: lineMetrics; font: field.font }
            TextEdit {
                id: field
                objectName: "askField"
                focus: true
                width: parent.width
                y: -fieldView.scroll
                height: Math.max(contentHeight, lineMetrics.height)
                onCursorRectangleChanged: fieldView.keepInView()
                onContentHeightChanged: fieldView.keepInView()
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                font.family: root.theme.titleFamily
                font.pixelSize: 28
                font.weight: Font.Light
                color: root.textColour
                selectByMouse: true
                text: root.controller.text
                // Typed text goes to the controller; text from it (dictation)
                // puts the caret after its end, where the words came in.
                onTextChanged: {
                    if (root.controller.text !== text) root.controller.text = text
                    else cursorPosition = length
                }
                Accessible.name: "Task"
                Accessible.role: Accessible.EditableText
                Keys.priority: Keys.BeforeItem
                // Keys the view does not take go on into the field; Tab never
                // becomes a tab character, as there is nowhere else to go.
                Keys.onPressed: (event) => {
                    event.accepted = root.controller.key(event.key, event.modifiers)
                                     || event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab
                }
            }
            Text {
                text: "Say it once."
                visible: field.text.length === 0
                font: field.font
                color: root.theme.inkFaint
                textFormat: Text.PlainText
                Accessible.ignored: true
            }
            // The wheel scrolls a task longer than five lines; clicks and
            // drags go through to the text.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                onWheel: (wheel) => {
                    const step = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y
                        : wheel.angleDelta.y / 120 * Qt.styleHints.wheelScrollLines * fieldView.lineHeight
                    const next = Math.max(0, Math.min(fieldView.scroll - step, field.height - fieldView.height))
                    wheel.accepted = next !== fieldView.scroll
                    fieldView.scroll = next
                }
            }
        }

    }

    Column {
        id: lower
        width: parent.width
        anchors.bottom: parent.bottom

        Column {
            x: 24
            width: parent.width - 48
            spacing: 4
            visible: root.controller.receiptCase !== 0
            Accessible.role: Accessible.StaticText
            Accessible.name: root.controller.receiptSpoken

            Row {
                width: parent.width
                spacing: 8
                // Also for Tab alone, when nothing runs until a pick.
                visible: root.controller.receiptTitle.length > 0 || root.controller.showTabHint
                Text {
                    id: title
                    text: root.controller.receiptTitle
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: root.textColour
                }
                Text {
                    id: billing
                    text: root.controller.receiptBilling
                    visible: text.length > 0
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: root.theme.inkMuted
                    anchors.verticalCenter: title.verticalCenter
                }
                Item {
                    height: 1
                    width: Math.max(0, parent.width - title.width - (billing.visible ? billing.width + 8 : 0)
                                       - (tabHint.visible ? tabHint.width + 8 : 0) - 8)
                }
                Row {
                    id: tabHint
                    spacing: 6
                    visible: root.controller.showTabHint
                    anchors.verticalCenter: title.verticalCenter
                    KeyHint { theme: root.theme; key: root.controller.tabKey; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: root.controller.tabLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: root.theme.inkMuted
                    }
                }
            }
            Text {
                width: parent.width
                text: root.controller.receiptNote
                visible: text.length > 0
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: 12
                color: root.controller.receiptCase === 3 ? root.textColour : root.theme.inkMuted
            }
        }

        Item { width: 1; height: 16 }

        // The rule: settled (accent) while a receipt stands.
        BarLine {
            width: parent.width
            theme: root.theme
            settled: root.controller.settled
            Behavior on color {
                ColorAnimation {
                    duration: root.theme.quickMs
                    easing.type: Easing.BezierSpline
                    easing.bezierCurve: root.theme.quickCurve
                }
            }
        }

        Item {
            id: bar
            x: 24
            width: parent.width - 48
            height: 54
            // The bar's width is shared: the buttons, the key hints and the
            // notice's first 160 pixels come first; the two labels on the
            // left share the rest, each cut short when it must.
            readonly property real labelRoom: Math.max(0, width - folderHint.width - pointHint.width - 2 * 6 - 2 * 10
                - (information.visible ? Math.min(information.implicitWidth, 160) + 10 : 0)
                - dictateButton.width - 10 - sendButton.width)

            Row {
                id: left
                objectName: "footerLeft"
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10

                Row {
                    spacing: 6
                    Accessible.role: Accessible.Link
                    Accessible.name: "Folder: " + root.controller.folderLabel
                    Accessible.onPressAction: root.controller.chooseFolder()
                    Text {
                        id: folderText
                        text: root.controller.folderLabel
                        width: Math.min(implicitWidth, bar.labelRoom - Math.min(attachmentText.implicitWidth, bar.labelRoom / 2))
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: root.theme.inkMuted
                        anchors.verticalCenter: parent.verticalCenter
                        ActionButton {
                            theme: root.theme
                            text: "Choose folder"
                            onClicked: root.controller.chooseFolder()
                        }
                    }
                    KeyHint { id: folderHint; theme: root.theme; key: root.controller.folderKey; anchors.verticalCenter: parent.verticalCenter }
                }
                Row {
                    spacing: 6
                    // Without attachments the label is the button's own name:
                    // the button alone is read, not the same words twice.
                    Accessible.ignored: root.controller.attachmentLabel === "Point at it"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: root.controller.attachmentLabel
                    Accessible.description: "Ctrl+P captures part of the screen for the agent. Ctrl+Backspace removes the last attachment."
                    Text {
                        id: attachmentText
                        objectName: "attachmentLabel"
                        text: root.controller.attachmentLabel
                        width: Math.min(implicitWidth, bar.labelRoom - Math.min(folderText.implicitWidth, bar.labelRoom / 2))
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: root.theme.inkMuted
                        anchors.verticalCenter: parent.verticalCenter
                        ActionButton {
                            theme: root.theme
                            text: "Point at it"
                            Accessible.description: "Ctrl+P captures part of the screen for the agent."
                            onClicked: root.controller.pointAtIt()
                        }
                    }
                    KeyHint { id: pointHint; theme: root.theme; key: root.controller.pointKey; anchors.verticalCenter: parent.verticalCenter }
                }
            }
            MouseArea {
                // The whole folder label answers a click with the chooser.
                x: left.x
                y: left.y
                width: left.children[0].width
                height: left.height
                cursorShape: Qt.PointingHandCursor
                onClicked: root.controller.chooseFolder()
            }

            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10

                Text {
                    id: information
                    objectName: "information"
                    // What the left side and the buttons leave, 10 apart: a
                    // long notice wraps or is cut short of the left side.
                    width: Math.max(0, Math.min(implicitWidth, 220,
                                                bar.width - left.width - 10 - dictateButton.width - sendButton.width - 20))
                    text: root.controller.information
                    visible: text.length > 0
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: root.theme.inkPrimary
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                PillStyle {
                    id: dictateButton
                    theme: root.theme
                    text: root.controller.dictateTitle
                    primary: false
                    // The keys stay in the task field.
                    focusPolicy: Qt.NoFocus
                    onClicked: root.controller.toggleDictation()
                }
                PillStyle {
                    id: sendButton
                    objectName: "sendButton"
                    theme: root.theme
                    focusPolicy: Qt.NoFocus
                    text: "Send"
                    primary: true
                    enabled: root.controller.sendEnabled
                    onClicked: root.controller.send()
                }
            }
        }
    }

    // After a send the panel is gone, and a screen reader hears the send
    // only from a window of the app that shows: when no other does (the
    // user went back to a terminal), this one, a pixel in the screen's
    // corner that takes no focus and no clicks, holds it for a moment.
    Loader {
        active: root.controller.sayingSent
        sourceComponent: Window {
            flags: Qt.ToolTip | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus | Qt.WindowTransparentForInput
            title: "Orvane"
            width: 1
            height: 1
            color: root.theme.inkPaper // qmllint disable unqualified
            visible: true
        }
    }

    // The border, square, inside the edges; gone during the hand-off.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: root.controller.handoff ? "transparent" : root.theme.inkFaint
    }
}
