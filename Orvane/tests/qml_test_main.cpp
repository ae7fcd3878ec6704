// Qt Quick Test runner for the QML pieces in tests/qml.
#include <QtQuickTest>

QUICK_TEST_MAIN(orvane)
