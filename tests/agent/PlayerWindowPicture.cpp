// Not a test: draws the downloads window while its player shows a movie into a PNG, for the README
// and for a person to look at.
//   agent_player_window_picture OUT.png
// Makes the movie with gst-launch-1.0 and runs with the offscreen platform in a temporary home.
#include "AgentPictureProgram.h"
#include "DownloadsWindow.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAMovie.h"
#include "RAPlayerBox.h"
#include "RAScrollView.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "ViewListView.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

namespace {

// Makes 150 frames at 25 a second, 6 seconds of movie, well beyond the second and a half at which
// the picture is taken.
bool makeMovie(const QString &path)
{
    const QString pipeline = QStringLiteral(
        "-q videotestsrc pattern=ball background-color=0xff24384f foreground-color=0xfff2a65a motion=wavy "
        "num-buffers=150 ! video/x-raw,width=640,height=360,framerate=25/1 ! "
        "textoverlay text=\"Small Things That Matter\" valignment=center halignment=center "
        "font-desc=\"DejaVu Sans Bold 30\" ! "
        "textoverlay text=\"Episode 42 · The Quiet Hour\" valignment=bottom halignment=center "
        "font-desc=\"DejaVu Sans 16\" ypad=40 ! "
        "videoconvert ! vp8enc deadline=1 ! webmmux ! filesink");
    QStringList arguments = QProcess::splitCommand(pipeline);
    // The path is added after the splitting, so a space in it cannot break it into two arguments.
    // The quoted texts above stay whole because splitCommand honours the quotes and removes them.
    arguments << QStringLiteral("location=") + path;
    QProcess launch;
    launch.start(QStringLiteral("gst-launch-1.0"), arguments);
    return launch.waitForFinished(60000) && launch.exitCode() == 0 && QFileInfo(path).size() > 0;
}

bool makeSound(const QString &path)
{
    QProcess launch;
    launch.start(QStringLiteral("gst-launch-1.0"),
                 QProcess::splitCommand(QStringLiteral("-q audiotestsrc num-buffers=200 ! audioconvert ! "
                                                       "vorbisenc ! oggmux ! filesink location=") +
                                        path));
    return launch.waitForFinished(60000) && launch.exitCode() == 0;
}

// The last part of the address must be the file's name in the download folder and the length its
// exact size; that is how the item is taken as finished without asking the server.
QVariantMap handOver(const QString &name, const QString &itemID, qint64 length)
{
    return {{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/") + name},
            {QStringLiteral("itemID"), itemID},
            {QStringLiteral("permalink"), QStringLiteral("https://podcasts.example.org/") + itemID},
            {QStringLiteral("length"), QString::number(length)}};
}

} // namespace

int main(int argc, char **argv)
{
    // The player's own media backend; the caller chooses a screen large enough for the movie.
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    testsupport::AgentPictureProgram program(argc, argv);
    // Exit code 2 means that the program could not be set up; 1 is left for media or a picture
    // that could not be made.
    if (!program.isValid())
        return 2;

    const QString downloads = program.home().home() + QStringLiteral("/Downloads");
    QDir().mkpath(downloads);
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), downloads);
    const QString movie = downloads + QStringLiteral("/small-things-that-matter-ep42.webm");
    const QString sound = downloads + QStringLiteral("/field-recordings-vol3.ogg");
    if (!makeMovie(movie) || !makeSound(sound)) {
        std::fprintf(stderr, "gst-launch-1.0 could not make the media\n");
        return 1;
    }

    DownloadsWindow window;
    window.awakeFromNib();
    // The window is the player's parent and deletes it, so the controller has to be cut off from
    // the player before the window goes.
    auto *player = new RAPlayerBox(&window);
    RAItemController *controller = RAItemController::sharedInstance();
    controller->setListView(window.listView());
    controller->setWindow(&window);
    controller->setPlayer(player);
    window.bindCount();
    // The order matters: the sound becomes row 0 and the movie row 1, the index that is selected
    // and played below.
    controller->addItem(
        handOver(QFileInfo(sound).fileName(), QStringLiteral("field-recordings"), QFileInfo(sound).size()));
    controller->addItem(
        handOver(QFileInfo(movie).fileName(), QStringLiteral("ep42"), QFileInfo(movie).size()));

    window.setGeometry(40, 40, 480, 150);
    window.show();
    // The condition can't come true, so this lets the event loop run for 300 ms and gives the
    // window time for its layout.
    testsupport::waitUntil([] { return false; }, 300);
    // The height around the list, added to what the rows need so that none is cut off. With a
    // window of 150 and a scroll view of 110 it is 40, and rows needing 200 would give a window of
    // 240.
    const int chrome = window.height() - window.scrollView()->height();
    window.resize(480, window.listView()->requiredHeight() + chrome);
    window.listView()->selectListItemAtIndex(1);
    controller->playItem(controller->items().at(1));
    // A second and a half in: a picture on screen, the time text moved on.
    testsupport::waitUntil([&] { return player->movie() && player->movie()->currentPlayTime() >= 1.5; },
                           15000);
    testsupport::waitUntil([] { return false; }, 100);

    const QImage picture = window.grab().toImage();
    // A missing poster image counts as failure even if the PNG could be written, since the window
    // would then show no movie.
    const bool saved = !player->movie()->posterImage().isNull() && picture.save(program.picturePath());
    // Window and player are still alive here; the controller lets go of them before it cleans up.
    controller->setPlayer(nullptr);
    controller->setListView(nullptr);
    controller->setWindow(nullptr);
    controller->cleanUp();
    return saved ? 0 : 1;
}
