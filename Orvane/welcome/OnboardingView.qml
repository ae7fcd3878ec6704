import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The first-run window's content (640 x 620): the welcome page over the
// horsehead still until the daemon has reported the agent tools, then the
// agents page. `controller` is a WelcomeController; the window is drawn in
// the dark appearance whatever the desktop's scheme, so its theme is forced
// dark here as well.
Item {
    id: root
    required property QtObject controller
    required property QtObject theme

    Binding { target: root.theme; property: "forcedDark"; value: true }

    implicitWidth: 640
    implicitHeight: 620

    // Keeps the hosting window dark while the view is in it.
    Item { Component.onCompleted: root.controller.appearance.attach(this) }

    Loader {
        anchors.fill: parent
        sourceComponent: root.controller.showAgents ? agentsPage : welcomePage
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
                Caps { theme: root.theme; text: root.controller.brand }
                Text {
                    Layout.topMargin: 10
                    text: "Say it once."
                    textFormat: Text.PlainText
                    font.family: root.theme.titleFamily
                    font.pixelSize: 56
                    font.weight: Font.Light
                    color: root.theme.inkPrimary
                }
                Text {
                    Layout.topMargin: 16
                    Layout.maximumWidth: 420
                    Layout.fillWidth: true
                    text: "It picks the agent and brings questions and finished work back here."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 15
                    color: root.theme.inkMuted
                }
                Item { Layout.fillHeight: true; Layout.minimumHeight: 28 }
                PillStyle {
                    objectName: "connectButton"
                    text: root.controller.connectLabel
                    enabled: !root.controller.checking
                    theme: root.theme
                    primary: true
                    onClicked: root.controller.connect()
                }
                Text {
                    Layout.topMargin: 12
                    Layout.fillWidth: true
                    text: root.controller.note
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: root.controller.stuck ? root.theme.inkPrimary : root.theme.inkMuted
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
                theme: root.theme
            }
        }
    }

    Component {
        id: agentsPage
        Rectangle {
            color: root.theme.nightCanvas
            ColumnLayout {
                anchors.fill: parent
                anchors.leftMargin: 56
                anchors.rightMargin: 56
                spacing: 0

                Caps {
                    theme: root.theme
                    Layout.topMargin: 56
                    text: root.controller.brand
                }
                Text {
                    Layout.topMargin: 10
                    Layout.bottomMargin: 18
                    text: "Your agents."
                    textFormat: Text.PlainText
                    font.family: root.theme.titleFamily
                    font.pixelSize: 40
                    font.weight: Font.Light
                    color: root.theme.inkPrimary
                }
                ScrollView {
                    id: scroll
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                    WelcomeAgentList {
                        width: scroll.availableWidth
                        list: root.controller.agents
                        theme: root.theme
                    }
                }
                Item { Layout.preferredHeight: 18 }
                PillStyle {
                    objectName: "startButton"
                    visible: root.controller.canStart
                    text: "Start"
                    theme: root.theme
                    primary: true
                    onClicked: root.controller.start()
                }
                Text {
                    visible: !root.controller.canStart
                    Layout.bottomMargin: 12
                    text: "Install Claude Code or Codex and sign in, then check again."
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: root.theme.inkPrimary
                }
                PillStyle {
                    objectName: "checkAgainButton"
                    visible: !root.controller.canStart
                    text: "Check again"
                    enabled: !root.controller.checking
                    theme: root.theme
                    primary: true
                    onClicked: root.controller.connect()
                }
                Item { Layout.preferredHeight: 32 }
            }
        }
    }
}
