#include "AgentBus.h"
#include "AgentCommandLine.h"
#include "RAItemController.h"
#include "RAMainInterface.h"
#include "RivoTranslations.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QDebug>
#include <QIcon>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (const std::optional<int> answered = AgentCommandLine::answer(argc, argv))
        return *answered;
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoAgent"));
    QApplication::setQuitOnLastWindowClosed(false);
    RivoTranslations::install();
    // A desktop without an icon theme of its own still gets file-type and button icons.
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));

    AgentBus bus;
    if (bus.claim() == AgentBus::Claim::TakenByAnother) {
        QString error;
        if (!bus.askOwnerToShowWindow(&error)) {
            std::fprintf(stderr, "rivoAgent: another agent owns %s on this session bus but did not answer: %s\n",
                         AgentBus::serviceName, qPrintable(error));
            return 1;
        }
        std::fprintf(stderr, "rivoAgent: an agent is already running on this session bus; its window was "
                             "brought forward\n");
        return 0;
    }
    TerminationSignals::install();
    RAMainInterface interface;
    QObject::connect(&bus, &AgentBus::showWindowRequested, [] {
        qInfo() << "A second start of rivoAgent asked for the downloads window";
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->revealWindow();
    });
    return interface.exec(app);
}
