// Torrent items against the scripted engine: the row's texts from status snapshots, completion, the
// engine calls at launch, pause, resume, removal and termination, open failures, and a .torrent found
// complete at intake (with a real nginx that must see no request). Torrents are made by mktorrent.
#include "FakeTorrentEngine.h"
#include "RAEnginePorts.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RANotificationHub.h"
#include "RASettings.h"
#include "TestSupport.h"

#include "engine/engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

// Readable values in the failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// The expected row texts are worked out from this size: progress 0.5 is 786432 bytes and reads
// 768.0Kb, 0.25 reads 384.0Kb. Changing it means changing those texts and the piece count as well.
constexpr int contentBytes = 1572864; // 1.5 MiB in 48 pieces of 32 KiB

// Puts a scripted engine in place of the real one and runs the shared controller against it, with
// its own download folder and no leftover queue. Tests steer the engine by writing into a
// torrent's status, let the item refresh, and read back the row's texts or the list of engine
// calls.
class RAItemTorrentTest : public testing::Test {
protected:
    // The order matters: old queue and cache files go, the settings are written and the fake
    // engine is installed before the controller is asked for, so nothing it does on creation sees
    // an earlier test's queue or another engine.
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_TRUE(m_sources.isValid());
        QFile::remove(RAItemController::queueFilePath());
        QFile::remove(RAItemController::cacheFilePath());
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), m_folder.path());
        RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
        RASettings::setValue(QLatin1String(RASettings::torrentPort), 9090);
        RASettings::setValue(QLatin1String(RASettings::natTraversal), false);
        RATorrentEngine::install(&engine);
        controller = RAItemController::sharedInstance();
    }
    // Takes things down from the outside in: loose items first, then the controller with its
    // queue, then pending events, and the engine last. The instance check comes before each use,
    // because some tests run the clean-up themselves.
    void TearDown() override
    {
        // Items made here outside the queue close their own torrents; the queue's close at clean-up.
        if (RAItemController::instanceExists())
            for (RAItem *item : controller->findChildren<RAItem *>())
                if (!controller->items().contains(item))
                    item->closeTorrent();
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        // Events still waiting are delivered while the engine is installed, so anything they set
        // off can still reach it.
        testsupport::drainPostedEvents();
        RATorrentEngine::install(nullptr);
        // Checked at the very end, so that misuse of the engine during the closing steps counts
        // against the test too.
        EXPECT_EQ(engine.violations, QStringList());
    }

    // Loads a queue of two torrent items in this order: one that was running and one the user paused;
    // with an address, each remembers the one it was fetched from.
    bool loadRunningAndPaused(const QString &running, const QString &paused, bool withAddress = false)
    {
        // Paused is stored as the text YES or NO and not as a JSON boolean, which decoding would
        // drop. The torrent path appears twice: on the item and inside the torrent's own state.
        auto record = [&](const QString &torrent, const char *pausedValue) {
            QJsonObject item{{QStringLiteral("torrentPath"), torrent},
                             {QStringLiteral("torrentInfo"),
                              QJsonObject{{QStringLiteral("TorrentPath"), torrent},
                                          {QStringLiteral("DownloadFolder"), m_folder.path()},
                                          {QStringLiteral("Paused"), QLatin1String(pausedValue)}}}};
            if (withAddress)
                item.insert(QStringLiteral("fileURL"),
                            QStringLiteral("http://example.org/") + QFileInfo(torrent).fileName());
            return item;
        };
        // The queue's directory may not exist yet, so it is created before the file is written.
        // The order of the array fixes the order of the items: the running one is at index 0 and
        // the paused one at index 1.
        if (!QDir().mkpath(QFileInfo(RAItemController::queueFilePath()).path()) ||
            !writeFile(RAItemController::queueFilePath(),
                       QJsonDocument(QJsonArray{record(running, "NO"), record(paused, "YES")}).toJson()))
            return false;
        // Loading also opens the engine and its torrents, so callers of this helper do not open
        // the engine first.
        controller->loadItems();
        return true;
    }

    // A .torrent (in the download folder) of a single file `name` of `bytes` bytes, tracker on loopback.
    QString makeTorrent(const QString &name, int bytes = contentBytes)
    {
        // The .torrent goes into the download folder but its content into a separate one, so the
        // download folder does not already hold the finished content. Tests that need it there
        // write it themselves.
        const QString torrent = m_folder.path() + QLatin1Char('/') + name + QStringLiteral(".torrent");
        QString error;
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns a string.
        EXPECT_TRUE(makeTestTorrent(m_sources.path() + QLatin1Char('/') + name, bytes, torrent,
                                    QStringLiteral("http://127.0.0.1:6969/announce"), &error))
            << error.toStdString();
        return torrent;
    }

    // An item holding `torrent`, opened and started as a fetched .torrent is.
    RAItem *openedItem(const QString &torrent)
    {
        // The controller is the parent but the item is not put into its queue, so TearDown has to
        // find it among the children and close its torrent. The torrent path must be set before
        // the torrent is opened from it.
        auto *item = new RAItem(controller);
        item->setFileURL(QStringLiteral("http://example.org/") + QFileInfo(torrent).fileName());
        item->setTorrentPath(torrent);
        item->initNewTorrent();
        return item;
    }

    // The calls that change something, without the engine's open and settings.
    QStringList torrentCalls() const
    {
        // Works on a copy, so the engine's full log stays available to the test.
        QStringList calls = engine.calls;
        calls.removeIf([](const QString &call) { return call.startsWith(QLatin1String("engine")); });
        return calls;
    }

    QTemporaryDir m_folder;
    QTemporaryDir m_sources;
    // A member, so each test begins with an empty call log and no open torrents. Only a pointer to
    // it is installed, which is why TearDown must uninstall it before the fixture is destroyed.
    FakeTorrentEngine engine;
    RAItemController *controller = nullptr;
};

