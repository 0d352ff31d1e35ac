// Not a test: draws the preferences window, as a user who changed a few settings sees it, into a PNG
// for the README and for a person to look at.
//   agent_prefs_window_picture OUT.png
// Runs with the offscreen platform in a temporary home, with no session bus.
#include "AgentPictureProgram.h"
#include "RAPrefController.h"
#include "RASettings.h"
#include "TestSupport.h"

#include <QDir>
#include <QImage>
#include <QWidget>

int main(int argc, char **argv)
{
    testsupport::AgentPictureProgram program(argc, argv);
    if (!program.isValid())
        return 2;
    const testsupport::TempHome &home = program.home();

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
    const bool saved = prefs->window()->grab().toImage().save(program.picturePath());
    RAPrefController::releaseSharedInstance();
    return saved ? 0 : 1;
}
