import QtQuick
import QtQuick.Layouts
import Orvane.Settings
import Orvane.Theme

// The settings window's content: the section picker over the five tabs,
// the selected tab, and the model's notice along the bottom. The
// controller (SettingsController) makes each tab's controller when the tab
// is chosen; the tab's view is loaded with it.
Item {
    id: view
    required property SettingsController controller
    required property Theme theme

    // The controls' own drawing (check boxes, fields, scroll bars) follows
    // the theme too, also where it differs from the desktop's palette.
    palette.window: theme.inkPaper
    palette.windowText: theme.inkPrimary
    palette.base: theme.inkPaper
    palette.alternateBase: theme.inkWash
    palette.text: theme.inkPrimary
    palette.button: theme.inkWash
    palette.buttonText: theme.inkPrimary
    palette.light: theme.inkWash
    palette.midlight: theme.inkHairline
    palette.mid: theme.inkFaint
    palette.dark: theme.inkMuted
    palette.highlight: theme.accentBright
    palette.highlightedText: theme.inkPaper

    implicitWidth: 600
    implicitHeight: 580

    readonly property var pages: ["SettingsGeneral.qml", "SettingsAgents.qml", "SettingsServers.qml",
                                  "SettingsRules.qml", "SettingsPrivacy.qml"]

    // Where the keyboard starts on each open: the picker's chosen section,
    // a named control, so that a screen reader says where the user is and
    // no key acts on a control left focused on an earlier visit.
    function focusSection() {
        sectionPicker.focusChosen(Qt.ActiveWindowFocusReason)
    }

    function load() {
        const page = view.controller.page
        if (page) tabLoader.setSource(Qt.resolvedUrl(view.pages[page.index]),
                                      { "controller": page, "theme": view.theme, "settings": view.controller })
    }

    Rectangle {
        anchors.fill: parent
        color: view.theme.inkPaper
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        SettingsSegments {
            id: sectionPicker
            theme: view.theme
            objectName: "sectionPicker"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            Layout.bottomMargin: 12
            accessibleName: "Section"
            settings: view.controller
            labels: view.controller.titles
            selected: view.controller.tab
            onPicked: (index) => { view.controller.tab = index }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: view.theme.inkHairline
        }

        Loader {
            id: tabLoader
            objectName: "tabLoader"
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        Text {
            objectName: "notice"
            visible: text !== ""
            Layout.fillWidth: true
            leftPadding: 24
            rightPadding: 24
            topPadding: 10
            bottomPadding: 10
            text: view.controller.notice
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: view.theme.inkPrimary
            font.pixelSize: 12
            font.weight: Font.Medium
            Accessible.role: Accessible.StatusBar
            Accessible.name: text

            Rectangle {
                anchors.top: parent.top
                width: parent.width
                height: 1
                color: view.theme.inkHairline
            }
        }
    }

    Connections {
        target: view.controller
        function onPageChanged() { view.load() }
    }
    Component.onCompleted: load()
}
