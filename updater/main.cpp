// rivoUpdater: replaces the installed feed reader with the newest version and starts it.
#include "RIController.h"

#include "common/widgets/FolderAlertPanel.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoUpdater"));
    QApplication::setQuitOnLastWindowClosed(false);
    rivo::installFolderAlertPanel();
    RIController controller;
    controller.awakeFromNib();
    QMetaObject::invokeMethod(&controller, &RIController::applicationDidFinishLaunching, Qt::QueuedConnection);
    return QApplication::exec();
}
