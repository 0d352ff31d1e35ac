// The item's HTTP lifecycle against a fault server on loopback: start, refusal while running, stop with
// and without resume data, failure texts, and the notifications the rows follow.
#include "DownloadFolderTest.h"
#include "RAItem.h"
#include "RANotificationHub.h"
#include "RASettings.h"
#include "TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// The head must come without a trailing line break and must carry its own Content-Length, because
// nothing is counted here: a reply may thus announce any length, whatever number of bytes follows
// it.
QByteArray answer(const QByteArray &head, const QByteArray &bytes)
{
    return head + "\r\nConnection: close\r\n\r\n" + bytes;
}

using RAItemDownloadTest = DownloadFolderTest;

// Each case runs a whole transfer with a new server and item, then checks the same set of visible
// results. A resumable case goes on to start the item a second time.
TEST_F(RAItemDownloadTest, FailuresStayVisibleAndKeepThePartialFile)
{
    // What a failure leaves for the user; the tries an item makes of its own are looked at elsewhere.
    RASettings::setValue(QLatin1String(RASettings::retryFailedDownloads), false);
    // ASSERT macros return from the test body, so the setting is put back by a guard that also
    // runs on those early exits.
    const auto restore = qScopeGuard(
        [] { RASettings::setValue(QLatin1String(RASettings::retryFailedDownloads), true); });
    struct Case {
        const char *label;
        QByteArray reply;
        qint64 cutAfter;
        const char *status;
        bool partialKept;
        // What reached the disk before the connection closed is continued, not fetched again.
        bool resumable;
    };
    // The ETag is what makes the cut transfer resumable; the 404 reply has none and leaves no
    // partial file.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\nETag: \"e\"";
    // The cut case gives only the common prefix of its status, since the rest is the text of a
    // network error. The 404 text is fully known.
    const Case cases[] = {
        {"not found", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 4", "gone"), -1,
         "Download failed: The server answered 404 Not Found", false, false},
        {"cut mid-body", answer(head, QByteArray(50000, 'b')), 2000, "Download failed: ", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QList<QByteArray> requests;
        // The handler refers to the list and the case instead of copying them, so both have to
        // outlive the server. It ignores the request's content: the resumed request also gets the
        // full 200 reply, cut in the same way.
        testsupport::FaultServer server([&](const QByteArray &request, int) {
            requests.append(request);
            return c.reply;
        });
        server.setCutAfter(c.cutAfter);
        ASSERT_TRUE(server.listen());
        RAItem item;
        item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/show.mp3"))}});
        // The hub is shared by the whole process, so the spies are made anew for each case and
        // before the start; the two state changes counted below include the one for starting.
        QSignalSpy states(RANotificationHub::instance(), &RANotificationHub::downloadStateChange);
        QSignalSpy finished(RANotificationHub::instance(), &RANotificationHub::desktopNotification);
        ASSERT_TRUE(item.downloadEnclosure());
        // No event loop has run yet, so this shows that the partial path is set by the call itself
        // and not by the first reply.
        EXPECT_EQ(item.filePath(), path(QStringLiteral("show.mp3.partial")));
        EXPECT_FALSE(item.downloadEnclosure());
        ASSERT_TRUE(waitUntil([&] { return !item.isDownloading(); }, 20000));
        EXPECT_TRUE(item.status().startsWith(QLatin1String(c.status))) << item.status().toStdString();
        // The row keeps its bar and its resume button: the failure waits for the user.
        EXPECT_TRUE(item.hasProgress());
        EXPECT_TRUE(item.hasFailed());
        EXPECT_FALSE(item.wasDownloaded());
        // A mismatch ends the whole test here, because the resume step below relies on the case's
        // flag being true of the item.
        ASSERT_EQ(item.resumeData().has_value(), c.resumable);
        EXPECT_EQ(QFileInfo(path(QStringLiteral("show.mp3.partial"))).isFile(), c.partialKept);
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("show.mp3"))));
        EXPECT_FALSE(item.sizeInfoString().isNull());
        EXPECT_EQ(states.count(), 2);
        EXPECT_EQ(finished.count(), 0);
        if (c.resumable) {
            // The size is read from disk and not taken from the cut setting, since the request
            // must continue from what was really written. With 1500 bytes kept, the header would
            // have to be "Range: bytes=1500-".
            const qint64 kept = QFileInfo(path(QStringLiteral("show.mp3.partial"))).size();
            ASSERT_GT(kept, 0);
            ASSERT_TRUE(item.downloadEnclosure());
            ASSERT_TRUE(waitUntil([&] { return requests.size() == 2; }, 20000));
            // Header names are case-insensitive, so the request is lowered before the search.
            EXPECT_TRUE(requests.at(1).toLower().contains("range: bytes=" + QByteArray::number(kept) + "-"))
                << requests.at(1).toStdString();
            // The second transfer has to end before the partial file is removed and the server and
            // item go out of scope.
            ASSERT_TRUE(waitUntil([&] { return !item.isDownloading(); }, 20000));
        }
        // The cases share one file name, so a leftover would be found by the next case. Nothing
        // happens when there is no such file.
        QFile::remove(path(QStringLiteral("show.mp3.partial")));
    }
}

