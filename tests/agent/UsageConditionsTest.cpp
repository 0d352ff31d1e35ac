// Metered networks and the battery: python3-dbusmock's NetworkManager and UPower on a private bus that
// stands in for the system bus, flipped while the real item controller runs an HTTP download from a
// loopback server and torrents on the scripted engine. What pauses, what says why, what is saved, and
// what runs again once the reason is gone.
#include "FakeTorrentEngine.h"
#include "MockSystemBus.h"
#include "RADownloader.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "UsageConditions.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

using testsupport::waitUntil;

namespace {

// Checks how the state of network and battery decides what runs. A value set on the mock bus
// reaches UsageConditions, the controller pauses or resumes its items, and the tests read the
// outcome from the items, the saved queue and the calls the scripted engine recorded. The first
// tests use UsageConditions alone; the fixture adds the shared controller, which has to be cleaned
// up after each test. Changes arrive through the event loop, so tests wait for the condition to
// turn, for at most this many milliseconds, before they look at the items.
constexpr int patience = 15000;

// Registered during static initialization; googletest owns the object, sets it up before the first
// test and tears it down after the last. The one bus serves all tests here, so a value left by one
// is still there for the next unless it is set again.
testing::Environment *const systemBus = testing::AddGlobalTestEnvironment(new MockSystemBus);

TEST(UsageConditionsTest, MeteredValuesAsNetworkManagerNamesThem)
{
    // unknown, yes, no, guess-yes, guess-no
    const bool metered[] = {false, true, false, true, false};
    // The index is the value itself: 3, guess-yes, must give true, and 4, guess-no, must give
    // false.
    for (uint value = 0; value < 5; ++value)
        EXPECT_EQ(UsageConditions::meteredFromValue(value), metered[value]) << value;
    // A number outside the known five counts as not metered, so an unexpected value does not hold
    // downloads back.
    EXPECT_FALSE(UsageConditions::meteredFromValue(99));
}

TEST(UsageConditionsTest, WithoutTheServicesNothingIsMeteredOrOnBattery)
{
    // No socket exists at this path, so the connection is never made. start() must report that
    // with false, and both conditions must keep their harmless answer instead of pausing anything.
    QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"),
                                                            QStringLiteral("usage-nowhere"));
    UsageConditions conditions(nowhere);
    EXPECT_FALSE(conditions.start());
    EXPECT_FALSE(conditions.isMetered());
    EXPECT_FALSE(conditions.isOnBattery());
}

TEST(UsageConditionsTest, TheValuesAtStartAreReadBeforeAnythingStarts)
{
    // Both values are set before the object exists. The checks straight after start() do not wait,
    // so they hold only if start() has read the current values by the time it returns.
    ASSERT_TRUE(MockSystemBus::setMetered(3));
    ASSERT_TRUE(MockSystemBus::setOnBattery(true));
    UsageConditions conditions(MockSystemBus::bus->connect(QStringLiteral("usage-start")));
    ASSERT_TRUE(conditions.start());
    EXPECT_TRUE(conditions.isMetered());
    EXPECT_TRUE(conditions.isOnBattery());
    ASSERT_TRUE(MockSystemBus::setMetered(0));
    ASSERT_TRUE(MockSystemBus::setOnBattery(false));
    // This time the new values must arrive by themselves, without a second start(). It also leaves
    // the bus neutral.
    ASSERT_TRUE(waitUntil([&] { return !conditions.isMetered() && !conditions.isOnBattery(); }, patience));
}