// One open torrent is driven through every engine state by rewriting its snapshot, and the row's
// three fields are compared after each refresh.
TEST_F(RAItemTorrentTest, SnapshotsBecomeTheRowsStatusProgressAndDetail)
{
    controller->openTorrentEngine();
    RAItem *item = openedItem(makeTorrent(QStringLiteral("show.bin")));
    ASSERT_NE(item->fHandle, nullptr);
    // Scripts are looked up by the name of the content and not by that of the .torrent file. The
    // pointer leads into the engine's own status, so what is written through it is what the next
    // refresh reads.
    rivo::TorrentStatus *stat = engine.script(QStringLiteral("show.bin"));
    ASSERT_NE(stat, nullptr);

    struct Case {
        const char *label;
        int status;
        float progress;
        int peersTotal, sendingToUs, gettingFromUs;
        float downloadRate, uploadRate;
        int eta;
        std::uint64_t uploaded;
        const char *errorText; // a nonzero error with this text, or none
        const char *text;
        // Seeding rows leave this invalid, because finished content has no progress bar. The other
        // states keep one, even at 0.
        QVariant rowProgress; // invalid: not pending
    };
    const QString down = QString(QChar(0x21E3));
    const QString up = QString(QChar(0x21E1));
    // Snapshot rates are in kilobytes per second and are rounded: 35.4 prints as 35 and 12.6 as
    // 13, while a download rate below 1 keeps two decimals. A download rate of 0 removes both
    // rates even if something is uploaded. An eta of -1 adds no time left. The uploaded amount has
    // no decimals in Kb, one in Mb and two in Gb, so 2048 gives 2Kb and 5242880 gives 5.0Mb.
    const Case cases[] = {
        {"downloading from all peers", rivo::STATE_DOWNLOADING, 0.5f, 5, 2, 5, 35.4f, 4.2f, 7200, 0, nullptr,
         "768.0Kb of 1.5Mb (5 peers, DOWN35Kb/s UP4Kb/s) \u2014 2 hours left", 50.0f},
        {"downloading from some peers", rivo::STATE_DOWNLOADING, 0.5f, 5, 2, 3, 0.5f, 0.0f, 200, 0, nullptr,
         "768.0Kb of 1.5Mb (2 of 5 peers, DOWN0.50Kb/s UP0.00Kb/s) \u2014 3 minutes left", 50.0f},
        {"one peer that sends nothing", rivo::STATE_DOWNLOADING, 0.25f, 1, 0, 0, 0.0f, 3.0f, -1, 0, nullptr,
         "384.0Kb of 1.5Mb (0 of 1 peer)", 25.0f},
        {"rate 0 closes right after the peers", rivo::STATE_DOWNLOADING, 0.25f, 1, 1, 1, 0.0f, 3.0f, -1, 0, nullptr,
         "384.0Kb of 1.5Mb (1 peer)", 25.0f},
        {"no peers", rivo::STATE_DOWNLOADING, 0.0f, 0, 0, 0, 0.0f, 0.0f, -1, 0, nullptr, "0.0Kb of 1.5Mb (0 peers)",
         0.0f},
        {"error in place of the peers", rivo::STATE_DOWNLOADING, 0.5f, 3, 1, 1, 2.0f, 1.5f, 30, 0,
         "Tracker said no",
         "768.0Kb of 1.5Mb (Error: Tracker said no, DOWN2Kb/s UP2Kb/s) \u2014 30 seconds left", 50.0f},
        {"queued for the check", rivo::STATE_QUEUED_FOR_CHECK, 0.0f, 0, 0, 0, 0.0f, 0.0f, -1, 0, nullptr, "", 0.0f},
        {"checking", rivo::STATE_CHECKING, 0.75f, 0, 0, 0, 0.0f, 0.0f, -1, 0, nullptr, "Checking torrent...",
         75.0f},
        {"stopping", rivo::STATE_STOPPING, 0.75f, 0, 0, 0, 0.0f, 0.0f, -1, 0, nullptr, "", 75.0f},
        {"inactive", rivo::STATE_INACTIVE, 0.75f, 0, 0, 0, 0.0f, 0.0f, -1, 0, nullptr, "Paused", 75.0f},
        {"seeding to nobody", rivo::STATE_SEEDING, 1.0f, 0, 0, 0, 0.0f, 0.0f, -1, 0, nullptr,
         "Seeding (UP0Kb/s, 0Kb uploaded)", QVariant()},
        {"seeding to one peer", rivo::STATE_SEEDING, 1.0f, 1, 0, 1, 0.0f, 4.4f, -1, 2048, nullptr,
         "Seeding to 1 peer (UP4Kb/s, 2Kb uploaded)", QVariant()},
        {"seeding to three peers", rivo::STATE_SEEDING, 1.0f, 3, 0, 3, 0.0f, 12.6f, -1, 5242880, nullptr,
         "Seeding to 3 peers (UP13Kb/s, 5.0Mb uploaded)", QVariant()},
        {"seeding gigabytes", rivo::STATE_SEEDING, 1.0f, 3, 0, 3, 0.0f, 1.0f, -1, 3221225472ull, nullptr,
         "Seeding to 3 peers (UP1Kb/s, 3.00Gb uploaded)", QVariant()},
        {"seeding with an error", rivo::STATE_SEEDING, 1.0f, 2, 0, 2, 0.0f, 0.0f, -1, 0, "Insufficient free space",
         "Error: Insufficient free space (UP0Kb/s, 0Kb uploaded)", QVariant()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Every field is written on each pass, so no value from the previous row leaks into the
        // next.
        stat->status = c.status;
        stat->progress = c.progress;
        stat->peersTotal = c.peersTotal;
        stat->peersSendingToUs = c.sendingToUs;
        stat->peersGettingFromUs = c.gettingFromUs;
        stat->downloadRate = c.downloadRate;
        stat->uploadRate = c.uploadRate;
        stat->etaSeconds = c.eta;
        stat->uploaded = c.uploaded;
        stat->error = c.errorText ? TR_ERR_TRACKER : 0;
        stat->errorText = c.errorText ? c.errorText : "";
        item->updateTorrent();
        QString expected = QString::fromUtf8(c.text);
        // The table spells the arrows as DOWN and UP to stay readable. The replacement is
        // case-sensitive, so the word "uploaded" is left alone.
        expected.replace(QLatin1String("DOWN"), down).replace(QLatin1String("UP"), up);
        EXPECT_EQ(item->status(), expected);
        // States without a text must give an empty status and not a null one. A null status would
        // also clear the detail, which is expected below in every state.
        EXPECT_FALSE(item->status().isNull());
        // Validity is compared on its own first, because an invalid progress converts to 0 and
        // would look like a torrent that has only just begun.
        EXPECT_EQ(item->progress().isValid(), c.rowProgress.isValid());
        if (c.rowProgress.isValid()) {
            EXPECT_FLOAT_EQ(item->progress().toFloat(), c.rowProgress.toFloat());
        }
        EXPECT_EQ(item->detail(), QStringLiteral("Address: 127.0.0.1:6969\nAnnounce: /announce\n"
                                                 "Size: 1.4 Mb\nPieces: 48"));
    }
}

// A refresh whose snapshot says what the last one said keeps the texts it built then; the row must still
// show what a fresh build would.
TEST_F(RAItemTorrentTest, ARepeatedSnapshotStillGivesTheRowWhatAFreshBuildWould)
{
    controller->openTorrentEngine();
    const QString torrent = makeTorrent(QStringLiteral("same.bin"));
    RAItem *item = openedItem(torrent);
    rivo::TorrentStatus *stat = engine.script(QStringLiteral("same.bin"));
    ASSERT_NE(stat, nullptr);
    // Builds the expected line for two peers at upload rate 0, so that only the uploaded amount
    // varies between the checks.
    auto seeding = [](const char *uploaded) {
        return QStringLiteral("Seeding to 2 peers (") + QChar(0x21E1) + QStringLiteral("0Kb/s, ") +
               QLatin1String(uploaded) + QStringLiteral(" uploaded)");
    };
    const QString detail = QStringLiteral("Address: 127.0.0.1:6969\nAnnounce: /announce\nSize: 1.4 Mb\nPieces: 48");
    stat->status = rivo::STATE_SEEDING;
    stat->progress = 1.0f;
    stat->peersTotal = 2;
    stat->peersGettingFromUs = 2;
    item->updateTorrent();
    // The first refresh builds the texts and the second meets an unchanged snapshot, which is the
    // path under test.
    item->updateTorrent();
    EXPECT_EQ(item->status(), seeding("0Kb"));

    // Cleared in between (as the end of an automatic pause clears it): the same snapshot brings it back.
    item->setStatus(QString());
    // Clearing the status takes the detail with it, so both texts must be restored although the
    // snapshot has not changed. Comparing snapshots alone is therefore not enough to skip the
    // work.
    ASSERT_EQ(item->detail(), QString());
    item->updateTorrent();
    EXPECT_EQ(item->status(), seeding("0Kb"));
    EXPECT_EQ(item->detail(), detail);

    // One field of many changes after identical refreshes.
    stat->uploaded = 2048;
    item->updateTorrent();
    EXPECT_EQ(item->status(), seeding("2Kb"));
    // The tracker's port shows up only in the detail, so this catches a comparison that looks at
    // nothing but the fields used by the status line.
    stat->tracker.port = 7070;
    item->updateTorrent();
    EXPECT_EQ(item->detail(), QStringLiteral("Address: 127.0.0.1:7070\nAnnounce: /announce\nSize: 1.4 Mb\nPieces: 48"));
    stat->tracker.port = 6969;

    // The same stopped snapshot reads differently once the agent's own pause is over.
    ASSERT_TRUE(item->pauseFor(RAItem::AutoPause::Battery));
    item->updateTorrent();
    // While the agent's own pause lasts, its reason stands in the row instead of the plain
    // "Paused" of a stopped torrent.
    EXPECT_EQ(item->status(), RAItem::autoPauseText(RAItem::AutoPause::Battery));
    // A copy by value, not a pointer: ending the pause may change the scripted status, and writing
    // the copy back gives the item exactly the snapshot it has already seen. Any difference in the
    // text must then come from the pause being over.
    const rivo::TorrentStatus stopped = *engine.script(QStringLiteral("same.bin"));
    ASSERT_TRUE(item->resumeFromAutoPause());
    *engine.script(QStringLiteral("same.bin")) = stopped;
    item->updateTorrent();
    EXPECT_EQ(item->status(), QStringLiteral("Paused"));

    // Reopened from another .torrent whose snapshot is the same: the detail is the new file's.
    item->closeTorrent();
    // 65536 bytes make two pieces of 32 KiB, so size and piece count both differ from the first
    // torrent while the snapshot is identical. Texts kept from before the close would show the old
    // file's 48 pieces.
    const QString other = makeTorrent(QStringLiteral("other.bin"), 65536);
    item->setTorrentPath(other);
    item->initNewTorrent();
    ASSERT_NE(item->fHandle, nullptr);
    *engine.script(QStringLiteral("other.bin")) = stopped;
    item->updateTorrent();
    EXPECT_EQ(item->status(), QStringLiteral("Paused"));
    EXPECT_EQ(item->detail(), QStringLiteral("Address: 127.0.0.1:6969\nAnnounce: /announce\nSize: 64.0 Kb\nPieces: 2"));
}

// Completion is the step from an unfinished item to a seeding torrent. It sets the content's path
// and size line, asks for a save and notifies once, and neither later refreshes nor a restart may
// repeat it.
TEST_F(RAItemTorrentTest, CompletionSetsTheContentAndAnnouncesItOnce)
{
    controller->openTorrentEngine();
    RAItem *item = openedItem(makeTorrent(QStringLiteral("episode.bin"), 40000));
    rivo::TorrentStatus *stat = engine.script(QStringLiteral("episode.bin"));
    ASSERT_NE(stat, nullptr);
    // The hub is shared by the whole process, so the spy is attached before the first refresh and
    // the counts start from there.
    QSignalSpy notified(RANotificationHub::instance(), &RANotificationHub::desktopNotification);
    QSignalSpy saves(item, &RAItem::needsSave);

    stat->status = rivo::STATE_DOWNLOADING;
    stat->progress = 0.5f;
    item->updateTorrent();
    EXPECT_TRUE(item->filePath().isNull());
    EXPECT_TRUE(item->isDownloading());
    EXPECT_EQ(notified.count(), 0);

    // The content lies in the download folder, as the engine wrote it.
    ASSERT_TRUE(writeFile(m_folder.path() + QStringLiteral("/episode.bin"), QByteArray(40000, 'x')));
    stat->status = rivo::STATE_SEEDING;
    stat->progress = 1.0f;
    // Three refreshes with the same seeding snapshot, yet one notification and one save: only the
    // first of them finds the item without a file path.
    for (int refresh = 0; refresh < 3; ++refresh)
        item->updateTorrent();
    EXPECT_EQ(notified.count(), 1);
    EXPECT_EQ(saves.count(), 1);
    EXPECT_EQ(item->filePath(), m_folder.path() + QStringLiteral("/episode.bin"));
    // 40000 / 1024 is 39.06, hence 39.1Kb. The size is read from the file written above, so it has
    // to exist before the completing refresh.
    EXPECT_TRUE(item->sizeInfoString().startsWith(QLatin1String("39.1Kb ")))
        << item->sizeInfoString().toStdString();
    EXPECT_FALSE(item->hasProgress());
    EXPECT_TRUE(item->wasDownloaded());
    EXPECT_FALSE(item->isDownloading());
    EXPECT_TRUE(item->isSeeding());

    // After a restart the content is known already: seeding again announces nothing.
    auto *reloaded = new RAItem(controller);
    ASSERT_TRUE(reloaded->initWithCoder(item->encodeWithCoder()));
    // The first item must close before the second opens, because the engine refuses a torrent that
    // is open already.
    item->closeTorrent();
    reloaded->initTorrent();
    ASSERT_NE(reloaded->fHandle, nullptr);
    engine.script(QStringLiteral("episode.bin"))->status = rivo::STATE_SEEDING;
    reloaded->updateTorrent();
    // The decoded item already carries the content's path, so seeding is nothing new to it and the
    // count stays where it was.
    EXPECT_EQ(notified.count(), 1);
}

// Follows two torrents through a whole session: loaded, paused and resumed from the row, then
// closed at termination. The exact call lists matter, since the engine depends on their order.
TEST_F(RAItemTorrentTest, LaunchOpensTheEngineAndReopensTorrentsTerminationClosesThemAll)
{
    // Both values differ from those SetUp stores, so the calls below show that the settings were
    // read and not just assumed.
    RASettings::setValue(QLatin1String(RASettings::torrentPort), 7001);
    RASettings::setValue(QLatin1String(RASettings::natTraversal), true);
    const QString running = makeTorrent(QStringLiteral("running.bin"), 50000);
    const QString paused = makeTorrent(QStringLiteral("paused.bin"), 50000);
    ASSERT_TRUE(loadRunningAndPaused(running, paused, true));
    const QString folder = m_folder.path();
    // The engine gets its port and NAT setting before the first torrent is opened, and each
    // torrent gets its limit and folder before it starts. The paused one goes through the same
    // preparation and only lacks the start, so it can be resumed later without being opened again.
    EXPECT_EQ(engine.calls, (QStringList{
                                QStringLiteral("engineOpen macosx"),
                                QStringLiteral("engineSetBindPort 7001"),
                                QStringLiteral("engineSetNatTraversal 1"),
                                QStringLiteral("torrentOpen ") + running,
                                QStringLiteral("torrentSetUploadLimit running.bin -1"),
                                QStringLiteral("torrentSetFolder running.bin ") + folder,
                                QStringLiteral("torrentStart running.bin"),
                                QStringLiteral("torrentOpen ") + paused,
                                QStringLiteral("torrentSetUploadLimit paused.bin -1"),
                                QStringLiteral("torrentSetFolder paused.bin ") + folder,
                            }));
    ASSERT_EQ(controller->items().size(), 2);
    RAItem *first = controller->items().at(0);
    RAItem *second = controller->items().at(1);
    EXPECT_EQ(second->status(), QStringLiteral("Paused"));
    EXPECT_FALSE(second->isDownloading());
    engine.script(QStringLiteral("running.bin"))->status = rivo::STATE_DOWNLOADING;
    EXPECT_TRUE(first->isDownloading());
    EXPECT_TRUE(controller->isActive());

    // The row's stop pauses; its resume restarts once the refresh saw the torrent inactive.
    engine.calls.clear();
    first->cancelEnclosure(true);
    // A stop without a close: the torrent stays open, and that is what allows the resume below to
    // be a single start call.
    EXPECT_EQ(engine.calls, QStringList{QStringLiteral("torrentStop running.bin")});
    // The refresh is needed before the resume, because a resume pressed while the torrent still
    // counts as stopping starts nothing.
    first->updateTorrent();
    EXPECT_EQ(first->status(), QStringLiteral("Paused"));
    // False although the torrent starts: the return value does not report that. The engine calls
    // listed below do.
    EXPECT_FALSE(first->downloadEnclosure());
    second->updateTorrent();
    EXPECT_FALSE(second->downloadEnclosure());
    EXPECT_EQ(engine.calls, (QStringList{QStringLiteral("torrentStop running.bin"),
                                         QStringLiteral("torrentStart running.bin"),
                                         QStringLiteral("torrentStart paused.bin")}));

    // At termination: saved while running (so both start again next time), then paused, then closed.
    engine.script(QStringLiteral("running.bin"))->status = rivo::STATE_DOWNLOADING;
    // The torrent that was loaded as paused now seeds, so what gets saved has to follow its
    // present state and not the record it came from.
    engine.script(QStringLiteral("paused.bin"))->status = rivo::STATE_SEEDING;
    engine.calls.clear();
    // All torrents are stopped before the first is closed, and the engine closes only after the
    // last of them. Closing one by one with its stop would give a different list.
    controller->cleanUp();
    EXPECT_EQ(
        engine.calls,
        (QStringList{QStringLiteral("torrentStop running.bin"), QStringLiteral("torrentStop paused.bin"),
                     QStringLiteral("torrentClose running.bin"), QStringLiteral("torrentClose paused.bin"),
                     QStringLiteral("engineClose")}));
    EXPECT_EQ(engine.openTorrents(), 0);
    EXPECT_FALSE(engine.engineIsOpen());
    const QJsonArray saved = QJsonDocument::fromJson(readFile(RAItemController::queueFilePath())).array();
    ASSERT_EQ(saved.size(), 2);
    for (const QJsonValue &entry : saved) {
        const QJsonObject info = entry.toObject().value(QLatin1String("torrentInfo")).toObject();
        // Both read NO although both were stopped during the clean-up. Saving after the stop would
        // store YES and leave them paused at the next launch.
        EXPECT_EQ(info.value(QLatin1String("Paused")).toString(), QStringLiteral("NO"));
        EXPECT_EQ(info.value(QLatin1String("DownloadFolder")).toString(), folder);
    }
}

// Nothing calls updateTorrent in this test: the controller's own timer has to carry the engine's
// state to the row. The second half checks that sleep stops what runs and that wake restarts just
// that.
TEST_F(RAItemTorrentTest, RefreshFollowsTheEngineAndWakeRestartsOnlyTorrentsThatWereRunning)
{
    const QString running = makeTorrent(QStringLiteral("awake.bin"), 30000);
    const QString paused = makeTorrent(QStringLiteral("asleep.bin"), 30000);
    ASSERT_TRUE(loadRunningAndPaused(running, paused));
    RAItem *awake = controller->items().at(0);

    // The periodic refresh redraws the row from the engine without anyone asking.
    rivo::TorrentStatus *stat = engine.script(QStringLiteral("awake.bin"));
    stat->status = rivo::STATE_CHECKING;
    stat->progress = 0.5f;
    // Three seconds leave room for several of the 0.7 s refreshes, so a slow machine does not fail
    // the test.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return awake->status() == QLatin1String("Checking torrent..."); }, 3000));
    EXPECT_FLOAT_EQ(awake->progress().toFloat(), 50.0f);

    controller->systemWillSleep();
    // Gives the refresh time to see the stopped torrent before wake comes, since a torrent still
    // seen as stopping would not be restarted.
    testsupport::waitUntil([&] { return awake->status() == QLatin1String("Paused"); }, 3000);
    // The torrent the user paused gets no second stop, which is also how the agent can tell the
    // two apart on waking.
    EXPECT_EQ(torrentCalls().filter(QStringLiteral("torrentStop")),
              QStringList{QStringLiteral("torrentStop awake.bin")});

    // Without automatic downloads wake leaves everything as it is; with them the running one goes on.
    engine.calls.clear();
    controller->systemDidWake();
    EXPECT_EQ(engine.calls, QStringList());
    RASettings::setValue(QLatin1String(RASettings::autoDownload), true);
    controller->systemDidWake();
    // Automatic downloads restart what sleep had stopped, but a pause made by the user outlasts
    // both sleep and wake.
    EXPECT_EQ(engine.calls, QStringList{QStringLiteral("torrentStart awake.bin")});
}

TEST_F(RAItemTorrentTest, RemovalClosesTheTorrentDeletesTheTorrentFileAndKeepsTheContent)
{
    controller->openTorrentEngine();
    const QString torrent = makeTorrent(QStringLiteral("kept.bin"), 30000);
    const QString content = m_folder.path() + QStringLiteral("/kept.bin");
    ASSERT_TRUE(writeFile(content, QByteArray(30000, 'k')));
    // The length equals the size of the .torrent already in the folder, so intake takes it as
    // complete and opens it. No server has to answer at the address.
    controller->addItem({{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/kept.bin.torrent")},
                         {QStringLiteral("itemID"), QStringLiteral("k")},
                         {QStringLiteral("length"), QFileInfo(torrent).size()}});
    ASSERT_EQ(controller->items().size(), 1);
    RAItem *item = controller->items().first();
    ASSERT_NE(item->fHandle, nullptr);
    engine.script(QStringLiteral("kept.bin"))->status = rivo::STATE_SEEDING;
    engine.calls.clear();

    controller->removeItems({item});
    // The torrent is stopped before it is closed, and both happen before the .torrent is deleted,
    // so the engine does not lose a file it has open.
    EXPECT_EQ(engine.calls,
              (QStringList{QStringLiteral("torrentStop kept.bin"), QStringLiteral("torrentClose kept.bin")}));
    EXPECT_FALSE(QFile::exists(torrent));
    // Removing a row gives up the .torrent but not the downloaded content, which belongs to the
    // user.
    EXPECT_TRUE(QFile::exists(content));
    EXPECT_EQ(engine.openTorrents(), 0);
}

TEST_F(RAItemTorrentTest, TorrentFoundCompleteAtIntakeOpensWithoutAnyTransfer)
{
    testsupport::Nginx server;
    // The server offers the very folder that holds the .torrent, so a transfer started by mistake
    // would succeed and leave a line in the access log instead of failing unseen.
    ASSERT_TRUE(server.start(m_folder.path()));
    const QString torrent = makeTorrent(QStringLiteral("found.bin"), 20000);
    controller->openTorrentEngine();
    engine.calls.clear();
    // Taken just before intake and compared at the end, so requests already logged by then do not
    // matter.
    const QList<QByteArray> before = server.accessLog();
    controller->addItem({{QStringLiteral("url"), server.url(QStringLiteral("/found.bin.torrent"))},
                         {QStringLiteral("itemID"), QStringLiteral("f")},
                         {QStringLiteral("length"), QString::number(QFileInfo(torrent).size())},
                         {QStringLiteral("action"), true}});
    ASSERT_EQ(controller->items().size(), 1);
    RAItem *item = controller->items().first();
    EXPECT_EQ(item->torrentPath(), torrent);
    // Intake asks for a download through the action flag, yet no downloader may be created,
    // because the .torrent is there in full.
    EXPECT_EQ(item->downloader(), nullptr);
    EXPECT_NE(item->fHandle, nullptr);
    // The log was cleared after the engine opened, so the first entry must be the torrent.
    // value(0) gives an empty string for an empty list, which makes this a failed check and not a
    // crash.
    EXPECT_EQ(engine.calls.value(0), QStringLiteral("torrentOpen ") + torrent);
    EXPECT_TRUE(engine.calls.contains(QStringLiteral("torrentStart found.bin")));
    // Give a wrongly started transfer the time to reach the server.
    testsupport::waitUntil([] { return false; }, 300);
    EXPECT_EQ(server.accessLog(), before);
}

// The tray asks ten times a second whether anything runs. A queue where nothing does must cost the
// engine nothing between refreshes, and a torrent the engine starts meanwhile must still count once
// the 0.7 s refresh has seen it, and stop counting once a refresh sees it idle again.
TEST_F(RAItemTorrentTest, ActivityFollowsTheRefreshesWithoutAskingTheEngineInBetween)
{
    const QString first = makeTorrent(QStringLiteral("first.bin"), 50000);
    const QString second = makeTorrent(QStringLiteral("second.bin"), 50000);
    ASSERT_TRUE(loadRunningAndPaused(first, second));
    rivo::TorrentStatus *running = engine.script(QStringLiteral("first.bin"));
    rivo::TorrentStatus *paused = engine.script(QStringLiteral("second.bin"));
    ASSERT_NE(running, nullptr);
    ASSERT_NE(paused, nullptr);
    // True straight after loading, before any periodic refresh has run: starting a torrent counts
    // at once.
    EXPECT_TRUE(controller->isActive());

    // The first goes idle in the engine; the next refresh sees it.
    running->status = rivo::STATE_INACTIVE;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !controller->isActive(); }, 3000));
    const int before = engine.statCalls;
    // A hundred questions stand for ten seconds of the tray's asking. The loop does not return to
    // the event loop, so no refresh can run in between and any rise in statCalls would come from
    // isActive itself.
    for (int tick = 0; tick < 100; ++tick)
        EXPECT_FALSE(controller->isActive());
    EXPECT_EQ(engine.statCalls, before);

    // Each way a torrent runs counts, the paused one's included; an idle one that uploads too.
    const struct {
        const char *label;
        int status;
        float uploadRate;
    } cases[] = {
        {"queued for its check", rivo::STATE_QUEUED_FOR_CHECK, 0},
        {"checking", rivo::STATE_CHECKING, 0},
        {"downloading", rivo::STATE_DOWNLOADING, 0},
        {"seeding", rivo::STATE_SEEDING, 0},
        {"stopping while it still uploads", rivo::STATE_STOPPING, 1024},
    };
    // Every row goes both ways, active and then idle again, so a row cannot pass on activity left
    // over from the one before. Each change waits for a refresh to notice it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        paused->status = c.status;
        paused->uploadRate = c.uploadRate;
        EXPECT_TRUE(testsupport::waitUntil([&] { return controller->isActive(); }, 3000));
        paused->status = rivo::STATE_INACTIVE;
        paused->uploadRate = 0;
        EXPECT_TRUE(testsupport::waitUntil([&] { return !controller->isActive(); }, 3000));
    }
}

