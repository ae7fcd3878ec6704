import QtQuick

// The application's root object. The windows arrive with the shell; until
// then the root holds nothing visible.
QtObject {
    objectName: "orvaneRoot"
}
