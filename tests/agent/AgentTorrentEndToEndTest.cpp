// rivoAgent downloading and seeding a torrent as a user runs it: its own process on a private D-Bus
// session with a notification daemon stand-in, fed by rivo-send; nginx serves the .torrent, aria2 seeds
// its content through opentracker, all on loopback, and a second aria2 downloads from the agent.
//
// The row's stop and resume are clicked in this process, on the real downloads window and engine.
#include "DownloadsWindow.h"
#include "FakeTorrentEngine.h"
#include "RAImageButton.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "TorrentSwarm.h"
#include "ViewListItem.h"
#include "ViewListView.h"

#include "engine/engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// Each test starts an aria2 seeder on a loopback address of its own, brings a torrent to the agent
// and polls until the content on disk equals the seeded bytes. Tracker, nginx, session bus and
// notification mock are built once for the suite; the agent's home, download folder and port are
// new for each test. Two tests run the agent as a child process through startAgent and handOver
// and judge it by its files, exit status and notifications. The other two call RAItemController in
// this process, which lets them inspect items directly.
constexpr int patience = 60000;

// A torrent of one file, made in `seedFolder` (where a seeder finds its content) and copied into the
// folder nginx serves.
struct TestTorrent {
    QString name;
    // A path inside `served`. Its file name, such as show.bin.torrent, also ends the URL handed to
    // the agent and is the text notificationsFor looks for.
    QString torrentFile;
    // Read back from the finished .torrent; both the tracker's whitelist and the name of the
    // resume file are built from it.
    QString hexHash;
    QByteArray content;
};

// gtest builds a new fixture object for each test, so only the static members outlive one. They
// may carry traces of an earlier test, which is why SetUp clears the recorded notifications.
class AgentTorrentEndToEndTest : public testing::Test {
protected:
    // The order matters: the notification mock needs a running bus, and makeTorrent writes into
    // `served` and `seeds` and starts the tracker, so those three objects must exist before the
    // first torrent is made.
    static void SetUpTestSuite()
    {
        suiteHome = std::make_unique<testsupport::TempHome>();
        sessionBus = std::make_unique<testsupport::PrivateBus>();
        ASSERT_TRUE(sessionBus->start(suiteHome->environment()));
        notifications = std::make_unique<testsupport::NotificationDaemonMock>();
        ASSERT_TRUE(notifications->start(*sessionBus, suiteHome->environment()));
        served = std::make_unique<QTemporaryDir>();
        seeds = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(served->isValid() && seeds->isValid());
        tracker = std::make_unique<torrentswarm::OpenTracker>();
        // The tracker's address goes into the torrents, so its port is chosen first and the whitelist
        // written once the torrents exist: a restart on the same port loads it.
        fast = makeTorrent(QStringLiteral("show.bin"), 1024 * 1024);
        slow = makeTorrent(QStringLiteral("lecture.bin"), 2 * 1024 * 1024);
        nginx = std::make_unique<testsupport::Nginx>();
        ASSERT_TRUE(nginx->start(served->path())) << nginx->process().output().toStdString();
    }
    static void TearDownTestSuite()
    {
        // Reverse order of creation, so that nginx ends before its folder is removed and the
        // notification mock before its bus.
        nginx.reset();
        tracker.reset();
        seeds.reset();
        served.reset();
        notifications.reset();
        sessionBus.reset();
        suiteHome.reset();
    }

