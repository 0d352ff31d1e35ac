// The agent's reaction to a metered network and to the battery, with the real item controller and
// the real torrent engine: NetworkManager and UPower are python3-dbusmock's templates on a private
// bus that stands in for the system bus, nginx serves an HTTP download slowly enough to be caught
// halfway, and opentracker and aria2 make the swarm a seeding torrent serves.
#include "FakeTorrentEngine.h"
#include "MockSystemBus.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "TorrentSwarm.h"
#include "UsageConditions.h"

#include "engine/engine.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <tuple>

using testsupport::readFile;
using testsupport::waitUntil;

namespace {

// Both tests change a property on the mocked system bus and watch how RAItemController, running in
// this process, pauses an item and later resumes it by itself. The change travels from the bus
// through usageConditions() to the controller, which sets the item's autoPause and its own
// pauseReason, so each step is polled and not expected at once. The first test covers an HTTP
// download on a metered network, the second a seeding torrent on battery. Each one also proves the
// pause from outside, by the partial file's size and nginx's log or by a leecher that gets
// nothing.
constexpr int patience = 60000;

// Registered during static initialisation, so gtest sets the bus up before the first test. gtest
// owns the object; it must not be deleted here.
testing::Environment *const systemBus = testing::AddGlobalTestEnvironment(new MockSystemBus);

class AgentUsageEndToEndTest : public testing::Test {
protected:
    // The mocked bus outlives a single test, so both properties are reset first. In these tests
    // the values 4 and 2 have to read as not metered and 1 as metered. Settings are written before
    // the controller wakes and loads its items, and the final wait makes sure that no late report
    // of an earlier state pauses a new download.
    void SetUp() override
    {
        ASSERT_TRUE(served.isValid() && seeds.isValid());
        ASSERT_TRUE(QDir().mkpath(downloads()));
        ASSERT_TRUE(MockSystemBus::setMetered(4));
        ASSERT_TRUE(MockSystemBus::setOnBattery(false));
        home.applyToThisProcess();
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), downloads());
        RASettings::setValue(QLatin1String(RASettings::torrentPort), agentPort);
        RASettings::setValue(QLatin1String(RASettings::autoDownload), true);
        RASettings::setValue(QLatin1String(RASettings::pauseOnMetered), true);
        RASettings::setValue(QLatin1String(RASettings::pauseSeedingOnBattery), true);
        controller = RAItemController::sharedInstance();
        controller->awakeFromNib();
        controller->loadItems();
        ASSERT_NE(controller->usageConditions(), nullptr);
        ASSERT_TRUE(waitUntil(
            [&] {
                return !controller->usageConditions()->isMetered() &&
                       !controller->usageConditions()->isOnBattery();
            },
            patience));
    }
    void TearDown() override
    {
        // gtest runs TearDown even when SetUp stopped at a failed ASSERT, in which case the
        // controller may still be null.
        if (controller)
            controller->cleanUp();
    }

    QString downloads() const { return home.home() + QStringLiteral("/Downloads-test"); }
    QString downloaded(const QString &name) const { return downloads() + QLatin1Char('/') + name; }
    // 0 for a file that does not exist, so a test can poll for the first bytes without checking
    // for the file.
    qint64 sizeOf(const QString &name) const { return QFileInfo(downloaded(name)).size(); }
    bool landed(const QString &name, const QByteArray &content) const
    {
        return sizeOf(name) == content.size() && readFile(downloaded(name)) == content;
    }

    testsupport::TempHome home;
    QTemporaryDir served;
    QTemporaryDir seeds;
    quint16 agentPort = testsupport::freeLoopbackPort();
    RAItemController *controller = nullptr;
};

