// Failed HTTP downloads that try again by themselves: which failures do, against scripted servers on
// loopback, the series of waits and its end, a continuation from the partial file, the user's stop and
// the setting. The waits are shortened, so nothing here sleeps for real.
#include "DownloadFolderTest.h"
#include "RADownloader.h"
#include "RAItem.h"
#include "RASettings.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

using testsupport::waitUntil;

namespace {

// Content-Length is counted from the bytes given, so an empty body announces 0 and the reply is
// complete. The head must end without a line break. A reply meant to be shorter than it claims has
// to be written by hand or cut by the server.
QByteArray answer(const QByteArray &head, const QByteArray &bytes = {})
{
    return head + "\r\nContent-Length: " + QByteArray::number(bytes.size()) + "\r\nConnection: close\r\n\r\n" +
           bytes;
}

// The retry waits, the idle limit and the setting are process-wide, so a test that shortens them
// would change the ones after it; the fixture puts them back.
class RAItemRetryTest : public DownloadFolderTest {
protected:
    // The idle limit is read before the test body can shorten it.
    void SetUp() override
    {
        DownloadFolderTest::SetUp();
        RASettings::setValue(QLatin1String(RASettings::retryFailedDownloads), true);
        m_idleLimit = RADownloader::idleLimitMs();
    }
    // An empty list brings back the built-in waits, which the last test in this file compares
    // against.
    void TearDown() override
    {
        RAItem::setRetryDelaysMs({});
        RADownloader::setIdleLimitMs(m_idleLimit);
        RASettings::setValue(QLatin1String(RASettings::retryFailedDownloads), true);
    }
    // The idle limit found at the start of the test, in milliseconds.
    int m_idleLimit = 0;
};

// One table covers both sides: failures that may pass lead to a waiting item, the others to a
// final failure.
TEST_F(RAItemRetryTest, OnlyFailuresThatMayPassWaitForATry)
{
    // Long enough that no try happens while a case is looked at.
    RAItem::setRetryDelaysMs({600'000});
    // The server that sends nothing would otherwise hold its case until the normal idle limit;
    // half a second is well inside the 20 second wait below.
    RADownloader::setIdleLimitMs(500);
    // Port 0 lets the system choose a free port. The number has to be read before closing, since a
    // closed server reports 0; afterwards nobody listens there and a connection is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 refusingPort = closed.serverPort();
    closed.close();
    testsupport::SilentServer silent;
    ASSERT_TRUE(silent.start());

    struct Case {
        const char *label;
        QByteArray reply; // empty: the address below is used as it stands
        QString url;
        qint64 cutAfter;
        bool retries;
    };
    // No length here: answer() adds the 40000 of the full body, so the cut leaves the transfer
    // visibly short.
    const QByteArray ok = "HTTP/1.1 200 OK\r\nETag: \"e\"";
    // A 429 counts as passing only when the server names a time. Its value of 0 does not shorten
    // the wait: the case still expects the 10 minutes of the list.
    const Case cases[] = {
        {"503", answer("HTTP/1.1 503 Service Unavailable"), {}, -1, true},
        {"500", answer("HTTP/1.1 500 Internal Server Error"), {}, -1, true},
        {"502", answer("HTTP/1.1 502 Bad Gateway"), {}, -1, true},
        {"429 with Retry-After", answer("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 0"), {}, -1, true},
        {"429 without Retry-After", answer("HTTP/1.1 429 Too Many Requests"), {}, -1, false},
        {"404", answer("HTTP/1.1 404 Not Found"), {}, -1, false},
        {"403", answer("HTTP/1.1 403 Forbidden"), {}, -1, false},
        {"410", answer("HTTP/1.1 410 Gone"), {}, -1, false},
        {"416", answer("HTTP/1.1 416 Range Not Satisfiable"), {}, -1, false},
        {"connection reset mid-body", answer(ok, QByteArray(40000, 'x')), {}, 3000, true},
        {"connection refused", {}, QStringLiteral("http://127.0.0.1:%1/a.mp3").arg(refusingPort), -1, true},
        {"no data", {}, silent.url(QStringLiteral("a.mp3")), -1, true},
        {"lookup failure", {}, QStringLiteral("http://unresolvable.invalid/a.mp3"), -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A server is started for every case, but those with an empty reply go to their own
        // address and never ask it.
        testsupport::FaultServer server([&](const QByteArray &, int) { return c.reply; });
        server.setCutAfter(c.cutAfter);
        ASSERT_TRUE(server.listen());
        RAItem item;
        item.initWithDictionary(
            {{QStringLiteral("url"), c.reply.isEmpty() ? c.url : server.url(QStringLiteral("/a.mp3"))}});
        item.downloadEnclosure();
        // An item waiting for its next try does not count as downloading, so this ends for both
        // outcomes and the next check tells them apart.
        ASSERT_TRUE(waitUntil([&] { return !item.isDownloading(); }, 20000));
        EXPECT_EQ(item.isWaitingToRetry(), c.retries) << item.status().toStdString();
        if (c.retries) {
            EXPECT_TRUE(item.status().startsWith(QLatin1String("Retrying in 10 minutes: ")))
                << item.status().toStdString();
        } else {
            EXPECT_TRUE(item.status().startsWith(QLatin1String("Download failed: "))) << item.status().toStdString();
            EXPECT_TRUE(item.hasFailed());
        }
    }
}

TEST_F(RAItemRetryTest, ALocalFailureNeverRetries)
{
    // The server's reply is a good one, so the folder is the only cause of failure. The long wait
    // would keep a wrongly planned try visible to the check at the end.
    RAItem::setRetryDelaysMs({600'000});
    testsupport::FaultServer server(
        [](const QByteArray &, int) { return answer("HTTP/1.1 200 OK", QByteArray(1000, 'x')); });
    ASSERT_TRUE(server.listen());
    // The partial file cannot be created: its folder is a file.
    const QString notAFolder = path(QStringLiteral("file"));
    ASSERT_TRUE(testsupport::writeFile(notAFolder, "x"));
    // A folder below a regular file cannot be made, so the failure comes from the local disk and
    // trying again could not help.
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), notAFolder + QStringLiteral("/sub"));
    RAItem item;
    item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/a.mp3"))}});
    item.downloadEnclosure();
    ASSERT_TRUE(waitUntil([&] { return !item.isDownloading(); }, 20000));
    EXPECT_TRUE(item.hasFailed()) << item.status().toStdString();
    EXPECT_FALSE(item.isWaitingToRetry()) << item.status().toStdString();
}

// The number of waits in the list is the number of extra tries: the first request and five more
// make six.
TEST_F(RAItemRetryTest, TriesFiveTimesThenStaysFailed)
{
    RAItem::setRetryDelaysMs({1, 1, 1, 1, 1});
    testsupport::FaultServer server(
        [](const QByteArray &, int) { return answer("HTTP/1.1 503 Service Unavailable"); });
    ASSERT_TRUE(server.listen());
    RAItem item;
    item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/a.mp3"))}});
    ASSERT_TRUE(item.downloadEnclosure());
    // The sixth request can be counted before its reply has been handled, so the final state is
    // waited for separately.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 6 && !item.isDownloading(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return item.hasFailed() && !item.isWaitingToRetry(); }, 5000));
    EXPECT_EQ(item.status(), QStringLiteral("Download failed: The server answered 503 Service Unavailable"));
    // The count goes back to 0 when the series ends, which lets a later start by the user have all
    // five tries again.
    EXPECT_EQ(item.retryCount(), 0);
    // No sixth wait: the series is over.
    QTest::qWait(50);
    // 50 ms is far longer than the 1 ms waits, so a further try would have reached the server by
    // now.
    EXPECT_EQ(server.requests().size(), 6);

    // The user's resume starts a fresh series.
    ASSERT_TRUE(item.downloadEnclosure());
    // The second series adds another six requests to the same server's list, which makes 12.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 12 && item.hasFailed() && !item.isWaitingToRetry(); }, 20000));
}

TEST_F(RAItemRetryTest, ARetryContinuesThePartialFileAndFinishes)
{
    // Two waits are exactly what is needed: one after the cut and one after the 503.
    RAItem::setRetryDelaysMs({1, 1});
    // The halves differ, so a continuation written at a wrong offset or a repeated first half
    // would show in the final comparison.
    const QByteArray body = QByteArray(20000, 'a') + QByteArray(20000, 'b');
    // Written by hand because it must announce 40000 while only 20000 bytes follow; answer() would
    // announce the 20000.
    const QByteArray ok = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 40000\r\nConnection: close\r\n\r\n";
    testsupport::FaultServer server([&](const QByteArray &request, int index) -> QByteArray {
        switch (index) {
        case 0:
            return ok + body.left(20000); // the connection closes after half
        case 1:
            return answer("HTTP/1.1 503 Service Unavailable");
        default:
            // The range has to start right after the 20000 bytes kept, and If-Range has to carry
            // the ETag of the first reply, so that a changed file is not joined to the old half.
            // Any other request gets a 400 and the test fails.
            if (!request.toLower().contains("range: bytes=20000-") || !request.contains("If-Range: \"v1\""))
                return answer("HTTP/1.1 400 Bad Request");
            // Both ends of Content-Range count: 20000 to 39999 is 20000 bytes, the length
            // announced for this part.
            return "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 20000-39999/40000\r\n"
                   "Content-Length: 20000\r\nConnection: close\r\n\r\n" +
                   body.mid(20000);
        }
    });
    ASSERT_TRUE(server.listen());
    RAItem item;
    item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/show.mp3"))}});
    ASSERT_TRUE(item.downloadEnclosure());
    // A 503 between the cut and the continuation keeps the partial file's place.
    ASSERT_TRUE(waitUntil([&] { return item.wasDownloaded() && !item.isDownloading(); }, 20000))
        << item.status().toStdString();
    // The cut reply, the 503 and the 206: a restart from the beginning would not have been
    // accepted as the third.
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_EQ(testsupport::readFile(path(QStringLiteral("show.mp3"))), body);
    EXPECT_FALSE(item.hasFailed());
    EXPECT_EQ(item.retryCount(), 0);
}

TEST_F(RAItemRetryTest, TheUsersStopAndTheSettingEndTheSeries)
{
    RAItem::setRetryDelaysMs({600'000});
    testsupport::FaultServer server(
        [](const QByteArray &, int) { return answer("HTTP/1.1 503 Service Unavailable"); });
    ASSERT_TRUE(server.listen());
    {
        // The item lives in its own block, so it is gone before the setting changes and the second
        // item starts.
        RAItem item;
        item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/a.mp3"))}});
        item.downloadEnclosure();
        ASSERT_TRUE(waitUntil([&] { return item.isWaitingToRetry(); }, 20000));
        // Nothing is being transferred at this point; the stop only ends the wait. The item stays
        // failed and its status returns to the plain failure text without the "Retrying" part.
        item.cancelEnclosure(true);
        EXPECT_FALSE(item.isWaitingToRetry());
        EXPECT_TRUE(item.hasFailed());
        EXPECT_EQ(item.status(), QStringLiteral("Download failed: The server answered 503 Service Unavailable"));
    }
    // With the setting off, the same 503 that led to a wait above is final at once. TearDown turns
    // the setting on again.
    RASettings::setValue(QLatin1String(RASettings::retryFailedDownloads), false);
    RAItem item;
    item.initWithDictionary({{QStringLiteral("url"), server.url(QStringLiteral("/b.mp3"))}});
    item.downloadEnclosure();
    ASSERT_TRUE(waitUntil([&] { return !item.isDownloading(); }, 20000));
    EXPECT_FALSE(item.isWaitingToRetry());
    EXPECT_TRUE(item.hasFailed());
}

TEST(RetryTexts, WaitsAndRetryAfterValues)
{
    // A fixed time in UTC makes the results for HTTP dates exact: 12:01:30 is 90 seconds later.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    // -1 stands for a value that cannot be used, such as a negative number, a word or nothing. A
    // date already past gives 0, and spaces around a number are ignored.
    const struct {
        const char *value;
        qint64 seconds;
    } afters[] = {
        {"120", 120}, {" 0 ", 0}, {"-5", -1}, {"soon", -1}, {"", -1},
        {"Sun, 01 Mar 2026 12:01:30 GMT", 90}, {"Sun, 01 Mar 2026 11:00:00 GMT", 0},
    };
    for (const auto &a : afters)
        EXPECT_EQ(RADownloader::retryAfterFromHeader(a.value, now), a.seconds) << a.value;

    // Waits are rounded up to the unit shown: 59001 ms become 60 seconds and so "1 minute",
    // 5400000 ms are one and a half hours and read "2 hours".
    const struct {
        qint64 ms;
        const char *text;
    } waits[] = {
        {1, "1 second"}, {30'000, "30 seconds"}, {59'001, "1 minute"}, {120'000, "2 minutes"},
        {599'500, "10 minutes"}, {3'600'000, "1 hour"}, {5'400'000, "2 hours"},
    };
    for (const auto &w : waits)
        EXPECT_EQ(RAItem::waitText(w.ms), QLatin1String(w.text)) << w.ms;
    // The built-in waits are 30 seconds, 2, 10 and 30 minutes and 1 hour. This holds only while no
    // shortened list is left set by an earlier test.
    EXPECT_EQ(RAItem::retryDelaysMs(), (QList<qint64>{30'000, 120'000, 600'000, 1'800'000, 3'600'000}));
}

} // namespace
