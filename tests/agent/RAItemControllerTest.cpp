// The queue controller in this process, with a recording list view: intake, duplicates and seen keys,
// how many downloads run, the queue and seen-keys files, quit, sleep and wake.
#include "RAItemController.h"
#include "DistributedNotificationCenter.h"
#include "RADownloader.h"
#include "RAItem.h"
#include "RASettings.h"
#include "TestSupport.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// The list view's side of the conversation, written down.
struct RecordingListView : RAListView {
    // The rows hold plain pointers that the recorder does not own, so a test may follow them only
    // while the controller instance that handed them over is still alive.
    void addItemWithInfo(RAItem *item) override { rows.append(item); }
    void removeListItemWithIdentifier(RAItem *item) override { rows.removeAll(item); }
    void deselectListItems() override { selected.clear(); }
    void selectListItemFor(RAItem *item) override { selected.append(item); }
    void selectListItems() override { selected = rows; }
    int numberOfListItems() const override { return static_cast<int>(rows.size()); }
    // Reports the row of the first selected item, or -1 when nothing is selected. An item that is
    // selected but no longer listed also gives -1, because indexOf finds nothing.
    int indexOfSelectedItem(bool) const override
    {
        return selected.isEmpty() ? -1 : static_cast<int>(rows.indexOf(selected.first()));
    }
    // value() returns a null pointer for an index outside the list, where at() would assert.
    RAItem *identifierOfListItemAtIndex(int index) const override { return rows.value(index); }
    QList<RAItem *> rows;
    QList<RAItem *> selected;
};

// Counts the two ways of showing the window separately, so a test can tell a quiet orderFront from
// a makeKeyAndOrderFront. Neither call sets visible, so isWindowVisible stays false in these
// tests.
struct RecordingWindow : RADownloadsWindow {
    bool isWindowVisible() const override { return visible; }
    void orderFront() override { ++fronted; }
    void makeKeyAndOrderFront() override { ++revealed; }
    void hideWindow() override { visible = false; }
    bool visible = false;
    int fronted = 0;
    int revealed = 0;
};

// Qt takes a plain function as message handler, with no room for a context pointer, so the
// recorded lines have to live outside the fixture.
QStringList logLines;
void recordLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    logLines.append(message);
}

// All three keys are present in the map, so action is an explicit false unless a test asks for
// true. Tests that need a missing or mistyped value build their own map.
QVariantMap handOver(const QString &url, const QString &itemID, bool action = false)
{
    return {
        {QStringLiteral("url"), url}, {QStringLiteral("itemID"), itemID}, {QStringLiteral("action"), action}};
}