// Goes through three reasons for a refused open: an invalid file, a torrent that is open already
// and a lack of memory. Each leaves the item without a handle and with its own text in the row.
TEST_F(RAItemTorrentTest, OpenFailuresSayWhyAndResumeTriesAgain)
{
    controller->openTorrentEngine();
    const QString broken = m_folder.path() + QStringLiteral("/broken.torrent");
    // This is well-formed bencoding, a dictionary whose "info" is the number 3. It can be parsed,
    // but there is no description of any content in it.
    ASSERT_TRUE(writeFile(broken, "d4:infoi3ee"));
    RAItem *item = openedItem(broken);
    EXPECT_EQ(item->fHandle, nullptr);
    EXPECT_EQ(item->status(), QStringLiteral("Not a valid torrent file"));
    // The row keeps its bar and offers resume; nothing counts as running.
    EXPECT_TRUE(item->hasProgress());
    EXPECT_FALSE(item->isDownloading());
    EXPECT_FALSE(controller->isActive());

    // The same torrent twice: the second says it is open already.
    const QString torrent = makeTorrent(QStringLiteral("twice.bin"), 20000);
    RAItem *first = openedItem(torrent);
    ASSERT_NE(first->fHandle, nullptr);
    const QString copy = m_folder.path() + QStringLiteral("/copy.torrent");
    // The copy has another path but the same content, so the engine has to recognise the torrent
    // by what it describes and not by its file name.
    ASSERT_TRUE(QFile::copy(torrent, copy));
    RAItem *second = openedItem(copy);
    EXPECT_EQ(second->fHandle, nullptr);
    EXPECT_EQ(second->status(), QStringLiteral("This torrent is already open"));

    // Resume opens again: the file is a torrent now.
    QFile::remove(broken);
    ASSERT_TRUE(QFile::copy(makeTorrent(QStringLiteral("mended.bin"), 20000), broken));
    EXPECT_FALSE(item->downloadEnclosure());
    ASSERT_NE(item->fHandle, nullptr);
    // The start carries the content's name, mended.bin, although the file is still called
    // broken.torrent.
    EXPECT_TRUE(engine.calls.contains(QStringLiteral("torrentStart mended.bin")));

    // Makes the next open fail whatever the file holds, so a valid torrent can show the memory
    // message.
    engine.failNextOpen = RATorrentEngine::OpenNoMemory;
    RAItem *starved = openedItem(makeTorrent(QStringLiteral("starved.bin"), 20000));
    EXPECT_EQ(starved->status(), QStringLiteral("Not enough memory to open this torrent"));
}