    static TestTorrent makeTorrent(const QString &name, int bytes)
    {
        // Chosen at the first call and kept for the second, so both announce URLs name the port
        // the tracker will listen on.
        static quint16 trackerPort = testsupport::freeLoopbackPort();
        TestTorrent made;
        made.name = name;
        made.torrentFile = served->path() + QLatin1Char('/') + name + QStringLiteral(".torrent");
        QString error;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_TRUE(makeTestTorrent(seeds->path() + QLatin1Char('/') + name, bytes, made.torrentFile,
                                    QStringLiteral("http://127.0.0.1:%1/announce").arg(trackerPort), &error))
            << error.toStdString();
        made.content = readFile(seeds->path() + QLatin1Char('/') + name);
        rivo::TorrentInfo info;
        EXPECT_EQ(rivo::metainfoRead(QFile::encodeName(made.torrentFile).constData(), &info), TR_OK);
        made.hexHash = QString::fromStdString(info.infoHashHex);
        trackerHashes.append(made.hexHash);
        // The tracker takes its whole whitelist at start, so it waits for the second hash. With a
        // third torrent this count would have to become 3, or the last hash would be missing from
        // the list.
        if (trackerHashes.size() == 2) {
            EXPECT_TRUE(tracker->start(trackerHashes, suiteHome->environment(), trackerPort));
        }
        return made;
    }

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(downloads()));
        ASSERT_TRUE(notifications->clearCalls());
    }
    void TearDown() override
    {
        // Tests that ended the agent themselves, or never started it, have nothing to stop here.
        // Otherwise a clean exit with status 0 is still part of the test.
        if (agent.isRunning()) {
            EXPECT_EQ(agent.terminate(), 0) << agent.output().toStdString();
        }
    }

    QString downloads() const { return home.home() + QStringLiteral("/Downloads-test"); }
    QString downloaded(const QString &name) const { return downloads() + QLatin1Char('/') + name; }
    QString queueFile() const { return home.home() + QStringLiteral("/.local/share/rivo/enclosures"); }
    QJsonArray queue() const { return QJsonDocument::fromJson(readFile(queueFile())).array(); }
    // The saved state of the first queued item. While the queue file is absent, empty or without
    // such an entry, each step yields an empty value, so callers can poll isEmpty() from the
    // start.
    QJsonObject torrentInfo() const
    {
        return queue().at(0).toObject().value(QLatin1String("torrentInfo")).toObject();
    }
    // The size is compared first, so polling reads the whole file only once the length fits. A
    // full-length file with pieces still missing fails the byte comparison.
    bool landed(const TestTorrent &torrent) const
    {
        const QString path = downloaded(torrent.name);
        return QFileInfo(path).size() == torrent.content.size() && readFile(path) == torrent.content;
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = home.environment();
        // The bus is the suite's although the home is the test's: agent and rivo-send must meet on
        // the bus where the notification mock listens.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus->address());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

    // Can be called again after agent.terminate(): home, settings and port stay the same, so the
    // new process finds the queue the old one left. The wait also ends when the process dies, and
    // the last check then reports its output at once instead of after the full timeout.
    void startAgent()
    {
        QDir().mkpath(QFileInfo(home.settingsFile()).path());
        ASSERT_TRUE(
            writeFile(home.settingsFile(), QStringLiteral("[General]\ndownloadFolder=%1\ntorrentPort=%2\n")
                                               .arg(downloads())
                                               .arg(agentPort)
                                               .toUtf8()));
        ASSERT_TRUE(agent.start(QStringLiteral(RIVO_AGENT_PATH), {}, environment()));
        ASSERT_TRUE(waitUntil(
            [&] {
                return agent.output().contains("Listening for the feed reader's messages") ||
                       !agent.isRunning();
            },
            patience));
        ASSERT_TRUE(agent.isRunning()) << agent.output().toStdString();
    }

    // Returns once rivo-send has exited with 0. That says nothing about the download, which
    // callers have to wait for separately.
    void handOver(const TestTorrent &torrent)
    {
        testsupport::OwnedProcess sender;
        ASSERT_TRUE(sender.start(QStringLiteral(RIVO_SEND_PATH),
                                 {QStringLiteral("enclosure"),
                                  nginx->url(QLatin1Char('/') + QFileInfo(torrent.torrentFile).fileName()),
                                  QStringLiteral("--action")},
                                 environment()));
        ASSERT_TRUE(sender.waitForExit(patience));
        ASSERT_EQ(sender.exitCode(), 0) << sender.output().toStdString();
    }

    // Argument 3 of a Notify call is the summary. Only calls whose summary is the .torrent's file
    // name count, for example show.bin.torrent and not show.bin.
    int notificationsFor(const TestTorrent &torrent)
    {
        int count = 0;
        for (const QVariantList &call : notifications->notifyCalls())
            count += call.value(3).toString() == QFileInfo(torrent.torrentFile).fileName() ? 1 : 0;
        return count;
    }

    static std::unique_ptr<testsupport::TempHome> suiteHome;
    static std::unique_ptr<testsupport::PrivateBus> sessionBus;
    static std::unique_ptr<testsupport::NotificationDaemonMock> notifications;
    static std::unique_ptr<QTemporaryDir> served;
    static std::unique_ptr<QTemporaryDir> seeds;
    static std::unique_ptr<torrentswarm::OpenTracker> tracker;
    static std::unique_ptr<testsupport::Nginx> nginx;
    static QStringList trackerHashes;
    static TestTorrent fast;
    static TestTorrent slow;
    testsupport::TempHome home;
    testsupport::OwnedProcess agent;
    quint16 agentPort = testsupport::freeLoopbackPort();
};
std::unique_ptr<testsupport::TempHome> AgentTorrentEndToEndTest::suiteHome;
std::unique_ptr<testsupport::PrivateBus> AgentTorrentEndToEndTest::sessionBus;
std::unique_ptr<testsupport::NotificationDaemonMock> AgentTorrentEndToEndTest::notifications;
std::unique_ptr<QTemporaryDir> AgentTorrentEndToEndTest::served;
std::unique_ptr<QTemporaryDir> AgentTorrentEndToEndTest::seeds;
std::unique_ptr<torrentswarm::OpenTracker> AgentTorrentEndToEndTest::tracker;
std::unique_ptr<testsupport::Nginx> AgentTorrentEndToEndTest::nginx;
QStringList AgentTorrentEndToEndTest::trackerHashes;
TestTorrent AgentTorrentEndToEndTest::fast;
TestTorrent AgentTorrentEndToEndTest::slow;

