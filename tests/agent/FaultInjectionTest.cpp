// The agent on a bad day: a full disk under the queue folder, the seen keys, the download folder and the
// library (a small tmpfs, or a file-size limit in a child process), damaged queue files, over-long
// names and a burst of hand-overs. Whatever fails must say so and leave the old files whole.
//
// Mounting a tmpfs needs root; without it those cases skip themselves with a message.
#include "JsonFile.h"
#include "MediaFiles.h"
#include "MediaLibrary.h"
#include "MediaProbe.h"
#include "QueueSalvage.h"
#include "RADownloader.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RASettings.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// Shared by the tests in this process. SetUp empties it, and a test empties it again before a step
// whose messages must not be mixed with earlier ones.
QStringList logLines;
void recordLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    logLines.append(message);
}

// Searches the joined lines for a plain substring, so it says that a message came, not how often;
// tests that count use logLines.filter.
bool logged(const char *text)
{
    return logLines.join(QLatin1Char('\n')).contains(QLatin1String(text));
}

// A tmpfs of a few pages mounted over a folder for the length of a test.
class SmallDisk {
public:
    // A lazy unmount works even while a file on the disk is still open. The folder beneath then
    // shows its own content again. After a failed mount m_folder is empty and there is nothing to
    // undo.
    ~SmallDisk()
    {
        if (!m_folder.isEmpty())
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }
    // Empty when it worked, else why not.
    QString mount(const QString &folder, qint64 bytes)
    {
        if (!QDir().mkpath(folder))
            return QStringLiteral("cannot create ") + folder;
        const QByteArray options = "size=" + QByteArray::number(bytes);
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) != 0)
            return QStringLiteral("cannot mount a tmpfs (needs root): ") + QString::fromLocal8Bit(std::strerror(errno));
        // Set only once the mount has worked, so the destructor cannot unmount something else.
        m_folder = folder;
        return {};
    }
    // A remount changes the size and keeps the files, so a partial download survives it.
    bool resize(qint64 bytes)
    {
        const QByteArray options = "size=" + QByteArray::number(bytes);
        return ::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", MS_REMOUNT, options.constData()) == 0;
    }
    // Fills the disk to the last byte, then frees `leave` bytes again (whole pages).
    bool fill(qint64 leave = 0)
    {
        const QByteArray path = QFile::encodeName(fillerPath());
        const int descriptor = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (descriptor < 0)
            return false;
        const QByteArray block(4096, 'f');
        // A short write still counts as progress; the loop ends when not one more byte is taken.
        while (::write(descriptor, block.constData(), block.size()) > 0) {
        }
        // Read before the calls below can overwrite errno. Ending for another reason than a full
        // disk makes the result false.
        const bool full = errno == ENOSPC;
        const off_t size = ::lseek(descriptor, 0, SEEK_END);
        // Pages are freed from the end of the filler: with `leave` 4096 one page becomes free,
        // with 0 none. The bound at zero covers a `leave` larger than the filler.
        const bool freed = ::ftruncate(descriptor, std::max<off_t>(0, size - leave)) == 0;
        ::close(descriptor);
        return full && freed;
    }
    void unfill() { QFile::remove(fillerPath()); }

private:
    QString fillerPath() const { return m_folder + QStringLiteral("/.filler"); }
    QString m_folder;
};

