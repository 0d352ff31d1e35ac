// Not a test: draws the downloads window while a torrent downloads from two seeders into a PNG, for the
// README and for a person to look at.
//   agent_torrent_window_picture OUT.png
// The swarm is real and on loopback: opentracker, two aria2 seeders with upload limits, the agent's own
// engine; it runs with the offscreen platform in a temporary home.
#include "AgentPictureProgram.h"
#include "DownloadsWindow.h"
#include "FakeTorrentEngine.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAScrollView.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "TorrentSwarm.h"
#include "ViewListView.h"

#include "engine/engine.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    testsupport::AgentPictureProgram program(argc, argv);
    if (!program.isValid())
        return 2;
    const testsupport::TempHome &home = program.home();

    const QString downloads = home.home() + QStringLiteral("/Downloads");
    const QString seeds = home.path() + QStringLiteral("/seeds");
    QDir().mkpath(downloads);
    QDir().mkpath(seeds);
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), downloads);
    RASettings::setValue(QLatin1String(RASettings::torrentPort), testsupport::freeLoopbackPort());

    // A finished episode above the torrent, as a queue usually has one.
    const QString episode = downloads + QStringLiteral("/morning-news-2026-12-18.ogg");
    const QString torrent = downloads + QStringLiteral("/open-lectures-ep17.ogg.torrent");
    const quint16 trackerPort = testsupport::freeLoopbackPort();
    QString error;
    if (!makeTestTorrent(seeds + QStringLiteral("/open-lectures-ep17.ogg"), 48 * 1024 * 1024, torrent,
                         QStringLiteral("http://127.0.0.1:%1/announce").arg(trackerPort), &error) ||
        !testsupport::writeFile(episode, QByteArray(3 * 1024 * 1024 + 41000, 'n'))) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    rivo::TorrentInfo info;
    if (rivo::metainfoRead(QFile::encodeName(torrent).constData(), &info) != TR_OK)
        return 1;
    const QString hash = QString::fromStdString(info.infoHashHex);
    torrentswarm::OpenTracker tracker;
    torrentswarm::Aria2Peer first;
    torrentswarm::Aria2Peer second;
    if (!tracker.start({hash}, home.environment(), trackerPort) ||
        !first.seed(torrent, seeds, QStringLiteral("127.0.0.2"), home.environment(), 420 * 1024) ||
        !second.seed(torrent, seeds, QStringLiteral("127.0.0.3"), home.environment(), 260 * 1024)) {
        std::fprintf(stderr, "the swarm did not start\n");
        return 1;
    }

    DownloadsWindow window;
    window.awakeFromNib();
    RAItemController *controller = RAItemController::sharedInstance();
    controller->setListView(window.listView());
    controller->setWindow(&window);
    window.bindCount();
    controller->loadItems();
    controller->addItem(
        {{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/") + QFileInfo(episode).fileName()},
         {QStringLiteral("itemID"), QStringLiteral("news")},
         {QStringLiteral("length"), QString::number(QFileInfo(episode).size())}});
    controller->addItem(
        {{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/") + QFileInfo(torrent).fileName()},
         {QStringLiteral("itemID"), QStringLiteral("ep17")},
         {QStringLiteral("length"), QString::number(QFileInfo(torrent).size())}});
    window.setGeometry(40, 40, 480, 150);
    window.show();
    testsupport::waitUntil([] { return false; }, 300);
    const int chrome = window.height() - window.scrollView()->height();
    window.resize(480, window.listView()->requiredHeight() + chrome);

    // Both seeders connected and sending, a fifth of the way in, with a time left to show.
    RAItem *item = controller->items().at(1);
    const bool downloading = testsupport::waitUntil(
        [&] {
            return item->status().contains(QLatin1String("2 peers")) &&
                   item->status().contains(QChar(0x21E3)) && item->status().contains(QLatin1String("left")) &&
                   item->progress().toDouble() > 15;
        },
        90000);
    if (!downloading)
        std::fprintf(stderr, "the torrent did not get going: %s\n", qPrintable(item->status()));
    const QImage picture = window.grab().toImage();
    const bool saved = downloading && picture.save(program.picturePath());
    controller->setListView(nullptr);
    controller->setWindow(nullptr);
    controller->cleanUp();
    return saved ? 0 : 1;
}
