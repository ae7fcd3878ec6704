import QtQuick
import QtQuick.Shapes
import Orvane.Theme

// The hand-off glow: a dark pane whose violet light grows from a small
// invisible spot into a wide, flat ellipse.
Item {
    id: bloom
    required property Theme theme
    property bool reduceMotion: false
    property bool open: false

    readonly property color deep: theme.accentDeep

    // The glide: a fast start that settles slowly.
    component Glide: NumberAnimation {
        required property Theme theme
        duration: theme.glideMs
        easing.type: Easing.BezierSpline
        easing.bezierCurve: theme.glideCurve
    }

    Rectangle { anchors.fill: parent; color: bloom.theme.nightCanvas }

    Shape {
        anchors.fill: parent
        opacity: bloom.open ? 0.9 : 0
        transform: Scale {
            origin.x: bloom.width / 2
            origin.y: bloom.height / 2
            xScale: bloom.open ? 1.6 : 0.2
            yScale: bloom.open ? 0.9 : 0.2
            Behavior on xScale { enabled: !bloom.reduceMotion; Glide { theme: bloom.theme } }
            Behavior on yScale { enabled: !bloom.reduceMotion; Glide { theme: bloom.theme } }
        }
        Behavior on opacity { enabled: !bloom.reduceMotion; Glide { theme: bloom.theme } }
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: bloom.width / 2; centerY: bloom.height / 2; centerRadius: 340
                focalX: centerX; focalY: centerY
                GradientStop { position: 0.0; color: Qt.rgba(60 / 255, 35 / 255, 152 / 255, 1) }
                GradientStop { position: 0.5; color: bloom.deep }
                GradientStop { position: 1.0; color: Qt.rgba(bloom.deep.r, bloom.deep.g, bloom.deep.b, 0) }
            }
            startX: 0; startY: 0
            PathLine { x: bloom.width; y: 0 }
            PathLine { x: bloom.width; y: bloom.height }
            PathLine { x: 0; y: bloom.height }
            PathLine { x: 0; y: 0 }
        }
    }
    onVisibleChanged: open = visible
}