class RAItemControllerTest : public testing::Test {
protected:
    // One server and one set of files serve the whole suite. Each body is 200 KiB and /slow/ is
    // limited to 50k a second, so a transfer from there takes about four seconds: long enough to
    // be caught running, short enough for the 20-second waits.
    static void SetUpTestSuite()
    {
        root = std::make_unique<QTemporaryDir>();
        // Uninitialized is fine here because the loop below overwrites every byte before the array
        // is used.
        QByteArray bytes(200 * 1024, Qt::Uninitialized);
        // The fixed seed gives the same bytes on each run, and random content makes a lost,
        // repeated or shifted piece show up when a resumed file is compared with the body.
        QRandomGenerator generator(7);
        for (char &byte : bytes)
            byte = static_cast<char>(generator.bounded(256));
        body = bytes;
        ASSERT_TRUE(QDir().mkpath(root->path() + QStringLiteral("/slow")));
        for (const char *name : {"/slow/a.bin", "/slow/b.bin", "/slow/c.bin", "/slow/d.bin", "/fast.bin"})
            ASSERT_TRUE(writeFile(root->path() + QLatin1String(name), body));
        server = std::make_unique<testsupport::Nginx>();
        ASSERT_TRUE(server->start(root->path(), QStringLiteral("location /slow/ { limit_rate 50k; }")));
    }
    static void TearDownTestSuite()
    {
        // The server goes first, so that it is not left running on a directory that has already
        // been deleted.
        server.reset();
        root.reset();
    }
    void SetUp() override
    {
        // The files and settings outlive a single test, so they are reset before the controller is
        // obtained. Downloads go to this test's own folder, and autoDownload is off, so nothing
        // starts unless a test asks for it.
        QFile::remove(RAItemController::queueFilePath());
        QFile::remove(RAItemController::cacheFilePath());
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), m_folder.path());
        RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
        RASettings::setValue(QLatin1String(RASettings::maxDownloads), 4);
        logLines.clear();
        // Installed before the controller is obtained, so that messages from its creation are
        // recorded too.
        m_previousHandler = qInstallMessageHandler(recordLog);
        controller = RAItemController::sharedInstance();
        // The controller works with the fixture's own list and window, which is why TearDown has
        // to end it before these members are destroyed.
        controller->setListView(&list);
        controller->setWindow(&window);
    }
    void TearDown() override
    {
        // A test may already have ended the instance. Asking first avoids having sharedInstance
        // set up a new one only to clean it up again.
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        // Restored after cleanUp, so whatever the controller logs while ending still goes to the
        // recorder.
        qInstallMessageHandler(m_previousHandler);
    }
    QString slow(const char *name) const
    {
        return server->url(QStringLiteral("/slow/") + QLatin1String(name));
    }
    QString downloaded(const char *name) const
    {
        return m_folder.path() + QLatin1Char('/') + QLatin1String(name);
    }
    // Waits up to five seconds for a pending save, or not at all when the instance is gone, and
    // then parses the file. A missing or unparsable file also yields an empty array, so a test
    // that expects records should check the size first.
    QJsonArray savedQueue() const
    {
        // EXPECT is needed here, since the ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        EXPECT_TRUE(waitUntil(
            [] {
                return !RAItemController::instanceExists() ||
                       !RAItemController::sharedInstance()->savePending();
            },
            5000));
        return QJsonDocument::fromJson(readFile(RAItemController::queueFilePath())).array();
    }

    static std::unique_ptr<QTemporaryDir> root;
    static std::unique_ptr<testsupport::Nginx> server;
    static QByteArray body;
    QTemporaryDir m_folder;
    RecordingListView list;
    RecordingWindow window;
    RAItemController *controller = nullptr;
    QtMessageHandler m_previousHandler = nullptr;
};
std::unique_ptr<QTemporaryDir> RAItemControllerTest::root;
std::unique_ptr<testsupport::Nginx> RAItemControllerTest::server;
QByteArray RAItemControllerTest::body;

TEST_F(RAItemControllerTest, DuplicatesByIdentifierOrAddressSelectTheQueuedRow)
{
    controller->addItem(handOver(QStringLiteral("http://example.org/a.mp3"), QStringLiteral("A")));
    controller->addItem(handOver(QStringLiteral("http://example.org/b.mp3"), QStringLiteral("B")));
    ASSERT_EQ(controller->items().size(), 2);
    EXPECT_EQ(controller->itemCount(), 2);
    EXPECT_EQ(window.fronted, 2);
    // The row both repeats must lead back to: the first has its identifier A with another address,
    // the second its address with another identifier Z.
    RAItem *first = controller->items().at(0);

    // The bytes of the queue file before the repeats. A refused duplicate must leave them exactly
    // as they are.
    const QByteArray saved = readFile(RAItemController::queueFilePath());
    for (const QVariantMap &again :
         {handOver(QStringLiteral("http://example.org/other.mp3"), QStringLiteral("A")),
          handOver(QStringLiteral("http://example.org/a.mp3"), QStringLiteral("Z"))}) {
        // The other row is selected beforehand, so the check passes only if the controller clears
        // the old selection and selects the first item itself.
        list.selected = {controller->items().at(1)};
        controller->addItem(again);
        EXPECT_EQ(controller->items().size(), 2);
        EXPECT_EQ(list.selected, QList<RAItem *>{first});
        EXPECT_EQ(readFile(RAItemController::queueFilePath()), saved);
    }
    // Without action, a hand-over brings the window to the front but does not make it key.
    EXPECT_EQ(window.revealed, 0);
    EXPECT_EQ(controller->cache(), (QStringList{"Ahttp://example.org/a.mp3", "Bhttp://example.org/b.mp3"}));
    // The pending items wait: autoDownload is off and nobody asked.
    EXPECT_FALSE(first->isDownloading());
    // An item that has not finished has a progress, even when its download was never started.
    EXPECT_TRUE(first->hasProgress());
}

