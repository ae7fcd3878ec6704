import QtQuick
import QtTest

TestCase {
    name: "Main"

    // Any warning while a test runs fails it.
    function init() {
        failOnWarning(/.?/)
    }

    function test_rootLoads() {
        const component = Qt.createComponent("qrc:/qt-project.org/imports/Orvane/Shell/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        const root = component.createObject(null)
        verify(root !== null)
        compare(root.objectName, "orvaneRoot")
        root.destroy()
    }
}