// Gives each test the shared controller with fresh folders, a scripted engine and a loopback
// server. Items are made through the controller, torrents get their state from script(), and a
// test then flips the bus. The engine is a member, so it outlives TearDown(), where the controller
// lets go of it.
class UsageControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid() && sources.isValid());
        // 4 is guess-no, so a test starts unmetered whatever the one before left on the bus.
        ASSERT_TRUE(MockSystemBus::setMetered(4));
        ASSERT_TRUE(MockSystemBus::setOnBattery(false));
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), folder.path());
        RASettings::setValue(QLatin1String(RASettings::autoDownload), true);
        RASettings::setValue(QLatin1String(RASettings::pauseOnMetered), true);
        RASettings::setValue(QLatin1String(RASettings::pauseSeedingOnBattery), true);
        // Installed before the controller wakes up and loads its items, so that torrents are
        // opened on the scripted engine from the start.
        RATorrentEngine::install(&engine);
        controller = RAItemController::sharedInstance();
        controller->awakeFromNib();
        controller->loadItems();
        ASSERT_NE(controller->usageConditions(), nullptr);
        ASSERT_TRUE(silent.start());
    }
    void TearDown() override
    {
        // Cleaning up comes first because it may still call the engine. The violations are read
        // last, so that they cover those calls too.
        controller->cleanUp();
        RATorrentEngine::install(nullptr);
        EXPECT_EQ(engine.violations, QStringList());
    }
    // Makes a 64 KB torrent in the sources folder, adds it as a local file and returns the newest
    // item, relying on new items going to the end of the list. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    RAItem *torrent(const QString &name)
    {
        const QString path = sources.path() + QLatin1Char('/') + name + QStringLiteral(".torrent");
        QString error;
        EXPECT_TRUE(makeTestTorrent(sources.path() + QLatin1Char('/') + name, 65536, path,
                                    QStringLiteral("http://127.0.0.1:6969/announce"), &error))
            << error.toStdString();
        EXPECT_TRUE(controller->addLocalTorrent(path));
        return controller->items().last();
    }
    // The engine's snapshot as it would be: `seeding` complete and uploading, else half downloaded.
    void script(RAItem *item, const QString &name, bool seeding)
    {
        // The engine finds the torrent by its content name, so this must be the same name that
        // torrent() was given.
        rivo::TorrentStatus *stat = engine.script(name);
        ASSERT_NE(stat, nullptr);
        stat->status = seeding ? rivo::STATE_SEEDING : rivo::STATE_DOWNLOADING;
        stat->progress = seeding ? 1.0f : 0.5f;
        // Without this the item would still act on its previous snapshot, and the controller could
        // not tell a seeding torrent from a downloading one.
        item->updateTorrent();
    }
    bool running(RAItem *item) { return item->torrentIsActive(); }
    // Saves the queue and reads it back from disk, so a test sees what a restart would find and
    // not the item's state in memory.
    QJsonObject savedRecord(RAItem *item)
    {
        controller->saveItems();
        const QJsonArray queue = QJsonDocument::fromJson(testsupport::readFile(RAItemController::queueFilePath())).array();
        // The item's address may be stored under either key, so both are compared.
        for (const QJsonValue &record : queue)
            if (record.toObject().value(QStringLiteral("fileURL")).toString() == item->fileURL() ||
                record.toObject().value(QStringLiteral("url")).toString() == item->fileURL())
                return record.toObject();
        // With no match the lookups on this empty object end in an empty string, so a comparison
        // with a real value fails instead of passing by accident.
        return {};
    }

    // Kept apart from the sources folder, so that a torrent does not find its content already
    // downloaded.
    QTemporaryDir folder;
    QTemporaryDir sources;
    FakeTorrentEngine engine;
    testsupport::SilentServer silent;
    // Not owned: it is the same shared instance in each test.
    RAItemController *controller = nullptr;
};