TEST_F(RAItemControllerTest, RemovedEnclosuresComeBackOnlyOnRequest)
{
    const QString url = QStringLiteral("http://example.org/a.mp3");
    controller->addItem(handOver(url, QStringLiteral("A")));
    // Removal takes the item out of the queue, the list and the file, but its seen key stays
    // behind. That key is what turns away the plain hand-over further down.
    controller->removeItem(controller->items().at(0));
    EXPECT_TRUE(controller->items().isEmpty());
    EXPECT_TRUE(list.rows.isEmpty());
    EXPECT_EQ(controller->itemCount(), 0);
    EXPECT_EQ(savedQueue(), QJsonArray());

    controller->addItem(handOver(url, QStringLiteral("A")));
    EXPECT_TRUE(controller->items().isEmpty());
    controller->addItem(
        handOver(QStringLiteral("http://unresolvable.invalid/a.mp3"), QStringLiteral("U"), true));
    // The same enclosure with action set is accepted despite its seen key, and lands behind the
    // unresolvable one, at index 1.
    controller->addItem(handOver(url, QStringLiteral("A"), true));
    ASSERT_EQ(controller->items().size(), 2);
    // Coming back must not add the key a second time.
    EXPECT_EQ(controller->cache().count(QStringLiteral("Ahttp://example.org/a.mp3")), 1);
    EXPECT_EQ(window.revealed, 2);
    // The address did not resolve, so that item stays pending with the reason and tries again later.
    EXPECT_TRUE(controller->items().at(0)->status().startsWith(QLatin1String("Retrying in ")));
    EXPECT_TRUE(controller->items().at(0)->status().endsWith(QLatin1String(": Cannot resolve unresolvable.invalid")));
    EXPECT_FALSE(controller->items().at(0)->hasFailed());
}

TEST_F(RAItemControllerTest, MessageWithoutADictionaryOnlyRevealsTheWindow)
{
    // An empty map stands for a message that carried no dictionary. It counts as a request to show
    // the window, not as a faulty hand-over, so no item and no queue file may result.
    controller->addItem({});
    EXPECT_EQ(window.revealed, 1);
    EXPECT_TRUE(controller->items().isEmpty());
    EXPECT_FALSE(QFile::exists(RAItemController::queueFilePath()));
}

