import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Theme
import Orvane.Welcome

// The first-run window's content (640 x 620): the welcome page over the
// horsehead still until the daemon has reported the agent tools, then the
// agents page. `controller` is a WelcomeController; the window is drawn in
// the dark appearance whatever the desktop's scheme, so its theme is forced
// dark here as well.
// The keys: each page puts the focus on its main button as it shows, and
// that button carries the page's words as its description, so a screen
// reader says where the user is; Return presses the main button from
// anywhere on the page. A button disabled while it connects takes the
// focus back when it is enabled again (Qt Quick keeps its focus, and the
// scopes between hold no accessible element a screen reader would read).
FocusScope {
    id: root
    required property WelcomeController controller
    required property Theme theme

    Binding { target: root.theme; property: "forcedDark"; value: true }

    implicitWidth: 640
    implicitHeight: 620

    // Keeps the hosting window dark while the view is in it.
    Item { Component.onCompleted: root.controller.appearance.attach(this) }

    Loader {
        anchors.fill: parent
        focus: true
        sourceComponent: root.controller.showAgents ? agentsPage : welcomePage
    }

    Component {
        id: welcomePage
        FocusScope {
            id: welcome
            readonly property WelcomeController controller: root.controller // qmllint disable unqualified
            readonly property Theme theme: root.theme // qmllint disable unqualified
            focus: true
            Keys.onReturnPressed: connectButton.act()
            Keys.onEnterPressed: connectButton.act()
            NightStill {
                anchors.fill: parent
                controller: welcome.controller.backdrop
            }
            ColumnLayout {
                anchors.fill: parent
                anchors.leftMargin: 56
                anchors.rightMargin: 56
                spacing: 0

                Item { Layout.fillHeight: true; Layout.minimumHeight: 300 }
                Caps { theme: welcome.theme; text: welcome.controller.brand }
                Text {
                    id: welcomeTitle
                    Layout.topMargin: 10
                    text: "Say it once."
                    textFormat: Text.PlainText
                    font.family: welcome.theme.titleFamily
                    font.pixelSize: 56
                    font.weight: Font.Light
                    color: welcome.theme.inkPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: welcomeLine
                    Layout.topMargin: 16
                    Layout.maximumWidth: 420
                    Layout.fillWidth: true
                    text: "It picks the agent and brings questions and finished work back here."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 15
                    color: welcome.theme.inkMuted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item { Layout.fillHeight: true; Layout.minimumHeight: 28 }
                PillStyle {
                    id: connectButton
                    objectName: "connectButton"
                    focus: true
                    text: welcome.controller.connectLabel
                    enabled: !welcome.controller.checking
                    theme: welcome.theme
                    primary: true
                    Accessible.description: welcomeTitle.text + " " + welcomeLine.text + " " + welcomeNote.text
                    onClicked: welcome.controller.connect()
                }
                Text {
                    id: welcomeNote
                    Layout.topMargin: 12
                    Layout.fillWidth: true
                    text: welcome.controller.note
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: welcome.controller.stuck ? welcome.theme.inkPrimary : welcome.theme.inkMuted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item { Layout.fillHeight: true; Layout.minimumHeight: 24 }
            }
            StillCredit {
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 20
                anchors.bottomMargin: 14
                width: Math.min(implicitWidth, parent.width - 40)
                credit: welcome.controller.credit
                theme: welcome.theme
            }
        }
    }

    Component {
        id: agentsPage
        FocusScope {
            id: agents
            readonly property WelcomeController controller: root.controller // qmllint disable unqualified
            readonly property Theme theme: root.theme // qmllint disable unqualified
            // The main button: Start once a tool can run, else Check again.
            readonly property PillStyle main: agents.controller.canStart ? startButton : checkAgainButton
            // What the main button says after its name: the page.
            readonly property string spoken: agentsTitle.text + " " + agents.controller.agentsSpoken
            focus: true
            Keys.onReturnPressed: agents.main.act()
            Keys.onEnterPressed: agents.main.act()
            Component.onCompleted: agents.main.forceActiveFocus()
            // A new report can swap the buttons under the focus: the one
            // that shows takes it.
            function takeFocus(button) {
                if (button.visible && agents.activeFocus) button.forceActiveFocus()
            }
            Rectangle {
                anchors.fill: parent
                color: agents.theme.nightCanvas
            }
            ColumnLayout {
                anchors.fill: parent
                anchors.leftMargin: 56
                anchors.rightMargin: 56
                spacing: 0

                Caps {
                    theme: agents.theme
                    Layout.topMargin: 56
                    text: agents.controller.brand
                }
                Text {
                    id: agentsTitle
                    Layout.topMargin: 10
                    Layout.bottomMargin: 18
                    text: "Your agents."
                    textFormat: Text.PlainText
                    font.family: agents.theme.titleFamily
                    font.pixelSize: 40
                    font.weight: Font.Light
                    color: agents.theme.inkPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ScrollView {
                    id: scroll
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                    WelcomeAgentList {
                        width: scroll.availableWidth
                        list: agents.controller.agents
                        theme: agents.theme
                    }
                }
                Item { Layout.preferredHeight: 18 }
                PillStyle {
                    id: startButton
                    objectName: "startButton"
                    visible: agents.controller.canStart
                    text: "Start"
                    theme: agents.theme
                    primary: true
                    Accessible.description: agents.spoken
                    onVisibleChanged: agents.takeFocus(this)
                    onClicked: agents.controller.start()
                }
                Text {
                    id: installLine
                    visible: !agents.controller.canStart
                    Layout.bottomMargin: 12
                    text: "Install Claude Code or Codex and sign in, then check again."
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: agents.theme.inkPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                PillStyle {
                    id: checkAgainButton
                    objectName: "checkAgainButton"
                    visible: !agents.controller.canStart
                    text: "Check again"
                    enabled: !agents.controller.checking
                    theme: agents.theme
                    primary: true
                    Accessible.description: agents.spoken + " " + installLine.text
                    onVisibleChanged: agents.takeFocus(this)
                    onClicked: agents.controller.connect()
                }
                Item { Layout.preferredHeight: 32 }
            }
        }
    }
}