TEST_F(UsageControllerTest, AMeteredNetworkPausesDownloadsAndTheirReturnRunsThemAgain)
{
    controller->addItem({{QStringLiteral("url"), silent.url(QStringLiteral("a.mp3"))}});
    RAItem *http = controller->items().last();
    ASSERT_TRUE(http->isDownloading());
    RAItem *leech = torrent(QStringLiteral("leech.ogg"));
    script(leech, QStringLiteral("leech.ogg"), false);
    ASSERT_TRUE(running(leech));
    EXPECT_TRUE(controller->pauseReason().isEmpty());

    ASSERT_TRUE(MockSystemBus::setMetered(1));
    // The checks that follow have no wait of their own: once the condition reads as metered, the
    // controller must already have paused its items.
    ASSERT_TRUE(waitUntil([&] { return controller->usageConditions()->isMetered(); }, patience));
    EXPECT_FALSE(http->isDownloading());
    EXPECT_EQ(http->autoPause(), RAItem::AutoPause::Metered);
    EXPECT_EQ(http->status(), QStringLiteral("Paused on a metered connection"));
    EXPECT_FALSE(running(leech));
    // The torrent's status text is checked after a refresh, which must keep the reason for the
    // pause and not replace it with the engine's state.
    leech->updateTorrent();
    EXPECT_EQ(leech->status(), QStringLiteral("Paused on a metered connection"));
    EXPECT_EQ(controller->pauseReason(), QStringLiteral("Downloads paused on a metered connection"));
    // The pause is the agent's, not the user's: the torrent is saved as running.
    EXPECT_EQ(savedRecord(leech).value(QStringLiteral("torrentInfo")).toObject().value(QStringLiteral("Paused")).toString(),
              QStringLiteral("NO"))
        << QJsonDocument(savedRecord(leech)).toJson().constData();

    // No new automatic download starts; the user's explicit request does.
    controller->addItem({{QStringLiteral("url"), silent.url(QStringLiteral("b.mp3"))}});
    // Automatic downloading is on, so the metered network is what holds this item back. It stays
    // in the queue with the reason as its status.
    RAItem *held = controller->items().last();
    EXPECT_FALSE(held->isDownloading());
    EXPECT_EQ(held->status(), QStringLiteral("Paused on a metered connection"));
    // The action flag marks the user's own request. No question handler is set in this test, so
    // the download starts without asking.
    controller->addItem({{QStringLiteral("url"), silent.url(QStringLiteral("c.mp3"))}, {QStringLiteral("action"), true}});
    RAItem *asked = controller->items().last();
    EXPECT_TRUE(asked->isDownloading());

    // Guess-yes is metered as well; no is not.
    ASSERT_TRUE(MockSystemBus::setMetered(3));
    // Going from 1 to 3 leaves isMetered() true, so there is no change to wait for. The short
    // pause gives a mistaken resume time to show.
    QTest::qWait(100);
    EXPECT_FALSE(http->isDownloading());
    ASSERT_TRUE(MockSystemBus::setMetered(2));
    ASSERT_TRUE(waitUntil([&] { return !controller->usageConditions()->isMetered(); }, patience));
    EXPECT_TRUE(http->isDownloading());
    // This item had never started, so the end of the pause must start held items as well as resume
    // interrupted ones.
    EXPECT_TRUE(held->isDownloading());
    EXPECT_EQ(http->autoPause(), RAItem::AutoPause::None);
    EXPECT_TRUE(running(leech));
    EXPECT_TRUE(controller->pauseReason().isEmpty());
}

TEST_F(UsageControllerTest, TheBatteryPausesSeedingOnlyAndThePreferenceDecides)
{
    // One complete and one half-finished torrent run side by side, so the test can tell a pause of
    // seeding from a pause of all torrents.
    RAItem *seed = torrent(QStringLiteral("seed.ogg"));
    script(seed, QStringLiteral("seed.ogg"), true);
    RAItem *leech = torrent(QStringLiteral("other.ogg"));
    script(leech, QStringLiteral("other.ogg"), false);
    ASSERT_TRUE(running(seed) && running(leech));

    ASSERT_TRUE(MockSystemBus::setOnBattery(true));
    ASSERT_TRUE(waitUntil([&] { return controller->usageConditions()->isOnBattery(); }, patience));
    EXPECT_FALSE(running(seed));
    EXPECT_EQ(seed->autoPause(), RAItem::AutoPause::Battery);
    EXPECT_TRUE(running(leech));
    EXPECT_EQ(controller->pauseReason(), QStringLiteral("Seeding paused on battery"));

    ASSERT_TRUE(MockSystemBus::setOnBattery(false));
    ASSERT_TRUE(waitUntil([&] { return !controller->usageConditions()->isOnBattery(); }, patience));
    EXPECT_TRUE(running(seed));
    EXPECT_EQ(seed->autoPause(), RAItem::AutoPause::None);

    // With the preference off the battery changes nothing; switching it on applies at once.
    RASettings::setValue(QLatin1String(RASettings::pauseSeedingOnBattery), false);
    ASSERT_TRUE(MockSystemBus::setOnBattery(true));
    ASSERT_TRUE(waitUntil([&] { return controller->usageConditions()->isOnBattery(); }, patience));
    EXPECT_TRUE(running(seed));
    RASettings::setValue(QLatin1String(RASettings::pauseSeedingOnBattery), true);
    // The battery state does not change here, so the controller is told to weigh the new
    // preference against the conditions it already knows.
    controller->applyUsageConditions();
    EXPECT_FALSE(running(seed));
}

} // namespace

