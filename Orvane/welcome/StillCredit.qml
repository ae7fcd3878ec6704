import QtQuick
import Orvane.Theme
import Orvane.Welcome

// The credit line of the still behind a screen, in small capitals; read out
// as "Image: " and the line as written.
Text {
    id: root
    required property StillCreditController credit
    required property Theme theme

    text: root.credit ? root.credit.text : ""
    textFormat: Text.PlainText
    color: theme.nightMuted
    font.pixelSize: 9
    font.weight: Font.Medium
    font.letterSpacing: 1.2
    maximumLineCount: 1
    wrapMode: Text.NoWrap
    fontSizeMode: Text.HorizontalFit
    minimumPixelSize: 7   // 0.8 of the size
    visible: text.length > 0
    Accessible.role: Accessible.StaticText
    Accessible.name: root.credit ? root.credit.accessibleName : ""
}
