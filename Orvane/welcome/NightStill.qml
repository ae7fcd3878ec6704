import QtQuick
import Orvane.Welcome

// The night backdrop: the canvas colour, and the still fading in over it once
// its controller (a NightStill) has decoded it. Decorative: hidden from
// assistive technologies.
Item {
    id: root
    required property NightStillController controller

    clip: true
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        color: root.controller.canvas
    }

    Item {
        id: photo
        anchors.fill: parent
        // Out at once when the image is dropped (nothing is left to draw);
        // in over the controller's fade, none with reduced motion.
        opacity: root.controller.hasImage ? root.controller.imageOpacity : 0
        Behavior on opacity {
            NumberAnimation { duration: root.controller.fadeMs; easing.type: Easing.OutQuad }
        }
        Component.onCompleted: root.controller.attach(photo)
    }
}
