import QtQuick
import Orvane.Theme

// A section header or small caption: capitals, tracked, muted.
Text {
    required property Theme theme

    textFormat: Text.PlainText
    font.family: theme.labelFont.family
    font.pointSize: theme.labelFont.pointSize
    font.weight: Font.Medium
    font.capitalization: Font.AllUppercase
    font.letterSpacing: 1.1
    color: theme.inkMuted
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