// The whole way of a torrent address: fetched over HTTP from a real server, stored under its final
// name, then opened and started without a further request from the user.
TEST_F(RAItemTorrentTest, FetchedTorrentFileIsOpenedWhenItsDownloadFinishes)
{
    testsupport::Nginx server;
    QTemporaryDir served;
    ASSERT_TRUE(served.isValid());
    const QString torrent = makeTorrent(QStringLiteral("fetched.bin"), 20000);
    // Moved out of the download folder into the served one, so intake finds nothing and has to
    // fetch it. The old path is still where the fetched file is expected.
    ASSERT_TRUE(QFile::rename(torrent, served.path() + QStringLiteral("/fetched.bin.torrent")));
    ASSERT_TRUE(server.start(served.path()));
    controller->openTorrentEngine();
    controller->addItem({{QStringLiteral("url"), server.url(QStringLiteral("/fetched.bin.torrent"))},
                         {QStringLiteral("itemID"), QStringLiteral("h")},
                         {QStringLiteral("action"), true}});
    ASSERT_EQ(controller->items().size(), 1);
    RAItem *item = controller->items().first();
    // The handle appears only after the transfer has finished and the file has been opened, so
    // waiting for it covers both. Ten seconds allow for a real server.
    ASSERT_TRUE(testsupport::waitUntil([item] { return item->fHandle != nullptr; }, 10000));
    EXPECT_EQ(item->torrentPath(), torrent);
    // The fetched .torrent is not the content, so the file path remains null until the torrent
    // itself completes.
    EXPECT_TRUE(item->filePath().isNull());
    EXPECT_EQ(readFile(torrent), readFile(served.path() + QStringLiteral("/fetched.bin.torrent")));
    EXPECT_TRUE(engine.calls.contains(QStringLiteral("torrentStart fetched.bin")));
}

} // namespace