TEST_F(AgentTorrentEndToEndTest, FetchedTorrentDownloadsTheSameBytesAnnouncesOnceAndSeeds)
{
    torrentswarm::Aria2Peer seeder;
    ASSERT_TRUE(
        seeder.seed(fast.torrentFile, seeds->path(), QStringLiteral("127.0.0.2"), home.environment()));
    startAgent();
    handOver(fast);
    // Both conditions are needed, as the content can be complete on disk before the notification
    // has been sent.
    ASSERT_TRUE(waitUntil([&] { return landed(fast) && notificationsFor(fast) > 0; }, patience))
        << agent.output().toStdString();
    EXPECT_TRUE(QFile::exists(downloaded(fast.name + QStringLiteral(".torrent"))));
    // Later refreshes see it seeding and announce nothing more.
    waitUntil([] { return false; }, 2000);
    EXPECT_EQ(notificationsFor(fast), 1);

    // With the seeder gone only the agent has the content.
    EXPECT_GE(seeder.process().terminate(), -1);
    // An empty folder for the leecher, so whatever it ends up with came over the network and not
    // from `seeds`.
    QTemporaryDir second;
    torrentswarm::Aria2Peer leecher;
    ASSERT_TRUE(
        leecher.download(fast.torrentFile, second.path(), QStringLiteral("127.0.0.3"), home.environment()));
    ASSERT_TRUE(leecher.process().waitForExit(patience)) << leecher.process().output().toStdString();
    EXPECT_EQ(leecher.process().exitCode(), 0) << leecher.process().output().toStdString();
    EXPECT_EQ(readFile(second.path() + QLatin1Char('/') + fast.name), fast.content);

    // The queue file is read after the agent has exited, so the checks see the state it left
    // behind. Paused is stored as the text NO, not as a boolean.
    ASSERT_EQ(agent.terminate(), 0) << agent.output().toStdString();
    EXPECT_EQ(torrentInfo().value(QLatin1String("Paused")).toString(), QStringLiteral("NO"));
    EXPECT_EQ(torrentInfo().value(QLatin1String("DownloadFolder")).toString(), downloads());
}

