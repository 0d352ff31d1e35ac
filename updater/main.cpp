// rivoUpdater: replaces the installed feed reader with the newest version and starts it.
#include "RIController.h"
#include "RivoTranslations.h"

#include "common/widgets/FolderAlertPanel.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

// Sets up the process-wide state first, then the controller, then the event loop. The controller
// is declared after the application object and so is destroyed before it, while Qt is still
// usable.
int main(int argc, char **argv)
{
    // Answered before any window system is asked for, so they work on a console without a display.
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--help") == 0 || std::strcmp(argv[index], "-h") == 0) {
            std::printf("Usage: rivoUpdater [--help] [--version] [Qt options such as -platform offscreen]\n\n"
                        "Downloads the newest rivo feed reader from the archiveURL setting\n"
                        "(~/.config/rivo/rivoUpdater.conf), checks and expands it, asks the running feed\n"
                        "reader to quit, puts the new version in its place and starts it.\n\n"
                        "  -h, --help     print this help and exit\n"
                        "  -v, --version  print the version and exit\n");
            return 0;
        }
        if (std::strcmp(argv[index], "--version") == 0 || std::strcmp(argv[index], "-v") == 0) {
            std::printf("rivoUpdater %s\n", RIVO_VERSION);
            return 0;
        }
    }
    QApplication application(argc, argv);
    // These two names decide where a default QSettings keeps its file, so they are set before the
    // controller exists.
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoUpdater"));
    // Closing the window must not end the event loop by itself, since the close counts as an abort
    // for the controller to handle.
    QApplication::setQuitOnLastWindowClosed(false);
    RivoTranslations::install();
    rivo::installFolderAlertPanel();
    RIController controller;
    controller.awakeFromNib();
    // Queued, so the call runs once exec() is processing events, not inside this setup code.
    QMetaObject::invokeMethod(&controller, &RIController::applicationDidFinishLaunching, Qt::QueuedConnection);
    return QApplication::exec();
}