TEST_F(RAItemTorrentTest, PreferencesReachTheEngineOnlyWhileItIsOpen)
{
    RAEnginePorts *ports = RAEnginePorts::itemControllerEngine();
    // With the engine closed the call must not reach it. Opening the engine later passes on the
    // stored settings, so nothing has to be queued up here.
    ports->setBindPort(7100);
    EXPECT_EQ(ports->natTraversalStatus(), RAEnginePorts::NatOff);
    EXPECT_TRUE(engine.calls.isEmpty());
    controller->openTorrentEngine();
    // Opening has just sent the stored port and NAT setting; clearing them leaves only what the
    // two calls below cause.
    engine.calls.clear();
    ports->setBindPort(7101);
    ports->setNatTraversal(true);
    EXPECT_EQ(engine.calls, (QStringList{QStringLiteral("engineSetBindPort 7101"),
                                         QStringLiteral("engineSetNatTraversal 1")}));
}

namespace {

// The Qt message handler is a plain function and needs a list it can reach without capturing
// anything.
QStringList torrentLog;
void recordTorrentLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    torrentLog.append(message);
}

// The torrent goes inactive without a stop from the agent, as when the disk is full. The row must
// give the engine's reason instead of "Paused", and the change is reported once.
TEST_F(RAItemTorrentTest, ATorrentTheEngineStopsShowsTheEnginesReasonAndOffersResume)
{
    controller->openTorrentEngine();
    RAItem *item = openedItem(makeTorrent(QStringLiteral("full.bin")));
    rivo::TorrentStatus *stat = engine.script(QStringLiteral("full.bin"));
    ASSERT_NE(stat, nullptr);
    stat->status = rivo::STATE_DOWNLOADING;
    stat->progress = 0.5f;
    item->updateTorrent();
    ASSERT_TRUE(item->isDownloading());

    // Both the spy and the message handler start after the torrent is running, so only the
    // engine's stop is counted.
    QSignalSpy states(RANotificationHub::instance(), &RANotificationHub::downloadStateChange);
    torrentLog.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordTorrentLog);
    stat->status = rivo::STATE_INACTIVE;
    stat->error = 1;
    stat->error = TR_ERR_TRACKER;
    stat->errorText = "Insufficient free space";
    item->updateTorrent();
    // The second refresh sees the same error again and must add neither a notification nor a log
    // line; both counts below stay at 1.
    item->updateTorrent();
    qInstallMessageHandler(previous);

    EXPECT_EQ(item->status(), QStringLiteral("Error: Insufficient free space"));
    // Judged by the engine's state, not by the row's text: nothing runs, so the row offers resume.
    EXPECT_FALSE(item->isDownloading());
    EXPECT_EQ(states.count(), 1);
    EXPECT_EQ(torrentLog.filter(QStringLiteral("Insufficient free space")).size(), 1) << torrentLog.join('\n').toStdString();

    // A pause without an error still says "Paused", and is not mistaken for a running torrent either.
    stat->error = 0;
    // Code and text are cleared together. The row then loses the error at the next refresh,
    // although the torrent's state has not changed.
    stat->errorText.clear();
    item->updateTorrent();
    EXPECT_EQ(item->status(), QStringLiteral("Paused"));
    EXPECT_FALSE(item->isDownloading());
}