TEST_F(RAItemControllerTest, HandOversWithValuesOfTheWrongTypeChangeNothing)
{
    struct Case {
        const char *label;
        QVariantMap userInfo;
    };
    const QString url = QStringLiteral("http://example.org/a.mp3");
    // Each row breaks one value and leaves the others usable, so the label names the reason for
    // the refusal. In the parent case %2E%2E decodes to two dots, which as a file name would point
    // to the directory above the download folder.
    const Case cases[] = {
        {"no url", {{"itemID", "A"}}},
        {"empty url", {{"url", ""}, {"itemID", "A"}}},
        {"url naming no file", {{"url", "http://example.org/"}, {"itemID", "A"}}},
        {"url naming the parent", {{"url", "http://example.org/x/%2E%2E"}, {"itemID", "A"}}},
        {"number url", {{"url", 5}}},
        {"list item id", {{"url", url}, {"itemID", QStringList{"A"}}}},
        {"boolean length", {{"url", url}, {"length", true}}},
        {"list action", {{"url", url}, {"action", QVariantList{true}}}},
        {"number user name", {{"url", url}, {"username", 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for each case, so that the count below means exactly one line per refused
        // hand-over.
        logLines.clear();
        controller->addItem(c.userInfo);
        EXPECT_TRUE(controller->items().isEmpty());
        EXPECT_TRUE(controller->cache().isEmpty());
        EXPECT_EQ(logLines.size(), 1);
        EXPECT_TRUE(logLines.value(0).startsWith(QStringLiteral("Refused a hand-over")));
    }
    EXPECT_FALSE(QFile::exists(RAItemController::queueFilePath()));
    // The sum is zero only if both counters are, so a refused hand-over must not show the window
    // in either way.
    EXPECT_EQ(window.revealed + window.fronted, 0);
    // Values that answer a boolean or a number the way the feed reader may send them are fine.
    controller->addItem({{QStringLiteral("url"), url},
                         {QStringLiteral("action"), QStringLiteral("YES")},
                         {QStringLiteral("length"), 12}});
    ASSERT_EQ(controller->items().size(), 1);
    // The string YES was taken as true: the window was revealed, which a hand-over without action
    // does not do.
    EXPECT_EQ(window.revealed, 1);
}

TEST_F(RAItemControllerTest, ForcedStartFillsUpToTheMaximumOldestFirstAndSkipsStoppedItems)
{
    RASettings::setValue(QLatin1String(RASettings::maxDownloads), 2);
    for (const char *name : {"a.bin", "b.bin", "c.bin"})
        controller->addItem(handOver(slow(name), QString::fromLatin1(name)));
    // A copy of the list taken before d arrives, so indexes 0 to 2 keep meaning a, b and c.
    const QList<RAItem *> items = controller->items();
    ASSERT_EQ(items.size(), 3);
    for (RAItem *item : items)
        EXPECT_FALSE(item->isDownloading());
    // b is a stopped download: it waits for the user.
    ASSERT_TRUE(writeFile(downloaded("b.bin.partial"), "x"));
    items.at(1)->setFilePath(downloaded("b.bin.partial"));
    // Resume data is what marks an item as stopped rather than waiting, and so keeps it out of the
    // automatic filling of free places.
    items.at(1)->setResumeData(QJsonObject{{QStringLiteral("URL"), slow("b.bin")}});

    // The request is for d, but the two places go by age: a takes the first, b is passed over as
    // stopped, c takes the second, and d has to wait although it was the one asked for.
    controller->addItem(handOver(slow("d.bin"), QStringLiteral("d"), true));
    ASSERT_EQ(controller->items().size(), 4);
    EXPECT_TRUE(items.at(0)->isDownloading());
    EXPECT_FALSE(items.at(1)->isDownloading());
    EXPECT_TRUE(items.at(2)->isDownloading());
    EXPECT_FALSE(controller->items().at(3)->isDownloading());
    EXPECT_TRUE(controller->isActive());
    // Forcing again while both places are taken must not push the count over the maximum.
    controller->startDownloads(true);
    EXPECT_FALSE(controller->items().at(3)->isDownloading());
}

TEST_F(RAItemControllerTest, ExplicitRepeatsStartOnlyItemsThatWait)
{
    // a is a stopped download: explicit requests for others leave it waiting for the user.
    controller->addItem(handOver(slow("a.bin"), QStringLiteral("a")));
    RAItem *waiting = controller->items().at(0);
    ASSERT_TRUE(writeFile(downloaded("a.bin.partial"), "x"));
    waiting->setFilePath(downloaded("a.bin.partial"));
    waiting->setResumeData(QJsonObject{{QStringLiteral("URL"), slow("a.bin")}});
    controller->addItem(handOver(slow("b.bin"), QStringLiteral("b"), true));
    RAItem *running = controller->items().at(1);
    ASSERT_FALSE(waiting->isDownloading());
    ASSERT_TRUE(running->isDownloading());
    // Remembered to compare identity later: a restarted download would have a different
    // downloader, even if it were running again.
    RADownloader *transfer = running->downloader();
    const int revealed = window.revealed;

    // Asked for again: the waiting one starts, the running one keeps its transfer.
    controller->addItem(handOver(slow("a.bin"), QStringLiteral("a"), true));
    controller->addItem(handOver(slow("b.bin"), QStringLiteral("b"), true));
    EXPECT_TRUE(waiting->isDownloading());
    EXPECT_EQ(running->downloader(), transfer);
    EXPECT_EQ(controller->items().size(), 2);
    // Both repeats carry action, yet together they reveal the window just once.
    EXPECT_EQ(window.revealed, revealed + 1);
}

TEST_F(RAItemControllerTest, PartialNamesAreUniqueAmongQueuedItemsAndOnDisk)
{
    // A stopped download holds same.bin.partial; a stray file holds other.bin.partial.
    controller->addItem(handOver(server->url(QStringLiteral("/x/same.bin")), QStringLiteral("x")));
    RAItem *stopped = controller->items().at(0);
    ASSERT_TRUE(writeFile(downloaded("same.bin.partial"), "x"));
    stopped->setFilePath(downloaded("same.bin.partial"));
    stopped->setResumeData(QJsonObject{{QStringLiteral("URL"), server->url(QStringLiteral("/x/same.bin"))}});
    ASSERT_TRUE(writeFile(downloaded("other.bin.partial"), "stray"));

    // The query takes no part in the file name, so y and z both want same.bin.partial. That is
    // taken by the stopped item, so y gets same1 and z, finding same1 in use as well, gets same2.
    controller->addItem(handOver(slow("same.bin") + QStringLiteral("?a=1"), QStringLiteral("y"), true));
    controller->addItem(handOver(slow("same.bin") + QStringLiteral("?a=2"), QStringLiteral("z"), true));
    controller->addItem(handOver(slow("other.bin"), QStringLiteral("o"), true));
    ASSERT_EQ(controller->items().size(), 4);
    // The names are checked right after the hand-overs, without waiting for a transfer. The server
    // has no such files, so only the choice of the name at the start is tested here.
    EXPECT_EQ(controller->items().at(1)->filePath(), downloaded("same1.bin.partial"));
    EXPECT_EQ(controller->items().at(2)->filePath(), downloaded("same2.bin.partial"));
    EXPECT_EQ(controller->items().at(3)->filePath(), downloaded("other1.bin.partial"));
    EXPECT_EQ(readFile(downloaded("other.bin.partial")), "stray");
    EXPECT_EQ(readFile(downloaded("same.bin.partial")), "x");
}

TEST_F(RAItemControllerTest, FinishedDownloadIsSavedAndQuitIsAllowedOnlyWhenNothingIsUnfinished)
{
    QSignalSpy terminate(controller, &RAItemController::terminateRequested);
    // With an empty queue nothing is unfinished, so the signal comes during the call.
    controller->quitIfYouCan();
    EXPECT_EQ(terminate.count(), 1);

    controller->addItem(handOver(server->url(QStringLiteral("/fast.bin")), QStringLiteral("f"), true));
    RAItem *item = controller->items().at(0);
    // The download is still running, so the request must not emit the signal and the count stays
    // at 1.
    controller->quitIfYouCan();
    EXPECT_EQ(terminate.count(), 1);
    ASSERT_TRUE(waitUntil([&] { return !item->isDownloading(); }, 20000));
    // The item and the file have both dropped the .partial suffix, so the finished file is never
    // mistaken for one still to be resumed.
    EXPECT_EQ(item->filePath(), downloaded("fast.bin"));
    EXPECT_EQ(readFile(downloaded("fast.bin")), body);
    EXPECT_FALSE(QFile::exists(downloaded("fast.bin.partial")));
    EXPECT_FALSE(item->hasProgress());
    // isNull is stricter than isEmpty: a finished item has no status at all, not a blank one.
    EXPECT_TRUE(item->status().isNull());
    EXPECT_EQ(item->fileLength().toLongLong(), body.size());
    const QJsonArray queue = savedQueue();
    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(queue.at(0).toObject().value(QLatin1String("filePath")).toString(), downloaded("fast.bin"));
    EXPECT_FALSE(queue.at(0).toObject().contains(QLatin1String("progress")));
    // Asked for again, a finished item stays as it is, and the log says why nothing happened.
    logLines.clear();
    controller->addItem(handOver(server->url(QStringLiteral("/fast.bin")), QStringLiteral("f"), true));
    EXPECT_EQ(controller->items().size(), 1);
    EXPECT_EQ(logLines.filter(QStringLiteral("downloaded already")).size(), 1) << logLines.join('\n').toStdString();
    controller->quitIfYouCan();
    EXPECT_EQ(terminate.count(), 2);

    // This item is only queued, since autoDownload is off and action is false. Waiting counts as
    // unfinished, so it prevents quitting just as a running download does.
    controller->addItem(handOver(QStringLiteral("http://example.org/x.torrent"), QStringLiteral("t")));
    controller->quitIfYouCan();
    EXPECT_EQ(terminate.count(), 2);
}

TEST_F(RAItemControllerTest, SleepStopsWithResumeDataAndWakeContinuesToTheSameBytes)
{
    RASettings::setValue(QLatin1String(RASettings::autoDownload), true);
    // No action is given. The item starts because autoDownload is on.
    controller->addItem(handOver(slow("a.bin"), QStringLiteral("a")));
    RAItem *item = controller->items().at(0);
    ASSERT_TRUE(item->isDownloading());
    // Some bytes must have arrived before sleep, otherwise there would be nothing to resume and
    // the wake part would prove no more than a fresh download.
    ASSERT_TRUE(waitUntil([&] { return item->progress().toFloat() > 0; }, 20000));
    controller->systemWillSleep();
    EXPECT_FALSE(item->isDownloading());
    ASSERT_TRUE(item->resumeData().has_value());
    EXPECT_TRUE(item->hasProgress());
    const qint64 written = QFileInfo(downloaded("a.bin.partial")).size();
    EXPECT_GT(written, 0);

    controller->systemDidWake();
    ASSERT_TRUE(item->isDownloading());
    ASSERT_TRUE(waitUntil([&] { return !item->isDownloading(); }, 20000));
    // The file was written in two stretches, before and after sleep. Equality with the body shows
    // that they join without a gap or an overlap.
    EXPECT_EQ(readFile(downloaded("a.bin")), body);
    // nginx logs the request once it has finished it, possibly after the last byte reached us.
    EXPECT_TRUE(
        waitUntil([&] { return server->accessLog().join('\n').contains("206|/slow/a.bin|"); }, 20000));

    // With autoDownload off, wake leaves stopped downloads alone.
    RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
    controller->addItem(handOver(slow("b.bin"), QStringLiteral("b"), true));
    RAItem *second = controller->items().at(1);
    ASSERT_TRUE(second->isDownloading());
    controller->systemWillSleep();
    controller->systemDidWake();
    EXPECT_FALSE(second->isDownloading());
}

TEST_F(RAItemControllerTest, UnreadableQueueIsCopiedAsideAndBadRecordsAreSkipped)
{
    // The running instance is ended before the file is written, because ending it can save its own
    // queue over the prepared content. The next sharedInstance call then starts afresh.
    controller->cleanUp();
    ASSERT_TRUE(writeFile(RAItemController::queueFilePath(), "{ not json"));
    controller = RAItemController::sharedInstance();
    controller->setListView(&list);
    controller->loadItems();
    EXPECT_TRUE(controller->items().isEmpty());
    const QStringList aside = QDir(QFileInfo(RAItemController::queueFilePath()).path())
                                  .entryList({QStringLiteral("enclosures.unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    // The copy must hold the unreadable bytes unchanged, so that nothing of the user's queue is
    // lost when a new one is saved.
    EXPECT_EQ(readFile(QFileInfo(RAItemController::queueFilePath()).path() + QLatin1Char('/') + aside.at(0)),
              "{ not json");
    EXPECT_TRUE(logLines.join('\n').contains(aside.at(0)));
    // The copy lies beside the queue file, where SetUp does not remove it, and would otherwise be
    // found again by the next run's count in the same directory.
    QFile::remove(QFileInfo(RAItemController::queueFilePath()).path() + QLatin1Char('/') + aside.at(0));
    controller->cleanUp();

    // Two of the four records are usable. The second has a number as its address and the third is
    // not an object. The last has no identifier, which is allowed.
    const QJsonArray records{QJsonObject{{"fileURL", "http://example.org/1.mp3"}, {"itemID", "1"}},
                             QJsonObject{{"fileURL", 7}}, QStringLiteral("not a record"),
                             QJsonObject{{"fileURL", "http://example.org/2.mp3"}, {"progress", 42}}};
    ASSERT_TRUE(writeFile(RAItemController::queueFilePath(), QJsonDocument(records).toJson()));
    // One proper key and one number, so the seen-keys file also has an entry to be skipped.
    ASSERT_TRUE(writeFile(RAItemController::cacheFilePath(), R"(["1http://example.org/1.mp3", 5])"));
    logLines.clear();
    controller = RAItemController::sharedInstance();
    controller->setListView(&list);
    controller->loadItems();
    ASSERT_EQ(controller->items().size(), 2);
    EXPECT_EQ(list.rows, controller->items());
    EXPECT_EQ(controller->itemCount(), 2);
    EXPECT_EQ(controller->items().at(0)->itemID(), QStringLiteral("1"));
    EXPECT_EQ(controller->items().at(1)->progress().toFloat(), 42.0f);
    // Every queued item counts as seen, whatever the seen-keys file said.
    EXPECT_EQ(controller->cache(), (QStringList{"1http://example.org/1.mp3", "http://example.org/2.mp3"}));
    // Two bad queue records and one bad seen key make three lines.
    EXPECT_EQ(logLines.filter(QStringLiteral("Skipped")).size(), 3);
}

TEST_F(RAItemControllerTest, TerminationKeepsResumeDataInTheQueueAndTheNextStartContinues)
{
    RASettings::setValue(QLatin1String(RASettings::autoDownload), true);
    controller->addItem(handOver(slow("c.bin"), QStringLiteral("c")));
    RAItem *item = controller->items().at(0);
    ASSERT_TRUE(waitUntil([&] { return item->progress().toFloat() > 0; }, 20000));
    // Ends the controller in the middle of a transfer, as at termination. From here on the old
    // item must not be used; it is fetched anew after loading.
    controller->cleanUp();
    // No instance exists now, so savedQueue reads at once: the record must already have been
    // written when cleanUp returned.
    const QJsonArray queue = savedQueue();
    ASSERT_EQ(queue.size(), 1);
    const QJsonObject record = queue.at(0).toObject();
    EXPECT_TRUE(record.value(QLatin1String("resumeData")).isObject());
    EXPECT_EQ(record.value(QLatin1String("filePath")).toString(), downloaded("c.bin.partial"));

    controller = RAItemController::sharedInstance();
    controller->setListView(&list);
    controller->loadItems();
    ASSERT_EQ(controller->items().size(), 1);
    item = controller->items().at(0);
    // With autoDownload on, loading the queue is enough to continue the stopped download; no
    // hand-over or wake is needed.
    ASSERT_TRUE(item->isDownloading());
    ASSERT_TRUE(waitUntil([&] { return !item->isDownloading(); }, 20000));
    EXPECT_EQ(readFile(downloaded("c.bin")), body);
}

TEST(DistributedNotificationCenterTest, OnlyMessagesForTheAgentWithTheAgreedArgumentsArrive)
{
    // Declared before the bus, which starts with this home's environment, so the home is also
    // destroyed after it.
    testsupport::TempHome home;
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.start(home.environment()));
    QDBusConnection connection = bus.connect(QStringLiteral("center-test"));
    ASSERT_TRUE(connection.isConnected());
    DistributedNotificationCenter center(connection);
    ASSERT_TRUE(center.observe(QLatin1String(RAMessages::newEnclosure)));
    QSignalSpy received(&center, &DistributedNotificationCenter::received);

    // Builds the signal by hand instead of using post, so that a wrong object name or a wrong
    // argument type can be put on the bus.
    auto send = [&](const QString &object, const QVariant &userInfo) {
        QDBusMessage message =
            QDBusMessage::createSignal(QLatin1String(RAMessages::path), QLatin1String(RAMessages::interface),
                                       QLatin1String(RAMessages::newEnclosure));
        message << object << userInfo;
        connection.send(message);
    };
    send(QStringLiteral("someoneElse"), QVariant::fromValue(QVariantMap{{"url", "http://x/a"}}));
    // The object name is right but the second argument is a string, so this one tests the argument
    // check alone.
    send(QStringLiteral("rivoAgent"), QStringLiteral("not a dictionary"));
    send(QStringLiteral("rivoAgent"), QVariant::fromValue(QVariantMap{{"url", "http://x/a"}, {"length", 5}}));
    // Signals from one sender arrive in order: once this last one is in, the ones before it were handled.
    send(QStringLiteral("rivoAgent"), QVariant::fromValue(QVariantMap{{"url", "http://x/last"}}));
    ASSERT_TRUE(waitUntil([&] { return received.count() >= 2; }, 5000));
    // The wait ends at two or more, so the exact count is checked separately: a refused message
    // that got through would make it three or four.
    ASSERT_EQ(received.count(), 2);
    EXPECT_EQ(received.at(1).at(1).toMap().value(QStringLiteral("url")).toString(), QStringLiteral("http://x/last"));
    const QVariantMap userInfo = received.at(0).at(1).toMap();
    EXPECT_EQ(userInfo.value(QStringLiteral("url")).toString(), QStringLiteral("http://x/a"));
    EXPECT_EQ(userInfo.value(QStringLiteral("length")).toInt(), 5);

    // A second connection on the same bus, so the notification really travels from one center to
    // another.
    DistributedNotificationCenter other(bus.connect(QStringLiteral("center-test-2")));
    ASSERT_TRUE(other.observe(QLatin1String(RAMessages::revealItem)));
    QSignalSpy reveals(&other, &DistributedNotificationCenter::received);
    ASSERT_TRUE(center.post(QLatin1String(RAMessages::revealItem),
                            {{QStringLiteral("itemID"), QStringLiteral("7")}}));
    ASSERT_TRUE(waitUntil([&] { return reveals.count() == 1; }, 5000));
    // Index 1 of a received signal is the dictionary.
    EXPECT_EQ(reveals.at(0).at(1).toMap().value(QStringLiteral("itemID")).toString(), QStringLiteral("7"));
}

} // namespace
