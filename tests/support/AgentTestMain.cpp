// The main of the agent's test programs: a temporary home for the whole process, set before Qt or
// anything else reads the XDG folders or the settings, then a GUI-less application object.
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
    QApplication::setApplicationName(QStringLiteral("rivoAgent"));
    return RUN_ALL_TESTS();
}