// Runs `body` in a child process whose files may not grow beyond `limit` bytes; its answer is the
// child's exit status (0 for true). A write past the limit fails with EFBIG instead of killing it.
bool inChildWithFileSizeLimit(qint64 limit, const std::function<bool()> &body)
{
    // The child works on a copy of the memory, so what `body` does to objects is lost to the
    // parent, while its changes to files remain. Only the calling thread exists in the child, so
    // `body` must not depend on other threads.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are the same. The child leaves through _exit on each path, which
        // runs no destructors or exit handlers, so it cannot remove the parent's temporary
        // folders.
        const rlimit bound{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (::setrlimit(RLIMIT_FSIZE, &bound) != 0)
            ::_exit(3);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return false;
    // A child killed by a signal has no exit status of its own and counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

QVariantMap handOver(const QString &url, const QString &itemID)
{
    return {{QStringLiteral("url"), url}, {QStringLiteral("itemID"), itemID}};
}

// A file that does not parse as a JSON array gives an empty one, so a size check fails instead of
// crashing.
QJsonArray savedArray(const QString &path)
{
    return QJsonDocument::fromJson(readFile(path)).array();
}

// Keeps the rows in the order they were added, so they can be compared with the controller's items
// directly. It remembers the last item it was asked to select but reports no selection.
struct RecordingListView : RAListView {
    void addItemWithInfo(RAItem *item) override { rows.append(item); }
    void removeListItemWithIdentifier(RAItem *item) override { rows.removeAll(item); }
    void deselectListItems() override {}
    void selectListItemFor(RAItem *item) override { selected = item; }
    void selectListItems() override {}
    int numberOfListItems() const override { return static_cast<int>(rows.size()); }
    int indexOfSelectedItem(bool) const override { return -1; }
    // QList::value gives null for an index out of range.
    RAItem *identifierOfListItemAtIndex(int index) const override { return rows.value(index); }
    QList<RAItem *> rows;
    RAItem *selected = nullptr;
};

// Gives each test an empty queue, no seen keys, a library folder of its own and a log that starts
// empty. The controller is one shared instance, so TearDown has to clean it up before the next
// test.
class FaultInjectionTest : public MediaTest {
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        for (const QString &path : {RAItemController::queueFilePath(), RAItemController::cacheFilePath()})
            QFile::remove(path);
        // Off, so items handed over stay in the queue as they are; the test that needs downloads
        // to start turns it on.
        RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
        RASettings::setValue(QLatin1String(MediaLibrary::folderKey), library());
        RASettings::setValue(QLatin1String(MediaLibrary::keepFilesInPlaceKey), false);
        logLines.clear();
        m_previousHandler = qInstallMessageHandler(recordLog);
    }
    void TearDown() override
    {
        // Asking first avoids creating a controller just to clean it up. This comes before the old
        // message handler is put back, so messages from the clean-up are still recorded.
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        qInstallMessageHandler(m_previousHandler);
        for (const QString &path : asides())
            QFile::remove(path);
    }
    QString library() const { return m_home.path() + QStringLiteral("/Music"); }
    // Paths of the copies set aside from unreadable queue files: the queue's file name followed by
    // ".unreadable-" and anything after it.
    static QStringList asides()
    {
        const QFileInfo queue(RAItemController::queueFilePath());
        QStringList paths;
        for (const QString &name : QDir(queue.path()).entryList({queue.fileName() + QStringLiteral(".unreadable-*")}))
            paths.append(queue.path() + QLatin1Char('/') + name);
        return paths;
    }
    // Plays a quit and a new start: cleanUp writes what is still unsaved, then the queue is read
    // from disk. Callers must go on with the returned pointer and drop the old one and its items.
    static RAItemController *restart()
    {
        RAItemController::sharedInstance()->cleanUp();
        RAItemController *controller = RAItemController::sharedInstance();
        controller->loadItems();
        return controller;
    }

    QTemporaryDir m_home;
    QtMessageHandler m_previousHandler = nullptr;
};

// Records long enough that one more does not fit in the page left free.
QString longID(int n)
{
    // Seven of these IDs are 7007 characters, so a full new copy of the file cannot fit into one
    // free page of 4096 bytes.
    return QString(1000, QLatin1Char('i')) + QString::number(n);
}
QString address(int n)
{
    return QStringLiteral("http://127.0.0.1:9/episode%1.mp3").arg(n);
}

// Runs once with the queue's folder full and once with the folder of the seen keys full. Each
// round saves six items, fails to save a seventh, restarts, then frees the disk and expects
// everything to be written.
TEST_F(FaultInjectionTest, AFullDiskKeepsTheOldQueueAndSeenKeysAndTheNextChangeSavesThem)
{
    const struct Case {
        const char *label;
        bool queueFolder;
        const char *complaint;
        // Items after a restart: the queue that failed keeps six, the seen keys that failed do not
        // lose the seventh item, which the queue kept.
        int itemsAfterRestart;
    } cases[] = {
        {"queue folder full", true, "Cannot save the queue to", 6},
        {"seen-keys folder full", false, "Cannot save the seen keys to", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The folder that was not under the small disk still has its file from the round before.
        for (const QString &path : {RAItemController::queueFilePath(), RAItemController::cacheFilePath()})
            QFile::remove(path);
        // Declared inside the loop, so each round ends with its disk unmounted.
        SmallDisk disk;
        const QString problem = disk.mount(
            QFileInfo(c.queueFolder ? RAItemController::queueFilePath() : RAItemController::cacheFilePath()).path(),
            256 * 1024);
        if (!problem.isEmpty())
            GTEST_SKIP() << problem.toStdString();
        RAItemController *controller = RAItemController::sharedInstance();
        for (int n = 0; n < 6; ++n)
            controller->addItem(handOver(address(n), longID(n)));
        controller->saveItems();
        // Kept byte for byte, to show later that a failed save did not touch the old files.
        const QByteArray queue = readFile(RAItemController::queueFilePath());
        const QByteArray keys = readFile(RAItemController::cacheFilePath());
        ASSERT_EQ(QJsonDocument::fromJson(queue).array().size(), 6);
        ASSERT_EQ(QJsonDocument::fromJson(keys).array().size(), 6);

        // One free page, as the disk had when the queue was lost before.
        ASSERT_TRUE(disk.fill(4096));
        // Emptied so that the complaints looked for below come from the save on the full disk.
        logLines.clear();
        controller->addItem(handOver(address(6), longID(6)));
        controller->saveItems();
        EXPECT_TRUE(logged(c.complaint)) << logLines.join('\n').toStdString();
        EXPECT_TRUE(logged("No space left on device")) << logLines.join('\n').toStdString();
        if (c.queueFolder) {
            EXPECT_EQ(readFile(RAItemController::queueFilePath()), queue);
        }
        // The seen keys are written after the queue only: a seventh key without the seventh item would
        // keep it out for good.
        EXPECT_EQ(readFile(RAItemController::cacheFilePath()), keys);

        // The clean-up within the restart meets the same full disk, so what is loaded is what the
        // failed save left.
        controller = restart();
        // With the queue's folder full the file still has items 0 to 5, so six return. With the
        // other folder full the queue was saved with the seventh item, and its lack of a seen key
        // must not drop it.
        ASSERT_EQ(controller->items().size(), c.itemsAfterRestart);
        // Handed over again, the seventh item is in the queue once.
        controller->addItem(handOver(address(6), longID(6)));
        EXPECT_EQ(controller->items().size(), 7);
        controller->saveItems();
        EXPECT_TRUE(logged(c.complaint)) << logLines.join('\n').toStdString();

        disk.unfill();
        logLines.clear();
        controller->addItem(handOver(address(7), longID(7)));
        controller->saveItems();
        // Items 0 to 7 make eight, in both files: the save that works also brings in the seventh,
        // which had failed.
        EXPECT_EQ(savedArray(RAItemController::queueFilePath()).size(), 8);
        EXPECT_EQ(savedArray(RAItemController::cacheFilePath()).size(), 8);
        EXPECT_TRUE(logged("Saved the queue again")) << logLines.join('\n').toStdString();
        // Done while the disk is still mounted, since `disk` goes at the end of the round.
        controller->cleanUp();
    }
}

// A playlist that cannot be rewritten must keep its old entries. The file still counts as added to
// the library, and the failure shows in the log alone.
TEST_F(FaultInjectionTest, APlaylistOnAFullDiskKeepsItsEntries)
{
    SmallDisk disk;
    const QString problem = disk.mount(library(), 256 * 1024);
    if (!problem.isEmpty())
        GTEST_SKIP() << problem.toStdString();
    // Files the library keeps where they are, so only the playlist needs room.
    RASettings::setValue(QLatin1String(MediaLibrary::keepFilesInPlaceKey), true);
    ASSERT_TRUE(writeFile(path(QStringLiteral("a.mp3")), "a"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("b.mp3")), "b"));
    ASSERT_TRUE(MediaLibrary::addFile(path(QStringLiteral("a.mp3")), QStringLiteral("Morning"), QString()).ok);
    const QString playlist = MediaLibrary::playlistPath(QStringLiteral("Morning"));
    const QByteArray before = readFile(playlist);
    ASSERT_TRUE(before.contains("a.mp3"));

    // No page is left free, so even a playlist of a few bytes cannot be written anew.
    ASSERT_TRUE(disk.fill());
    EXPECT_TRUE(MediaLibrary::addFile(path(QStringLiteral("b.mp3")), QStringLiteral("Morning"), QString()).ok);
    EXPECT_EQ(readFile(playlist), before);
    EXPECT_TRUE(logged("not added to the playlist")) << logLines.join('\n').toStdString();
    EXPECT_TRUE(logged("No space left on device")) << logLines.join('\n').toStdString();

    disk.unfill();
    // The same file can be added again because the failed attempt left no entry; the order is then
    // that of the successful adds.
    ASSERT_TRUE(MediaLibrary::addFile(path(QStringLiteral("b.mp3")), QStringLiteral("Morning"), QString()).ok);
    EXPECT_EQ(MediaLibrary::playlistEntries(playlist),
              (QStringList{path(QStringLiteral("a.mp3")), path(QStringLiteral("b.mp3"))}));
}

TEST_F(FaultInjectionTest, ALibraryCopyThatDoesNotFitLeavesNothingInTheLibraryAndKeepsTheDownload)
{
    SmallDisk disk;
    const QString problem = disk.mount(library(), 256 * 1024);
    if (!problem.isEmpty())
        GTEST_SKIP() << problem.toStdString();
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    // With the audio-only setting off, the media type found for the enlarged file does not decide
    // whether it goes to the library.
    RASettings::setValue(QLatin1String(RASettings::itunesAudioOnly), false);
    // A download larger than the library's disk.
    QByteArray big = readFile(media->path(QStringLiteral("tone.ogg")));
    // Doubles until at least 409600 bytes, which cannot fit on the disk of 262144.
    while (big.size() < 400 * 1024)
        big += big;
    ASSERT_TRUE(writeFile(media->path(QStringLiteral("big.ogg")), big));
    RAItem *item = finishedItem(QStringLiteral("big.ogg"));
    ASSERT_NE(item, nullptr);
    const QString downloaded = item->filePath();
    item->postProcess();

    // The item must stay in the queue, as the download is now the one complete copy.
    EXPECT_TRUE(RAItemController::sharedInstance()->items().contains(item));
    EXPECT_EQ(readFile(downloaded), big);
    // Hidden files are listed too, so a temporary file left behind by the copy would show.
    EXPECT_TRUE(QDir(library()).entryList(QDir::Files | QDir::Hidden).isEmpty())
        << QDir(library()).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
    EXPECT_TRUE(logged("No space left on device")) << logLines.join('\n').toStdString();
}

TEST_F(FaultInjectionTest, ACopyCutByAFileSizeLimitKeepsTheDownloadAndTheItem)
{
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    RAItem *item = finishedItem(QStringLiteral("tone.ogg"));
    ASSERT_NE(item, nullptr);
    const QString downloaded = item->filePath();
    const QByteArray before = readFile(downloaded);
    // The media type is known already: probing it would start GStreamer's threads in the child.
    const bool kept = inChildWithFileSizeLimit(before.size() / 2, [&] {
        item->iTunesAction(downloaded, MediaProbe::Sound);
        return RAItemController::sharedInstance()->items().contains(item) && readFile(downloaded) == before;
    });
    EXPECT_TRUE(kept);
    // Files are shared with the child, so the download and the library are checked again from
    // here.
    EXPECT_EQ(readFile(downloaded), before);
    EXPECT_TRUE(QDir(library()).entryList(QDir::Files | QDir::Hidden).isEmpty())
        << QDir(library()).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
}

// Setting the genre makes the file longer. When that cannot be done, the add still succeeds and
// the copy must equal the source; this is tried on a small disk, under a file-size limit and with
// room.
TEST_F(FaultInjectionTest, AGenreWithoutRoomToGrowTheFileLeavesTheWholeAudio)
{
    const QString source = media->path(QStringLiteral("tone.ogg"));
    const QByteArray audio = readFile(source);
    const QString copy = library() + QStringLiteral("/tone.ogg");
    ASSERT_TRUE(QDir().mkpath(library()));

    // The library's disk just large enough for the copy.
    {
        // The block ends the mount, so the cases after it use the ordinary folder beneath.
        SmallDisk disk;
        // Whole pages for the audio and a little over: 10000 bytes give (2 + 2) * 4096 = 16384, of
        // which the copy takes three pages and leaves one. A size that is an exact multiple of
        // 4096 leaves two.
        const QString problem = disk.mount(library(), (audio.size() / 4096 + 2) * 4096);
        if (problem.isEmpty()) {
            const MediaLibrary::AddResult added = MediaLibrary::addFile(source, QString(), QStringLiteral("Podcast"));
            ASSERT_TRUE(added.ok) << added.error.toStdString();
            EXPECT_EQ(added.keptPath, copy);
            EXPECT_EQ(readFile(copy), audio);
            EXPECT_TRUE(logged("genre not set")) << logLines.join('\n').toStdString();
        } else {
            // Printed instead of skipping the test, because the cases below need no root.
            std::cout << "[ SKIPPED  ] the small-disk case: " << problem.toStdString() << '\n';
        }
    }
    QFile::remove(copy);

    // A file-size limit that stops the file at its present size.
    EXPECT_TRUE(inChildWithFileSizeLimit(audio.size(), [&] {
        return MediaLibrary::addFile(source, QString(), QStringLiteral("Podcast")).ok;
    }));
    EXPECT_EQ(readFile(copy), audio);
    // Listing the hidden files as well proves that no half-written second version stays next to
    // the copy.
    EXPECT_EQ(QDir(library()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("tone.ogg")});

    // With room, the genre is there and so is every bit of the audio.
    QFile::remove(copy);
    const MediaLibrary::AddResult added = MediaLibrary::addFile(source, QString(), QStringLiteral("Podcast"));
    ASSERT_TRUE(added.ok);
    EXPECT_EQ(MediaLibrary::genreOfFile(copy), QStringLiteral("Podcast"));
    EXPECT_EQ(QDir(library()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("tone.ogg")});
}

TEST_F(FaultInjectionTest, ADownloadFolderThatFillsUpSaysSoAndTheResumeAsksForTheRest)
{
    // Declared before the item and the server, so it is unmounted after both are gone.
    SmallDisk disk;
    const QString problem = disk.mount(m_folder.path(), 256 * 1024);
    if (!problem.isEmpty())
        GTEST_SKIP() << problem.toStdString();
    QTemporaryDir root;
    // 614400 bytes against a disk of 262144, so the download has to stop partway.
    QByteArray body(600 * 1024, Qt::Uninitialized);
    // The fixed seed gives the same body on each run. Random bytes make a rest joined at the wrong
    // offset show up, which a repeating pattern could hide.
    QRandomGenerator generator(11);
    for (char &byte : body)
        byte = static_cast<char>(generator.bounded(256));
    ASSERT_TRUE(writeFile(root.path() + QStringLiteral("/big.bin"), body));
    testsupport::Nginx server;
    ASSERT_TRUE(server.start(root.path()));

    RAItem item;
    item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/big.bin"))}});
    ASSERT_TRUE(item.downloadEnclosure());
    ASSERT_TRUE(waitUntil([&] { return !item.isDownloading(); }, 20000));
    EXPECT_TRUE(item.hasFailed());
    EXPECT_TRUE(item.status().contains(QLatin1String("No space left on device"))) << item.status().toStdString();
    // Without resume data the second download would start from the beginning.
    ASSERT_TRUE(item.resumeData().has_value());
    const qint64 kept = QFileInfo(path(QStringLiteral("big.bin.partial"))).size();
    EXPECT_GT(kept, 0);

    // Now there is room for the whole file, and the partial one is still in place.
    ASSERT_TRUE(disk.resize(4 * 1024 * 1024));
    ASSERT_TRUE(item.downloadEnclosure());
    ASSERT_TRUE(waitUntil([&] { return !item.isDownloading(); }, 20000));
    EXPECT_EQ(readFile(path(QStringLiteral("big.bin"))), body);
    // Status 206 is Partial Content: the server was asked for a range and not for the whole file
    // again. The wait allows for a log line written after the transfer ended.
    EXPECT_TRUE(waitUntil([&] { return server.accessLog().join('\n').contains("206|/big.bin|"); }, 20000))
        << server.accessLog().join('\n').toStdString();
}

// Each case writes a damaged queue and a list of seen keys, loads them and checks three things:
// which items return, which keys are forgotten and whether the damaged file was set aside
// unchanged. A key is forgotten when its record is lost but its ID and address can still be read.
TEST_F(FaultInjectionTest, ADamagedQueueKeepsEveryRecordThatCanBeReadAndForgetsTheKeysOfTheRest)
{
    // QJsonObject writes its keys sorted, so a record reads fileURL, itemID, progress. The cuts
    // below rely on that order.
    const auto record = [](int n) {
        return QJsonDocument(QJsonObject{{"fileURL", address(n)}, {"itemID", QString::number(n)}, {"progress", 10}})
            .toJson(QJsonDocument::Compact);
    };
    // Cutting eight characters off the third record ends it inside the word "progress", so ID and
    // address are whole and key 3 goes. The first 20 characters of the second record end inside
    // its address, so its key cannot be told and stays.
    const QByteArray one = record(1), two = record(2), three = record(3);
    const struct Case {
        const char *label;
        QByteArray file;
        QList<int> items;
        // Items whose seen key goes, so they can be handed over again.
        QList<int> forgotten;
        bool aside;
    } cases[] = {
        {"whole", "[" + one + "," + two + "," + three + "]", {1, 2, 3}, {}, false},
        {"cut off in the last record", "[" + one + "," + two + "," + three.left(three.size() - 8), {1, 2}, {3}, true},
        {"cut off inside an address", "[" + one + "," + two.left(20), {1}, {}, true},
        {"a stray quote in the middle record", "[" + one + "," + QByteArray(two).replace(":10", ":\"10") + "," + three + "]",
         {1, 3}, {2}, true},
        {"garbage before the list", "\x01\x02garbage[" + one + "," + two + "]", {1, 2}, {}, true},
        {"garbage between records", "[" + one + ", 0xff junk, " + two + "]", {1, 2}, {}, true},
        {"a value of the wrong type", "[" + QByteArray(one).replace(":10", ":\"ten\"") + "]", {1}, {}, true},
        {"nothing at all", "", {}, {}, true},
        {"a dictionary, not a list", one, {1}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Must come before the files are written, as cleaning up may save the queue of the round
        // before over them.
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        for (const QString &path : asides())
            QFile::remove(path);
        ASSERT_TRUE(writeFile(RAItemController::queueFilePath(), c.file));
        // A key is the item ID followed by the address. Key 9 belongs to no record in the queue,
        // like that of an item long gone, and must stay in each case.
        const QStringList keys{QStringLiteral("1") + address(1), QStringLiteral("2") + address(2),
                               QStringLiteral("3") + address(3), QStringLiteral("9") + address(9)};
        ASSERT_TRUE(writeFile(RAItemController::cacheFilePath(), QJsonDocument(QJsonArray::fromStringList(keys)).toJson()));
        RAItemController *controller = RAItemController::sharedInstance();
        controller->loadItems();

        QList<int> items;
        for (RAItem *item : controller->items())
            items.append(item->itemID().toInt());
        // Compares the order as well as the IDs.
        EXPECT_EQ(items, c.items);
        QStringList expectedKeys = keys;
        for (int n : c.forgotten)
            expectedKeys.removeAll(QString::number(n) + address(n));
        EXPECT_EQ(controller->cache(), expectedKeys);
        const QStringList aside = asides();
        EXPECT_EQ(aside.size(), c.aside ? 1 : 0);
        if (!aside.isEmpty()) {
            EXPECT_EQ(readFile(aside.at(0)), c.file);
        }
        // The damaged file stays where it is until the salvaged queue replaces it.
        EXPECT_TRUE(QFile::exists(RAItemController::queueFilePath()));
        for (RAItem *item : controller->items())
            EXPECT_TRUE(item->fileURL().startsWith(QLatin1String("http://127.0.0.1:9/")));
        // Compared as a std::string, since == on two char pointers would compare addresses and not
        // text.
        if (c.label == std::string("a value of the wrong type")) {
            // Just the value that could not be used is dropped; the rest of the record still makes
            // an item.
            EXPECT_FALSE(controller->items().at(0)->encodeWithCoder().contains(QLatin1String("progress")));
        }

        // A forgotten item can be handed over again.
        for (int n : c.forgotten) {
            controller->addItem(handOver(address(n), QString::number(n)));
            // If the key were still there, the hand-over would be taken for a duplicate and no
            // item found.
            EXPECT_NE(controller->findItemForURL(address(n)), nullptr);
        }
        controller->saveItems();
        // The file cut in its last record gives 2 items kept and 1 handed over again, so 3 are
        // saved.
        EXPECT_EQ(savedArray(RAItemController::queueFilePath()).size(), c.items.size() + c.forgotten.size());
    }
}

// A key is built from strings whose closing quote was reached. A cut address gives an empty key,
// as half a key could name the wrong item; a record without an ID gives the address alone; an ID
// of the wrong type that comes later does not replace the first.
TEST(QueueSalvageTest, SeenKeysOfDamagedRecordsAreReadOnlyWhenWhole)
{
    const struct Case {
        const char *text;
        const char *key;
    } cases[] = {
        {R"({"itemID":"7","fileURL":"http://h/a b.mp3","progress":)", "7http://h/a b.mp3"},
        {R"({"fileURL":"http://h/\u00e9.mp3","progress":"x)", "http://h/\u00e9.mp3"},
        {R"({"itemID":"7","fileURL":"http://h/cut)", ""},
        {R"({"itemID":"7)", ""},
        {R"({"itemID":"7","fileURL":"http://h/a.mp3", "itemID": 5)", "7http://h/a.mp3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QueueSalvage::keyOfDamagedRecord(c.text), QString::fromUtf8(c.key));
    }
}

// The limit counts UTF-8 bytes, not characters. With ".mp3" taking 4 of 255 there are 251 left:
// 251 ASCII letters, 125 two-byte letters (250) or 62 four-byte emoji (248).
TEST(LongNamesTest, NamesAreFittedToTheByteLimitWholeCharactersAndExtensionKept)
{
    // One character to the reader but two QChars, a surrogate pair; cutting between them would
    // leave an invalid name.
    const QString emoji = QStringLiteral("\U0001F600");
    const struct Case {
        const char *label;
        QString name;
        QString expected;
    } cases[] = {
        {"short stays", QStringLiteral("a.mp3"), QStringLiteral("a.mp3")},
        {"ascii", QString(300, QLatin1Char('a')) + QStringLiteral(".mp3"), QString(251, QLatin1Char('a')) + QStringLiteral(".mp3")},
        {"two-byte letters", QString(200, QChar(0xE9)) + QStringLiteral(".mp3"), QString(125, QChar(0xE9)) + QStringLiteral(".mp3")},
        {"pairs are never split", emoji.repeated(100) + QStringLiteral(".mp3"), emoji.repeated(62) + QStringLiteral(".mp3")},
        {"a long extension goes with the name", QString(300, QLatin1Char('b')) + QLatin1Char('.') + QString(40, QLatin1Char('x')),
         QString(255, QLatin1Char('b'))},
        // Large enough that fitting one character at a time would show.
        {"a quarter of a million characters", QString(256 * 1024, QLatin1Char('c')) + QStringLiteral(".ogg"),
         QString(251, QLatin1Char('c')) + QStringLiteral(".ogg")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString fitted = RADownloader::fittedFileName(c.name, 255);
        EXPECT_EQ(fitted, c.expected);
        EXPECT_LE(fitted.toUtf8().size(), 255);
    }
}

// The limit applies to the address and to the ID separately. An address of exactly the limit is
// taken and one character more is refused, and a refusal does not disturb the hand-over that
// follows.
TEST_F(FaultInjectionTest, HandOversBeyondTheSizeLimitAreRefusedWithALogLine)
{
    RAItemController *controller = RAItemController::sharedInstance();
    const QString base = QStringLiteral("http://127.0.0.1:9/a.mp3?q=");
    const qsizetype limit = RAItemController::longestHandOverString;
    controller->addItem(handOver(base + QString(limit - base.size(), QLatin1Char('q')), QStringLiteral("fits")));
    controller->addItem(handOver(base + QString(limit - base.size() + 1, QLatin1Char('q')), QStringLiteral("over")));
    controller->addItem(handOver(address(1), QString(limit + 1, QLatin1Char('i'))));
    controller->addItem(handOver(address(2), QStringLiteral("after")));
    ASSERT_EQ(controller->items().size(), 2);
    EXPECT_EQ(controller->items().at(0)->itemID(), QStringLiteral("fits"));
    EXPECT_EQ(controller->items().at(1)->itemID(), QStringLiteral("after"));
    // Two refusals, one log line each: the long address and the long ID.
    EXPECT_EQ(logLines.filter(QStringLiteral("more than the 65536 a hand-over may have")).size(), 2)
        << logLines.join('\n').left(2000).toStdString();
}

// Adding an item only marks the queue as unsaved; one later save covers the whole burst. Both
// files must stay level with each other, before that save and after it.
TEST_F(FaultInjectionTest, ABurstOfHandOversIsSavedOnceWithTheQueueAndTheSeenKeysTogether)
{
    RAItemController *controller = RAItemController::sharedInstance();
    controller->addItem(handOver(address(0), QStringLiteral("0")));
    controller->saveItems();
    const QByteArray queue = readFile(RAItemController::queueFilePath());
    const QByteArray keys = readFile(RAItemController::cacheFilePath());
    const int burst = 2000;
    for (int n = 1; n <= burst; ++n)
        controller->addItem(handOver(address(n), QString::number(n)));
    // Nothing written yet, and neither file ahead of the other: a kill now loses the burst from both.
    EXPECT_TRUE(controller->savePending());
    EXPECT_EQ(readFile(RAItemController::queueFilePath()), queue);
    EXPECT_EQ(readFile(RAItemController::cacheFilePath()), keys);
    // Waiting lets the event loop run, which the delayed save needs; saveItems is not called here.
    ASSERT_TRUE(waitUntil([&] { return !controller->savePending(); }, 5000));
    // The first item and 2000 from the burst: 2001 in each file.
    EXPECT_EQ(savedArray(RAItemController::queueFilePath()).size(), burst + 1);
    EXPECT_EQ(savedArray(RAItemController::cacheFilePath()).size(), burst + 1);
    // Duplicates are still found among them.
    controller->addItem(handOver(address(burst), QString::number(burst)));
    EXPECT_EQ(controller->items().size(), burst + 1);

    // A change not yet saved is written at quit.
    controller->addItem(handOver(address(burst + 1), QStringLiteral("last")));
    controller->cleanUp();
    // One more than before, 2002, written by cleanUp without a wait for the delayed save.
    EXPECT_EQ(savedArray(RAItemController::queueFilePath()).size(), burst + 2);
    EXPECT_EQ(savedArray(RAItemController::cacheFilePath()).size(), burst + 2);
}

TEST_F(FaultInjectionTest, ALongQueueGetsItsRowsBetweenEventsInQueueOrder)
{
    QJsonArray records;
    for (int n = 0; n < 1000; ++n)
        records.append(QJsonObject{{"fileURL", address(n)}, {"itemID", QString::number(n)}});
    ASSERT_TRUE(writeFile(RAItemController::queueFilePath(), QJsonDocument(records).toJson()));
    RecordingListView list;
    RAItemController *controller = RAItemController::sharedInstance();
    // Set before loading, so that the rows of the loaded items reach this list.
    controller->setListView(&list);
    controller->loadItems();
    ASSERT_EQ(controller->items().size(), 1000);
    // The first rows at once, the rest later.
    EXPECT_GT(list.rows.size(), 0);
    EXPECT_LT(list.rows.size(), 1000);
    // A hand-over while rows are still missing goes after them, and a duplicate finds its row.
    controller->addItem(handOver(address(1000), QStringLiteral("1000")));
    controller->addItem(handOver(address(999), QStringLiteral("999")));
    // Item 999 was last in the saved queue and may have had no row yet, but it still has to be the
    // one selected.
    EXPECT_EQ(list.selected, controller->items().at(999));
    ASSERT_TRUE(waitUntil([&] { return list.rows.size() == 1001; }, 5000));
    // Equal lists of pointers mean the same items in the same order, with no row twice or left
    // out.
    EXPECT_EQ(list.rows, controller->items());

    // A burst of hand-overs: rows follow between events, in order.
    for (int n = 1001; n < 1500; ++n)
        controller->addItem(handOver(address(n), QString::number(n)));
    ASSERT_TRUE(waitUntil([&] { return list.rows.size() == 1500; }, 5000));
    EXPECT_EQ(list.rows, controller->items());
    // The controller still points to `list`, a local that is gone by the time TearDown runs.
    controller->cleanUp();
}

TEST_F(FaultInjectionTest, AnAddressWithoutAHostFailsOnceAndNamesTheAddress)
{
    RASettings::setValue(QLatin1String(RASettings::autoDownload), true);
    RAItemController *controller = RAItemController::sharedInstance();
    controller->addItem(handOver(QStringLiteral("http:///nohost.mp3"), QStringLiteral("nohost")));
    // Each further hand-over gives the controller a chance to try the failed item again, which
    // would add a second "names no host" line.
    for (int n = 0; n < 3; ++n)
        controller->addItem(handOver(address(n), QString::number(n)));
    ASSERT_EQ(controller->items().size(), 4);
    RAItem *item = controller->items().at(0);
    EXPECT_TRUE(item->hasFailed());
    EXPECT_TRUE(item->status().contains(QLatin1String("nohost.mp3"))) << item->status().toStdString();
    EXPECT_EQ(logLines.filter(QStringLiteral("names no host")).size(), 1) << logLines.join('\n').toStdString();
    // Looks for a message that ends after "Cannot resolve", with no name behind it.
    EXPECT_TRUE(logLines.filter(QRegularExpression(QStringLiteral("Cannot resolve\\s*$"))).isEmpty());
    controller->cleanUp();
}

TEST_F(FaultInjectionTest, SettingsOnAFullDiskKeepTheOldFile)
{
    // QSettings works out the path itself, so the small disk is mounted over the folder really
    // used.
    const QString settingsFile = QSettings(QStringLiteral("rivo"), QStringLiteral("rivoAgent")).fileName();
    SmallDisk disk;
    const QString problem = disk.mount(QFileInfo(settingsFile).path(), 256 * 1024);
    if (!problem.isEmpty())
        GTEST_SKIP() << problem.toStdString();
    // A settings file of a few pages, as long paths and window places make it.
    RASettings::setValue(QStringLiteral("padding"), QString(9000, QLatin1Char('p')));
    RASettings::setValue(QLatin1String(RASettings::maxDownloads), 2);
    const QByteArray before = readFile(settingsFile);
    ASSERT_TRUE(before.contains("maxDownloads=2")) << before.left(200).toStdString();

    ASSERT_TRUE(disk.fill(4096));
    RASettings::setValue(QLatin1String(RASettings::maxDownloads), 3);
    // Byte for byte the old file, still with the value 2.
    EXPECT_EQ(readFile(settingsFile), before);
    EXPECT_TRUE(logged("Cannot save the setting maxDownloads")) << logLines.join('\n').toStdString();
    disk.unfill();
    RASettings::setValue(QLatin1String(RASettings::maxDownloads), 4);
    // A later change is written as soon as there is room, so one failed save does not block those
    // after it.
    EXPECT_TRUE(readFile(settingsFile).contains("maxDownloads=4"));
    RASettings::setValue(QStringLiteral("padding"), QVariant());
}

} // namespace
