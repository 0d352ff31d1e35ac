#include "RAItemController.h"
#include "TerminationSignals.h"
#include "ViewListView.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoAgent"));
    QApplication::setQuitOnLastWindowClosed(false);
    TerminationSignals::install();

    ViewListView listView;
    RAItemController *controller = RAItemController::sharedInstance();
    controller->setListView(&listView);
    controller->awakeFromNib();
    QObject::connect(controller, &RAItemController::terminateRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
    });
    controller->loadItems();
    return app.exec();
}
