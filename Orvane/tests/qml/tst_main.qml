import QtQuick
import QtTest

TestCase {
    name: "Main"

    function test_rootLoads() {
        const component = Qt.createComponent(Qt.resolvedUrl("../../qml/Main.qml"))
        compare(component.status, Component.Ready, component.errorString())
        const root = component.createObject(null)
        verify(root !== null)
        compare(root.objectName, "orvaneRoot")
        root.destroy()
    }
}
