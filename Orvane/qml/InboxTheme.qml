import QtQuick

// The inbox's colours, fonts and motion in one place, until the app's theme
// supplies its tokens. `dark` follows the window: the empty inbox is a
// night screen.
QtObject {
    property bool dark: false

    readonly property color primary: dark ? "#EDE8F0" : "#1D1D1F"
    readonly property color paper: dark ? "#1E1E1E" : "#FFFFFF"
    readonly property color muted: dark ? "#8C8C8C" : "#6D6D6D"
    readonly property color faint: dark ? "#5E5E5E" : "#9A9A9A"
    readonly property color hairline: dark ? "#262626" : "#E4E4E4"
    readonly property color wash: dark ? "#111111" : "#F5F5F5"
    readonly property color accent: dark ? "#8D7AFF" : "#432EC2"
    readonly property color nightCanvas: "#09080C"
    readonly property color nightText: "#EDE8F0"

    readonly property string serif: "serif"
    readonly property string mono: "monospace"
    readonly property real labelSize: 10.5
    readonly property int quick: 160
}
