import QtQuick

// A small upper-case caption.
Text {
    required property QtObject theme
    color: theme.muted
    font.pointSize: theme.labelSize
    font.weight: Font.Medium
    font.letterSpacing: 1.1
    font.capitalization: Font.AllUppercase
    textFormat: Text.PlainText
}