TEST_F(AgentTorrentEndToEndTest, TerminatedMidDownloadContinuesFromTheResumeFileAfterARestart)
{
    torrentswarm::Aria2Peer seeder;
    // 2 MiB at 256 KiB/s: eight seconds, time enough to stop it halfway.
    ASSERT_TRUE(seeder.seed(slow.torrentFile, seeds->path(), QStringLiteral("127.0.0.4"), home.environment(),
                            256 * 1024));
    startAgent();
    handOver(slow);
    // Stopping earlier would prove little: there must be some content to continue from and a queue
    // entry that knows the torrent.
    ASSERT_TRUE(waitUntil(
        [&] { return QFileInfo(downloaded(slow.name)).size() > 0 && !torrentInfo().isEmpty(); }, patience))
        << agent.output().toStdString();
    // The condition never holds, so this is a plain two-second wait. At 256 KiB/s it adds about
    // 512 KiB of the 2048 KiB, which keeps the download well short of its end.
    waitUntil([] { return false; }, 2000);
    ASSERT_EQ(agent.terminate(), 0) << agent.output().toStdString();
    ASSERT_FALSE(landed(slow)) << "the download ended before it could be interrupted";
    // Ending the agent is not the same as pausing the torrent: the entry stays unpaused, and the
    // restarted agent goes on without a click.
    EXPECT_EQ(torrentInfo().value(QLatin1String("Paused")).toString(), QStringLiteral("NO"));
    EXPECT_TRUE(QFile::exists(home.home() + QStringLiteral("/.rivoagent/cache/resume.") + slow.hexHash +
                              QStringLiteral("-macosx")));
    EXPECT_EQ(notificationsFor(slow), 0);

    // There is no second handOver, so the agent has to take the torrent from its own saved queue.
    startAgent();
    ASSERT_TRUE(waitUntil([&] { return landed(slow) && notificationsFor(slow) > 0; }, patience))
        << agent.output().toStdString();
    waitUntil([] { return false; }, 2000);
    // The mock's calls are not cleared between the two runs, so this counts both: none before the
    // restart and one after it.
    EXPECT_EQ(notificationsFor(slow), 1);
}

