// Not a test: draws the updater window halfway through a download into a PNG, for the README and for a
// person to look at.
//   updater_window_picture OUT.png
// Runs offscreen in a temporary home. The download is a real one from a slow loopback nginx, so the
// second line is what the updater itself writes.
#include "RIController.h"
#include "RIWindow.h"
#include "TestSupport.h"
#include "UpdaterTestSupport.h"

#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: updater_window_picture OUT.png\n");
        return 2;
    }
    testsupport::TempHome home;
    home.applyToThisProcess();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoUpdater"));
    QApplication::setQuitOnLastWindowClosed(false);

    QTemporaryDir root;
    const QByteArray body(24 * 1024 * 1024, 'r');
    testsupport::writeFile(root.filePath(QStringLiteral("rivo.zip")), body);
    testsupport::Nginx nginx;
    if (!nginx.start(root.path(), QStringLiteral("location / { limit_rate 1200k; }"))) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    updatertest::writeUpdaterSettings({{QStringLiteral("archiveURL"), nginx.url(QStringLiteral("/"))}});

    RIController controller;
    controller.setTerminationHandler([] {});
    controller.awakeFromNib();
    controller.applicationDidFinishLaunching();
    // About a third of the archive: a few seconds at this rate.
    testsupport::waitUntil([&controller] { return controller.progress() >= 33; }, 30000);
    const QPixmap picture = controller.window()->grab();
    if (!picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
