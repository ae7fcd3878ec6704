import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The first-run window's content (640 x 620): the welcome page over the
// horsehead still until the daemon has reported the agent tools, then the
// agents page. `controller` is a WelcomeController; the window is drawn in
// the dark appearance whatever the desktop's scheme.
Item {
    id: root
    required property QtObject controller

    // Colours and fonts of the dark appearance, until the theme supplies them.
    readonly property color canvasColour: "#09080C"    // Night.canvas
    readonly property color primaryColour: "#EDE8F0"   // Ink.primary
    readonly property color mutedColour: "#8C8C8C"     // Ink.muted
    readonly property string serifFamily: "serif"

    implicitWidth: 640
    implicitHeight: 620

    // Keeps the hosting window dark while the view is in it.
    Item { Component.onCompleted: root.controller.appearance.attach(this) }

    Loader {
        anchors.fill: parent
        sourceComponent: root.controller.showAgents ? agentsPage : welcomePage
    }

    component Caps: Text {
        textFormat: Text.PlainText
        font.pixelSize: 11   // 10.5 rounded: pixel sizes are whole
        font.weight: Font.Medium
        font.letterSpacing: 1.1
        font.capitalization: Font.AllUppercase
        color: root.mutedColour
    }

    Component {
        id: welcomePage
        Item {
            NightStill {
                anchors.fill: parent
                controller: root.controller.backdrop
            }
            ColumnLayout {
                anchors.fill: parent
                anchors.leftMargin: 56
                anchors.rightMargin: 56
                spacing: 0

                Item { Layout.fillHeight: true; Layout.minimumHeight: 300 }
                Caps { text: root.controller.brand }
                Text {
                    Layout.topMargin: 10
                    text: "Say it once."
                    textFormat: Text.PlainText
                    font.family: root.serifFamily
                    font.pixelSize: 56
                    font.weight: Font.Light
                    color: root.primaryColour
                }
                Text {
                    Layout.topMargin: 16
                    Layout.maximumWidth: 420
                    Layout.fillWidth: true
                    text: "It picks the agent and brings questions and finished work back here."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 15
                    color: root.mutedColour
                }
                Item { Layout.fillHeight: true; Layout.minimumHeight: 28 }
                WelcomePill {
                    objectName: "connectButton"
                    text: root.controller.connectLabel
                    enabled: !root.controller.checking
                    ink: root.primaryColour
                    onClicked: root.controller.connect()
                }
                Text {
                    Layout.topMargin: 12
                    Layout.fillWidth: true
                    text: root.controller.note
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: root.controller.stuck ? root.primaryColour : root.mutedColour
                }
                Item { Layout.fillHeight: true; Layout.minimumHeight: 24 }
            }
            StillCredit {
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 20
                anchors.bottomMargin: 14
                width: Math.min(implicitWidth, parent.width - 40)
                credit: root.controller.credit
            }
        }
    }

    Component {
        id: agentsPage
        Rectangle {
            color: root.canvasColour
            ColumnLayout {
                anchors.fill: parent
                anchors.leftMargin: 56
                anchors.rightMargin: 56
                spacing: 0

                Caps {
                    Layout.topMargin: 56
                    text: root.controller.brand
                }
                Text {
                    Layout.topMargin: 10
                    Layout.bottomMargin: 18
                    text: "Your agents."
                    textFormat: Text.PlainText
                    font.family: root.serifFamily
                    font.pixelSize: 40
                    font.weight: Font.Light
                    color: root.primaryColour
                }
                ScrollView {
                    id: scroll
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                    WelcomeAgentList {
                        width: scroll.availableWidth
                        list: root.controller.agents
                        primaryColour: root.primaryColour
                        mutedColour: root.mutedColour
                    }
                }
                Item { Layout.preferredHeight: 18 }
                WelcomePill {
                    objectName: "startButton"
                    visible: root.controller.canStart
                    text: "Start"
                    ink: root.primaryColour
                    onClicked: root.controller.start()
                }
                Text {
                    visible: !root.controller.canStart
                    Layout.bottomMargin: 12
                    text: "Install Claude Code or Codex and sign in, then check again."
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: root.primaryColour
                }
                WelcomePill {
                    objectName: "checkAgainButton"
                    visible: !root.controller.canStart
                    text: "Check again"
                    enabled: !root.controller.checking
                    ink: root.primaryColour
                    onClicked: root.controller.connect()
                }
                Item { Layout.preferredHeight: 32 }
            }
        }
    }
}
