// The main of the updater's test programs: a temporary home for the whole process (set before Qt reads
// the XDG folders or the settings), the offscreen platform and the updater's application names.
#include "TestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    testsupport::TempHome home;
    if (!home.isValid())
        return 1;
    home.applyToThisProcess();
    qputenv("RIVO_TEST_HOME", home.path().toLocal8Bit());
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoUpdater"));
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