TEST_F(AgentUsageEndToEndTest, AMeteredNetworkPausesAnHttpDownloadAndAFreeOneFinishesItWhole)
{
    QByteArray content(2 * 1024 * 1024, '\0');
    // The second term breaks the pattern's 256-byte period, so a part written at the wrong offset
    // is likely to show. Bytes 3 and 4099 would otherwise be equal: 3 * 131 gives 137 in the low
    // byte, while 4099 * 131 gives 137 and the added 4099 / 4099 makes it 138.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + i / 4099) & 0xff);
    ASSERT_TRUE(QDir().mkpath(served.path() + QStringLiteral("/paced")));
    ASSERT_TRUE(testsupport::writeFile(served.path() + QStringLiteral("/paced/episode.mp3"), content));
    testsupport::Nginx nginx;
    // About four seconds for the whole file: the pause lands well inside it.
    ASSERT_TRUE(nginx.start(served.path(), QStringLiteral("location /paced/ { limit_rate 512k; }")))
        << nginx.process().output().toStdString();

    // No "action" is passed here; the download starts with autoDownload switched on in SetUp.
    controller->addItem({{QStringLiteral("url"), nginx.url(QStringLiteral("/paced/episode.mp3"))},
                         {QStringLiteral("itemID"), QStringLiteral("metered")}});
    ASSERT_EQ(controller->items().size(), 1);
    RAItem *item = controller->items().first();
    const QString name = QStringLiteral("episode.mp3");
    const QString partial = name + QStringLiteral(".partial");
    // Some bytes must have arrived before the pause, or the resumed request would have no offset
    // to prove.
    ASSERT_TRUE(waitUntil([&] { return sizeOf(partial) > 0; }, patience)) << item->status().toStdString();
    ASSERT_TRUE(item->isDownloading());

    ASSERT_TRUE(MockSystemBus::setMetered(1));
    ASSERT_TRUE(waitUntil([&] { return !item->isDownloading(); }, patience)) << item->status().toStdString();
    EXPECT_EQ(item->autoPause(), RAItem::AutoPause::Metered);
    EXPECT_EQ(item->status(), QStringLiteral("Paused on a metered connection"));
    EXPECT_EQ(controller->pauseReason(), QStringLiteral("Downloads paused on a metered connection"));
    // Nothing more arrives while the network is metered.
    const qint64 pausedAt = sizeOf(partial);
    // A fixed wait of 1.5 seconds. At 512 KiB/s a transfer still running would add about 768 KiB,
    // far too much to miss.
    waitUntil([] { return false; }, 1500);
    EXPECT_EQ(sizeOf(partial), pausedAt);
    ASSERT_LT(pausedAt, content.size()) << "the download ended before the network turned metered";

    ASSERT_TRUE(MockSystemBus::setMetered(2));
    // The content is checked under its final name, without .partial, and the wait lasts until the
    // item reports its path too.
    ASSERT_TRUE(waitUntil([&] { return landed(name, content) && !item->filePath().isNull(); }, patience))
        << item->status().toStdString();
    EXPECT_EQ(item->autoPause(), RAItem::AutoPause::None);
    EXPECT_TRUE(controller->pauseReason().isEmpty());
    // It went on from where it stopped rather than starting over.
    QList<QByteArray> requests;
    // Exactly two requests may show up: the first answered with 200 for the whole file, the second
    // with 206 for a range. A third would mean a retry or a needless restart.
    for (const QByteArray &line : nginx.accessLog())
        if (line.contains("/paced/episode.mp3"))
            requests.append(line);
    ASSERT_EQ(requests.size(), 2) << requests.join('\n').toStdString();
    EXPECT_TRUE(requests.at(0).startsWith("200|")) << requests.at(0).toStdString();
    EXPECT_TRUE(requests.at(1).startsWith("206|")) << requests.at(1).toStdString();
    // The range has to begin at the size measured during the pause. With pausedAt at 700000 the
    // line must contain |bytes=700000-|.
    EXPECT_TRUE(requests.at(1).contains("|bytes=" + QByteArray::number(pausedAt) + "-|"))
        << requests.at(1).toStdString() << " after " << pausedAt;
}