TEST_F(RAItemDownloadTest, StopWithoutValidatorsDeletesThePartialFileAndClearsTheItem)
{
    // No ETag, no Last-Modified: nothing can prove a continuation matches, so nothing is kept.
    testsupport::FaultServer server([](const QByteArray &, int) {
        // Only 3000 of the announced 100000 bytes are supplied, so the transfer cannot complete
        // before the stop. The reply is written out because answer() would add "Connection:
        // close".
        return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n") + QByteArray(3000, 'x');
    });
    ASSERT_TRUE(server.listen());
    RAItem item;
    item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/a.bin"))}});
    QSignalSpy saves(&item, &RAItem::needsSave);
    ASSERT_TRUE(item.downloadEnclosure());
    ASSERT_TRUE(
        waitUntil([&] { return QFileInfo(path(QStringLiteral("a.bin.partial"))).size() == 3000; }, 20000));
    // 3000 / 1024 gives 2.9 and 100000 / 1024 gives 97.7. That text is 15 characters long;
    // whatever follows depends on timing, so it is taken from the status itself and only the start
    // is really compared.
    EXPECT_EQ(item.status(), QStringLiteral("2.9Kb of 97.7Kb") + item.status().mid(15));
    // The checks follow without any wait, so the stop has to take full effect before the call
    // returns.
    item.cancelEnclosure(true);
    EXPECT_FALSE(item.isDownloading());
    EXPECT_FALSE(item.hasProgress());
    EXPECT_TRUE(item.status().isNull());
    EXPECT_FALSE(item.resumeData().has_value());
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("a.bin.partial"))));
    // Without resume data there is nothing worth storing, so neither the response nor the stop
    // asks for a save.
    EXPECT_EQ(saves.count(), 0);
}

// Last-Modified alone is enough for a continuation here; the reply has no ETag.
TEST_F(RAItemDownloadTest, StopWithValidatorsKeepsTheResumeDataAndAsksForASave)
{
    testsupport::FaultServer server([](const QByteArray &, int) {
        return QByteArray(
                   "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nLast-Modified: Tue, 01 Dec 2026 10:00:00 GMT"
                   "\r\n\r\n") +
               QByteArray(3000, 'x');
    });
    ASSERT_TRUE(server.listen());
    RAItem item;
    item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/a.bin"))}});
    QSignalSpy saves(&item, &RAItem::needsSave);
    ASSERT_TRUE(item.downloadEnclosure());
    // Waiting for exactly 3000 bytes on disk fixes the figures that are compared after the stop.
    ASSERT_TRUE(
        waitUntil([&] { return QFileInfo(path(QStringLiteral("a.bin.partial"))).size() == 3000; }, 20000));
    item.cancelEnclosure(true);
    EXPECT_FALSE(item.isDownloading());
    ASSERT_TRUE(item.resumeData().has_value());
    EXPECT_EQ(item.resumeData()->value(QLatin1String("Last-Modified")).toString(),
              QStringLiteral("Tue, 01 Dec 2026 10:00:00 GMT"));
    // The recorded count has to equal the size of the file, whose content is compared below; a
    // difference would put the continuation at the wrong offset.
    EXPECT_EQ(item.resumeData()->value(QLatin1String("bytesWritten")).toInt(), 3000);
    EXPECT_TRUE(item.hasProgress());
    EXPECT_EQ(item.filePath(), path(QStringLiteral("a.bin.partial")));
    EXPECT_EQ(readFile(item.filePath()), QByteArray(3000, 'x'));
    // The stopped row says what it has, with no rate or time left.
    EXPECT_EQ(item.status(), RAItem::progressText(3000, item.fileLength().toDouble(), 0, 0));
    // A rate and a remaining time of zero leave these parts out of the text instead of showing
    // them as zero.
    EXPECT_FALSE(item.status().contains(QLatin1String("Kb/s"))) << item.status().toStdString();
    EXPECT_FALSE(item.status().contains(QLatin1String("left"))) << item.status().toStdString();
    // Once when the response arrived (a crash would continue from there), once for the stop.
    EXPECT_EQ(saves.count(), 2);
    // Removal takes the partial file with it.
    item.removePartial();
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("a.bin.partial"))));
}