TEST_F(RAItemTorrentTest, QuitSavesWhetherEachTorrentWasRunning)
{
    const QString running = makeTorrent(QStringLiteral("going.bin"), 30000);
    const QString paused = makeTorrent(QStringLiteral("resting.bin"), 30000);
    ASSERT_TRUE(loadRunningAndPaused(running, paused));
    // The engine's state at quitting decides what is saved: downloading gives NO and inactive
    // gives YES, so each torrent comes back the way it was left.
    engine.script(QStringLiteral("going.bin"))->status = rivo::STATE_DOWNLOADING;
    engine.script(QStringLiteral("resting.bin"))->status = rivo::STATE_INACTIVE;
    controller->cleanUp();
    const QJsonArray saved = QJsonDocument::fromJson(testsupport::readFile(RAItemController::queueFilePath())).array();
    ASSERT_EQ(saved.size(), 2);
    // The saved entries keep the order of the queue, so index 0 is the running torrent.
    EXPECT_EQ(saved.at(0)[QLatin1String("torrentInfo")][QLatin1String("Paused")].toString(), QStringLiteral("NO"));
    EXPECT_EQ(saved.at(1)[QLatin1String("torrentInfo")][QLatin1String("Paused")].toString(), QStringLiteral("YES"));
}

// A start sent to a torrent that is still stopping is held back, and pressing resume again once it
// has stopped must work. The item goes by the state its last refresh saw.
TEST_F(RAItemTorrentTest, ResumePressedWhileATorrentStopsStartsNothing)
{
    controller->openTorrentEngine();
    RAItem *item = openedItem(makeTorrent(QStringLiteral("halting.bin")));
    rivo::TorrentStatus *stat = engine.script(QStringLiteral("halting.bin"));
    ASSERT_NE(stat, nullptr);
    stat->status = rivo::STATE_STOPPING;
    item->updateTorrent();
    // Opening the item has already logged a start of its own, which would hide the result of the
    // resume.
    engine.calls.clear();
    item->resumeTorrent();
    EXPECT_EQ(torrentCalls(), QStringList());
    stat->status = rivo::STATE_INACTIVE;
    // Without this refresh the item would still take the torrent as stopping and would ignore the
    // second resume too.
    item->updateTorrent();
    engine.calls.clear();
    item->resumeTorrent();
    EXPECT_EQ(torrentCalls(), QStringList{QStringLiteral("torrentStart halting.bin")});
}

} // namespace