TEST_F(AgentUsageEndToEndTest, OnBatteryACompleteTorrentStopsSeedingUntilThePowerReturns)
{
    // The port comes first because the announce URL is part of the torrent, and the tracker starts
    // last because its whitelist needs the finished torrent's hash.
    const quint16 trackerPort = testsupport::freeLoopbackPort();
    const QString name = QStringLiteral("talk.bin");
    const QString torrentFile = served.path() + QLatin1Char('/') + name + QStringLiteral(".torrent");
    QString error;
    ASSERT_TRUE(makeTestTorrent(seeds.path() + QLatin1Char('/') + name, 2 * 1024 * 1024, torrentFile,
                                QStringLiteral("http://127.0.0.1:%1/announce").arg(trackerPort), &error))
        << error.toStdString();
    const QByteArray content = readFile(seeds.path() + QLatin1Char('/') + name);
    rivo::TorrentInfo info;
    ASSERT_EQ(rivo::metainfoRead(QFile::encodeName(torrentFile).constData(), &info), TR_OK);
    const QString hexHash = QString::fromStdString(info.infoHashHex);
    torrentswarm::OpenTracker tracker;
    ASSERT_TRUE(tracker.start({hexHash}, home.environment(), trackerPort));

    // The agent gets the whole content from a first seed, which then leaves it the only one.
    {
        torrentswarm::Aria2Peer seeder;
        ASSERT_TRUE(seeder.seed(torrentFile, seeds.path(), QStringLiteral("127.0.0.7"), home.environment()));
        // The torrent is added from its local path, so this test needs no nginx.
        ASSERT_TRUE(controller->addLocalTorrent(torrentFile));
        ASSERT_EQ(controller->items().size(), 1);
        RAItem *item = controller->items().first();
        ASSERT_TRUE(waitUntil(
            [&] {
                // The poll calls updateTorrent itself before reading isSeeding, so the answer does
                // not depend on when the item was last refreshed.
                item->updateTorrent();
                return landed(name, content) && item->isSeeding();
            },
            patience))
            << item->status().toStdString();
    }
    RAItem *item = controller->items().first();
    // Makes the next wait meaningful: without an active torrent, "not active" would hold before
    // the battery was ever reported.
    ASSERT_TRUE(item->torrentIsActive());

    ASSERT_TRUE(MockSystemBus::setOnBattery(true));
    ASSERT_TRUE(waitUntil([&] { return !item->torrentIsActive(); }, patience))
        << item->status().toStdString();
    EXPECT_EQ(item->autoPause(), RAItem::AutoPause::Battery);
    EXPECT_EQ(controller->pauseReason(), QStringLiteral("Seeding paused on battery"));

    // A leecher that joins now finds nobody to serve it: a seed that went on serving would hand it
    // the two MiB in well under a second, so after several of its announces it still has nothing.
    QTemporaryDir second;
    ASSERT_TRUE(second.isValid());
    torrentswarm::Aria2Peer leecher;
    ASSERT_TRUE(
        leecher.download(torrentFile, second.path(), QStringLiteral("127.0.0.8"), home.environment()));
    const QString got = second.path() + QLatin1Char('/') + name;
    // Waits up to six seconds but stops early if the leecher exits, since that already decides the
    // check below.
    waitUntil([&] { return !leecher.process().isRunning(); }, 6000);
    EXPECT_TRUE(leecher.process().isRunning()) << leecher.process().output().toStdString();
    EXPECT_NE(readFile(got), content);

    ASSERT_TRUE(MockSystemBus::setOnBattery(false));
    ASSERT_TRUE(waitUntil([&] { return item->torrentIsActive(); }, patience)) << item->status().toStdString();
    EXPECT_EQ(item->autoPause(), RAItem::AutoPause::None);
    // This is the same leecher process, not a new one, so its success shows that the agent serves
    // peers again after the pause.
    ASSERT_TRUE(leecher.process().waitForExit(patience)) << leecher.process().output().toStdString();
    EXPECT_EQ(leecher.process().exitCode(), 0) << leecher.process().output().toStdString();
    EXPECT_EQ(readFile(got), content);
}

} // namespace