namespace {

TEST_F(UsageControllerTest, TheLimitsReachTheEngineAndEveryOpenTorrentAndZeroIsTheEnginesUnlimited)
{
    RASettings::setValue(QLatin1String(RASettings::uploadLimit), 0);
    RAItem *seed = torrent(QStringLiteral("limited.ogg"));
    // A null handle would mean that the torrent is not open, and then no limit could have reached
    // it.
    ASSERT_NE(seed->fHandle, nullptr);
    // 0 in the settings means no limit and must reach the engine as -1.
    EXPECT_TRUE(engine.calls.contains(QStringLiteral("torrentSetUploadLimit limited.ogg -1")));
    // The engine-wide limits are what meter every torrent together.
    EXPECT_EQ(engine.rateLimits, (std::pair<int, int>{-1, -1}));
    // Besides isolating the next calls, this removes the -1 recorded above; otherwise the last
    // check of this test would pass without a new call.
    engine.calls.clear();
    RASettings::setValue(QLatin1String(RASettings::uploadLimit), 50);
    RASettings::setValue(QLatin1String(RASettings::downloadLimit), 5120);
    controller->applyRateLimits();
    EXPECT_EQ(engine.calls.filter(QStringLiteral("torrentSetUploadLimit")),
              QStringList{QStringLiteral("torrentSetUploadLimit limited.ogg 50")});
    // The setting counts kilobytes and the downloader bytes: 5120 * 1024 is 5242880.
    EXPECT_EQ(RADownloader::rateLimit(), 5120 * 1024);
    // The pair holds download first, then upload, in the units of the settings.
    EXPECT_EQ(engine.rateLimits, (std::pair<int, int>{5120, 50}));
    RASettings::setValue(QLatin1String(RASettings::uploadLimit), 0);
    RASettings::setValue(QLatin1String(RASettings::downloadLimit), 0);
    controller->applyRateLimits();
    // The HTTP downloader keeps 0 for no limit; the translation to -1 is for the engine alone.
    EXPECT_EQ(RADownloader::rateLimit(), 0);
    EXPECT_EQ(engine.rateLimits, (std::pair<int, int>{-1, -1}));
    EXPECT_TRUE(engine.calls.contains(QStringLiteral("torrentSetUploadLimit limited.ogg -1")));
}

} // namespace

namespace {

TEST_F(UsageControllerTest, AnExplicitRequestOnAMeteredNetworkAsksFirst)
{
    // Holds each item with its answer callback, so that both questions can stay open and be
    // answered later, one by one.
    QList<std::pair<RAItem *, std::function<void(bool)>>> questions;
    controller->setMeteredQuestion(
        [&](RAItem *item, std::function<void(bool)> answer) { questions.append({item, std::move(answer)}); });
    ASSERT_TRUE(MockSystemBus::setMetered(1));
    ASSERT_TRUE(waitUntil([&] { return controller->usageConditions()->isMetered(); }, patience));

    controller->addItem({{QStringLiteral("url"), silent.url(QStringLiteral("yes.mp3"))}, {QStringLiteral("action"), true}});
    RAItem *yes = controller->items().last();
    controller->addItem({{QStringLiteral("url"), silent.url(QStringLiteral("no.mp3"))}, {QStringLiteral("action"), true}});
    RAItem *no = controller->items().last();
    // Each of the two items asks for itself, and until its answer comes it is held like an
    // automatic download.
    ASSERT_EQ(questions.size(), 2);
    EXPECT_EQ(questions.at(0).first, yes);
    EXPECT_FALSE(yes->isDownloading());
    EXPECT_EQ(yes->status(), QStringLiteral("Paused on a metered connection"));
    // Asked again while the question is open: still one question.
    controller->addItem({{QStringLiteral("url"), silent.url(QStringLiteral("yes.mp3"))}, {QStringLiteral("action"), true}});
    EXPECT_EQ(questions.size(), 2);

    questions.at(0).second(true);
    EXPECT_TRUE(yes->isDownloading());
    questions.at(1).second(false);
    // A no leaves the item in the queue, still paused.
    EXPECT_FALSE(no->isDownloading());
    // The yes holds while the network stays metered, whatever else changes.
    ASSERT_TRUE(MockSystemBus::setOnBattery(true));
    // A change of battery state makes the controller weigh the conditions again, which must not
    // undo the permission already given.
    ASSERT_TRUE(waitUntil([&] { return controller->usageConditions()->isOnBattery(); }, patience));
    EXPECT_TRUE(yes->isDownloading());

    // The no waits for the network to be free, and then runs.
    ASSERT_TRUE(MockSystemBus::setMetered(2));
    ASSERT_TRUE(waitUntil([&] { return !controller->usageConditions()->isMetered(); }, patience));
    // The item starts without a new request or a second question, since the reason for holding it
    // is gone.
    EXPECT_TRUE(no->isDownloading());
    // The handler refers to the local list of questions, while the shared controller outlives this
    // test, so it is removed before the list goes away.
    controller->setMeteredQuestion({});
}

} // namespace
