// The main of the agent's and the updater's test programs: a temporary home for the whole process, set
// before Qt or anything else reads the XDG folders or the settings, then an application object under the
// program's own name (RIVO_TEST_APPLICATION_NAME) that, like both programs, stays when its last window
// closes.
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
    QApplication::setApplicationName(QStringLiteral(RIVO_TEST_APPLICATION_NAME));
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