TEST_F(RAItemDownloadTest, FinishedDownloadTakesTheSuggestedNameAndAnnouncesItself)
{
    // The suggested name tries to climb out of the download folder; only its last part, "Show
    // Notes.txt", may be used.
    testsupport::FaultServer server([](const QByteArray &, int) {
        return answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Disposition: attachment; "
                      "filename=\"../Show Notes.txt\"",
                      "hello");
    });
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(testsupport::writeFile(path(QStringLiteral("Show Notes.txt")), "older"));
    RAItem item;
    // The address would give the name "get", so the final name can only come from the header.
    item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/get?id=1"))}});
    QSignalSpy announced(RANotificationHub::instance(), &RANotificationHub::desktopNotification);
    QSignalSpy titles(RANotificationHub::instance(), &RANotificationHub::updateItemTitle);
    QSignalSpy next(&item, &RAItem::needsNextDownload);
    ASSERT_TRUE(item.downloadEnclosure());
    ASSERT_TRUE(waitUntil([&] { return !item.isDownloading(); }, 20000));
    // The name is taken by the older file, so a number goes in front of the extension and the
    // older content stays as it was.
    EXPECT_EQ(item.filePath(), path(QStringLiteral("Show Notes1.txt")));
    EXPECT_EQ(readFile(item.filePath()), "hello");
    EXPECT_EQ(readFile(path(QStringLiteral("Show Notes.txt"))), "older");
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("get.partial"))));
    EXPECT_TRUE(item.wasDownloaded());
    EXPECT_EQ(item.fileLength().toLongLong(), 5);
    // 5 / 1024 is about 0.005, which shows as 0.0 with one decimal.
    EXPECT_TRUE(item.sizeInfoString().startsWith(QStringLiteral("0.0Kb ")));
    EXPECT_EQ(announced.count(), 1);
    EXPECT_EQ(titles.count(), 1);
    EXPECT_EQ(next.count(), 1);
}

TEST_F(RAItemDownloadTest, ARestartedTransferShowsWhatItsFileHolds)
{
    // Killed at 53% while the queue last said 11%.
    ASSERT_TRUE(writeFile(path(QStringLiteral("big-episode.mp3.partial")), QByteArray(5300, 'p')));
    RAItem item;
    // The stored figures, 11 percent and 1100 bytes, agree with each other but lag behind the
    // file. No download is started, so the address is never contacted.
    ASSERT_TRUE(item.initWithCoder(QJsonObject{
        {"fileURL", "http://127.0.0.1:9/big-episode.mp3"},
        {"filePath", path(QStringLiteral("big-episode.mp3.partial"))},
        {"fileLength", 10000},
        {"progress", 11},
        {"resumeData", QJsonObject{{"URL", "http://127.0.0.1:9/big-episode.mp3"},
                                   {"path", path(QStringLiteral("big-episode.mp3.partial"))},
                                   {"bytesWritten", 1100},
                                   {"ETag", "\"e\""}}}}));
    // 5300 bytes on disk out of 10000 give 53 percent: the file's size wins over both stored
    // figures.
    EXPECT_FLOAT_EQ(item.progress().toFloat(), 53.0f);
    EXPECT_EQ(item.status(), RAItem::progressText(5300, 10000, 0, 0));
}

} // namespace
