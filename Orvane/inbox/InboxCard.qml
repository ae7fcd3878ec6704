import QtQuick
import Orvane.Inbox
import Orvane.Theme

// One card: a question with its choices, or a finished turn with its
// summary, status and next steps. Every text here is plain text.
Rectangle {
    id: card
    required property Theme theme
    required property InboxController controller
    required property var row   // the list model's roles for this row

    readonly property bool isQuestion: row.kind === "question"
    readonly property bool selected: row.selected
    readonly property var options: row.options || []

    implicitHeight: column.implicitHeight + 40
    color: selected ? theme.inkWash : "transparent"
    Behavior on color { ColorAnimation { duration: card.theme.quickMs; easing.type: Easing.OutQuad } }

    // The selected card holds the keyboard focus, which a screen reader
    // follows: it reads the focused card's name and description only, so
    // the description says the question or the result and the keys that act
    // on it. Keys go on to the list's handler in InboxView. Tab goes on to
    // the card's own actions, in the order they show, and Shift+Tab back.
    Accessible.role: Accessible.ListItem
    Accessible.name: row.label
    Accessible.selected: selected
    Accessible.description: row.spoken
    Accessible.focusable: true
    // The continue field, the last Tab stop while it shows.
    property ReplyField trailingField: null
    RowFocus {
        id: rowFocus
        row: card
        selected: card.selected
        controller: card.controller
        stops: card.isQuestion ? [reply, card.pill(0), card.pill(1), openQuestion] : hints.stops
        trailing: card.trailingField
    }
    readonly property RowFocus keeper: rowFocus
    function pill(key) { return pills.count > key ? pills.itemAt(key) : null }
    // The Reply field takes the keys back, its cursor after the text.
    function takeField() {
        if (card.isQuestion && card.row.allowsText) reply.focusFieldAtEnd()
    }
    Keys.onTabPressed: rowFocus.step(true)
    Keys.onBacktabPressed: rowFocus.step(false)

    MouseArea {
        anchors.fill: parent
        onClicked: card.controller.select(card.row.rowId)
    }

    Rectangle {
        width: 2
        height: parent.height
        color: card.selected ? card.theme.accentBright : "transparent"
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: card.theme.inkHairline
    }

    Column {
        id: column
        x: 28
        y: 20
        width: card.width - 56
        spacing: 10

        Item {
            width: parent.width
            height: Math.max(place.implicitHeight, when.implicitHeight)
            Caps {
                id: place
                theme: card.theme
                text: card.row.place
                width: parent.width - when.implicitWidth - 16
                elide: Text.ElideRight
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: when
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: card.row.when
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: card.theme.inkMuted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Text {
            width: parent.width
            text: card.row.title
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: card.selected ? Font.Medium : Font.Normal
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            color: card.theme.inkPrimary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        // ---- a question
        Text {
            visible: card.isQuestion
            width: parent.width
            text: card.row.questionTitle
            textFormat: Text.PlainText
            font.family: card.theme.titleFamily
            font.pixelSize: 28
            font.weight: Font.Light
            wrapMode: Text.Wrap
            color: card.theme.inkPrimary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Quoted {
            visible: card.isQuestion && card.row.detail.length > 0
            width: parent.width
            theme: card.theme
            text: card.row.detail
            lines: card.row.detailLines
            scrollsAfter: card.row.detailScrollsAfter
        }

        // ---- a result
        Quoted {
            visible: !card.isQuestion && card.row.hasOutcome
            width: parent.width
            theme: card.theme
            text: card.row.quote
            lines: card.row.quoteLines
        }

        Caps {
            visible: card.row.steering && (card.isQuestion || card.row.hasOutcome)
            width: parent.width
            wrapMode: Text.Wrap
            theme: card.theme
            text: "Agent text that gives instructions. Orvane does not act on it."
            Accessible.name: "Warning: the agent's text gives instructions. Orvane does not act on it."
        }

        // Unselected question: its choices as key hints.
        Row {
            visible: card.isQuestion && !card.selected
            spacing: 8
            Repeater {
                model: card.options
                Row {
                    id: choice
                    readonly property Theme theme: card.theme // qmllint disable unqualified
                    spacing: 8
                    required property var modelData
                    // The choice is read; its key is the hint, as on the buttons.
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.label
                    Accessible.description: "Key " + modelData.key
                    KeyHint { theme: choice.theme; key: String(parent.modelData.key) }
                    Text {
                        text: parent.modelData.label
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: choice.theme.inkMuted
                    }
                }
            }
        }

        // Selected question: the reply field, two pills and a key-only third option.
        Column {
            visible: card.isQuestion && card.selected
            width: parent.width
            spacing: 10

            ReplyField {
                id: reply
                visible: card.row.allowsText
                width: parent.width
                theme: card.theme
                fieldName: "replyField"
                placeholder: "Reply"
                accessibleName: card.row.replyName
                // This card's own draft: no other card's text ever shows here.
                text: card.row.draft
                onEdited: (text) => card.controller.writeDraft(card.row.rowId, text)
                // Left by Escape, Tab or a send, never by a window switch or
                // a row rebuilt around it.
                onFieldFocusedChanged: if (fieldFocused) card.controller.enterField(card.row.rowId)
                onSubmitted: card.controller.submitReply(card.row.rowId)
                onEscaped: card.controller.replying = false
                onTabbed: (forward) => rowFocus.step(forward)
                Connections {
                    target: card.controller
                    function onReplyingChanged() {
                        if (card.controller.replying && card.selected && card.isQuestion && !card.controller.continuing
                                && card.row.allowsText && !reply.fieldFocused)
                            reply.focusFieldAtEnd()
                    }
                    function onFieldWanted() {
                        if (card.selected && !card.controller.continuing) card.takeField()
                    }
                }
            }

            Row {
                spacing: 10
                Repeater {
                    id: pills
                    model: card.options.slice(0, 2)
                    PillStyle {
                        id: option
                        required property var modelData
                        readonly property InboxController controller: card.controller // qmllint disable unqualified
                        readonly property string rowId: card.row.rowId // qmllint disable unqualified
                        readonly property string draft: card.row.draft // qmllint disable unqualified
                        theme: card.theme // qmllint disable unqualified
                        text: modelData.label
                        primary: modelData.key === 1
                        // Tab reaches it from the card (RowFocus); a click
                        // leaves the keys with the list, and the list's
                        // keys still work from it.
                        focusPolicy: Qt.NoFocus
                        Accessible.description: "Key " + modelData.key
                        enabled: option.draft !== undefined
                                 && option.controller.optionEnabled(option.rowId, modelData.key)
                        onClicked: option.controller.answerOption(option.rowId, modelData.key)
                    }
                }
                Row {
                    visible: card.options.length > 2
                    spacing: 8
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: card.options.length > 2 ? card.options[2].label : ""
                    Accessible.description: card.options.length > 2 ? "Key " + card.options[2].key : ""
                    KeyHint {
                        theme: card.theme
                        key: card.options.length > 2 ? String(card.options[2].key) : ""
                    }
                    Text {
                        text: card.options.length > 2 ? card.options[2].label : ""
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: card.theme.inkMuted
                    }
                }
                CardAction {
                    id: openQuestion
                    objectName: "openButton"
                    anchors.verticalCenter: parent.verticalCenter
                    theme: card.theme
                    text: "Open folder"
                    key: "O"
                    label: "folder"
                    onClicked: card.controller.openCardFolder(card.row.rowId)
                }
            }
            Text {
                visible: card.controller.error.length > 0
                width: parent.width
                text: card.controller.error
                textFormat: Text.PlainText
                font.pixelSize: 12
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                color: card.theme.inkPrimary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // Result status line with its key hints.
        Item {
            visible: !card.isQuestion && card.row.hasOutcome
            width: parent.width
            height: Math.max(status.implicitHeight, hints.implicitHeight)
            Text {
                id: status
                width: parent.width - hints.implicitWidth - 12
                anchors.verticalCenter: parent.verticalCenter
                text: card.row.status
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 12
                color: card.theme.inkMuted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ResultActions {
                id: hints
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                theme: card.theme
                controller: card.controller
                rowId: card.row.rowId
            }
        }

        Column {
            visible: !card.isQuestion && card.selected && !card.controller.continuing && !!card.row && !!card.row.nextSteps && card.row.nextSteps.length > 0
            spacing: 6
            Caps { theme: card.theme; text: "Next steps" }
            Repeater {
                model: card.row.nextSteps
                Row {
                    id: step
                    readonly property Theme theme: card.theme // qmllint disable unqualified
                    required property string modelData
                    required property int index
                    spacing: 8
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Next step " + (index + 1) + ": " + modelData
                    Accessible.description: "Press " + (index + 1) + " to put it in the reply field"
                    KeyHint { theme: step.theme; key: String(parent.index + 1) }
                    Text {
                        text: parent.modelData
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: step.theme.inkMuted
                    }
                }
            }
        }
    }
}
