// Test entry for suites that paint or use the clipboard: one application object for the whole run, on
// the offscreen platform unless the environment chooses another. Built twice: with RIVO_TEST_WIDGETS a
// QApplication for suites that need widgets, otherwise a QGuiApplication, so the widget-free suites
// link no Qt Widgets.
#ifdef RIVO_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    TestApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
