// Not a test: draws the preferences window, as a user who changed a few settings sees it, into a PNG
// for the README and for a person to look at.
//   agent_prefs_window_picture OUT.png
// Runs with the offscreen platform in a temporary home, with no session bus.
#include "RAPrefController.h"
#include "RASettings.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QWidget>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    testsupport::TempHome home;
    home.applyToThisProcess();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoAgent"));
    // The offscreen platform knows no icon theme of the desktop; take the one installed.
    QIcon::setThemeSearchPaths(
        {QStringLiteral("/usr/share/icons"), QStringLiteral("/usr/local/share/icons")});
    QIcon::setThemeName(QStringLiteral("Adwaita"));

    const QString podcasts = home.home() + QStringLiteral("/Podcasts");
    for (const QString &folder : {QStringLiteral("Documents"), QStringLiteral("Videos"),
                                  QStringLiteral("Music"), QStringLiteral("Podcasts")})
        QDir().mkpath(home.home() + QLatin1Char('/') + folder);
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), podcasts);
    RASettings::setValue(QLatin1String(RASettings::maxDownloads), 3);
    RASettings::setValue(QLatin1String(RASettings::autoDownload), true);
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    RASettings::setValue(QLatin1String(RASettings::itunesPlaylistAdd), true);
    RASettings::setValue(QLatin1String(RASettings::itunesPlaylist), QStringLiteral("Podcasts"));
    RASettings::setValue(QLatin1String(RASettings::torrentPort), 51413);

    RAPrefController *prefs = RAPrefController::sharedInstance();
    if (!prefs)
        return 1;
    prefs->showWindow();
    prefs->window()->adjustSize();
    testsupport::waitUntil([] { return false; }, 300);
    const bool saved = prefs->window()->grab().toImage().save(QString::fromLocal8Bit(argv[1]));
    RAPrefController::releaseSharedInstance();
    return saved ? 0 : 1;
}
