import QtQuick
import Orvane.Theme

// A thin rule as wide as it is given: 1 point of hairline, or 2 points of
// accent once `settled`.
Rectangle {
    required property Theme theme
    property bool settled: false

    implicitHeight: settled ? 2 : 1
    height: implicitHeight
    color: settled ? theme.accentBright : theme.inkHairline
}