TEST_F(AgentTorrentEndToEndTest, RowStopPausesAndResumeFinishesTheDownload)
{
    torrentswarm::Aria2Peer seeder;
    ASSERT_TRUE(seeder.seed(slow.torrentFile, seeds->path(), QStringLiteral("127.0.0.5"), home.environment(),
                            256 * 1024));
    // This process is the agent here, with the engine's state in this test's home.
    home.applyToThisProcess();
    // The settings must follow applyToThisProcess, which points them at this test's home, and
    // precede loadItems and addItem, which work with them.
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), downloads());
    RASettings::setValue(QLatin1String(RASettings::torrentPort), agentPort);
    RAItemController *controller = RAItemController::sharedInstance();
    auto window = std::make_unique<DownloadsWindow>();
    window->awakeFromNib();
    // The view is attached before any item exists, so that the item added below gets its row in
    // it.
    controller->setListView(window->listView());
    controller->setWindow(window.get());
    window->show();
    controller->loadItems();
    controller->addItem(
        {{QStringLiteral("url"), nginx->url(QLatin1Char('/') + QFileInfo(slow.torrentFile).fileName())},
         {QStringLiteral("itemID"), QStringLiteral("row")},
         {QStringLiteral("action"), true}});
    ASSERT_EQ(controller->items().size(), 1);
    RAItem *item = controller->items().first();
    ViewListItem *row = window->listView()->listItemAtIndex(0);
    // Taken as the sign of a running transfer: the row's text then has the form of one amount " of
    // " another.
    auto downloading = [&] { return row->statusField()->text().contains(QLatin1String(" of ")); };
    ASSERT_TRUE(waitUntil([&] { return item->fHandle && downloading(); }, patience))
        << item->status().toStdString();
    EXPECT_FALSE(row->toolTip().isEmpty());

    RAImageButton *button = row->stopResumeButton();
    // The image name tells what a click will do: dlStop while the torrent runs, dlResume once it
    // is paused.
    ASSERT_EQ(button->image(), QStringLiteral("dlStop"));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return row->statusField()->text() == QLatin1String("Paused"); }, patience))
        << item->status().toStdString();
    // Kept for the comparison after the resume, where the file may have grown but must not be
    // shorter.
    const qint64 pausedAt = QFileInfo(downloaded(slow.name)).size();
    EXPECT_FALSE(landed(slow));
    EXPECT_EQ(button->image(), QStringLiteral("dlResume"));

    QTest::mouseClick(button, Qt::LeftButton);
    // filePath is null until the item has noticed that its download is complete, which may be
    // later than the last byte on disk.
    ASSERT_TRUE(waitUntil([&] { return landed(slow) && !item->filePath().isNull(); }, patience))
        << item->status().toStdString();
    EXPECT_GE(QFileInfo(downloaded(slow.name)).size(), pausedAt);
    EXPECT_EQ(item->filePath(), downloaded(slow.name));
    EXPECT_TRUE(row->statusField()->text().startsWith(QLatin1String("Seeding")));

    // The controller was given bare pointers to the window and its list view, so it is cleaned up
    // while both still exist.
    controller->cleanUp();
    window.reset();
}

TEST_F(AgentTorrentEndToEndTest, TorrentFoundAtIntakeNeedsNoTransferAndRemovalKeepsTheContent)
{
    torrentswarm::Aria2Peer seeder;
    ASSERT_TRUE(
        seeder.seed(fast.torrentFile, seeds->path(), QStringLiteral("127.0.0.6"), home.environment()));
    home.applyToThisProcess();
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), downloads());
    RASettings::setValue(QLatin1String(RASettings::torrentPort), agentPort);
    const QString name = QFileInfo(fast.torrentFile).fileName();
    const QString torrent = downloaded(name);
    // Only the .torrent is put into the download folder. The content is absent and must still come
    // from the seeder.
    ASSERT_TRUE(QFile::copy(fast.torrentFile, torrent));
    // nginx is shared by the suite and its log may already hold requests, so the test compares
    // with this copy instead of expecting an empty log.
    const QList<QByteArray> requestsBefore = nginx->accessLog();
    RAItemController *controller = RAItemController::sharedInstance();
    controller->loadItems();
    // URL file name and length both match the copy on disk, which lets the controller use it at
    // once: torrentPath is checked right after this call, without waiting.
    controller->addItem({{QStringLiteral("url"), nginx->url(QLatin1Char('/') + name)},
                         {QStringLiteral("itemID"), QStringLiteral("found")},
                         {QStringLiteral("length"), QFileInfo(torrent).size()},
                         {QStringLiteral("action"), true}});
    ASSERT_EQ(controller->items().size(), 1);
    RAItem *item = controller->items().first();
    EXPECT_EQ(item->torrentPath(), torrent);
    ASSERT_TRUE(waitUntil([&] { return landed(fast) && !item->filePath().isNull(); }, patience))
        << item->status().toStdString();
    EXPECT_EQ(nginx->accessLog(), requestsBefore);

    // Removal deletes the copied .torrent but leaves the downloaded content; the original in
    // `served` is a different file.
    controller->removeItems({item});
    EXPECT_FALSE(QFile::exists(torrent));
    EXPECT_TRUE(landed(fast));
    controller->cleanUp();
}

} // namespace
