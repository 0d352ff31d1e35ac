#include "RAMainInterface.h"
#include "TerminationSignals.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoAgent"));
    QApplication::setQuitOnLastWindowClosed(false);
    TerminationSignals::install();
    RAMainInterface interface;
    return interface.exec(app);
}
