// The downloader against a real nginx on loopback (headers, names, stop and continue) and a fault
// server for what nginx will not do on demand (a cut connection, a second challenge, no length).
#include "RADownloader.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// Delegate that logs each callback and hands out the credentials a test has set. Finishes and
// failures are counted, not flagged, so a doubled report shows up as 2. The tests declare it
// before the downloader that is given its address, so the downloader is destroyed first.
struct Recorder : RADownloaderDelegate {
    // Reads the expected length at the moment of each report, so expected.first() is the length
    // that the first percentage was based on.
    void downloadProgressed(RADownloader *downloader, float value) override
    {
        progress.append(value);
        expected.append(downloader->expectedLength());
    }
    void downloadFinished(RADownloader *) override { ++finished; }
    void downloadFailed(RADownloader *) override { ++failed; }
    void setFileLength(qint64 length) override { lengths.append(length); }
    QString username() const override { return user; }
    QString password() override { return pass; }
    // True after either outcome, so a wait ends on a failure too, and the checks after it tell
    // which one it was.
    bool done() const { return finished + failed > 0; }

    QList<float> progress;
    QList<qint64> expected;
    QList<qint64> lengths;
    int finished = 0;
    int failed = 0;
    QString user;
    QString pass;
};

// Seeded with the size, so a given size yields the same bytes on every run and a failure can be
// repeated. As the content follows no pattern, a lost, doubled or shifted block shows in a plain
// comparison.
QByteArray randomBytes(int size)
{
    // Left uninitialized because the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char &byte : bytes)
        byte = static_cast<char>(generator.bounded(256));
    return bytes;
}

// One nginx and one body serve the whole suite, because starting a server per test would be slow.
// The output folder is a plain member, so each test writes its partial files into a fresh one.
class RADownloaderTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(root->isValid());
        ASSERT_TRUE(QDir().mkpath(root->path() + QStringLiteral("/cd")));
        ASSERT_TRUE(QDir().mkpath(root->path() + QStringLiteral("/slow")));
        // 300 KiB is well above the 48 KiB after which /slow/ is throttled, so a stop there leaves
        // most of the file outstanding.
        body = randomBytes(300 * 1024);
        for (const char *name : {"/plain.bin", "/cd/file.bin", "/slow/file.bin"})
            ASSERT_TRUE(writeFile(root->path() + QLatin1String(name), body));
        server = std::make_unique<testsupport::Nginx>();
        ASSERT_TRUE(
            server->start(root->path(),
                          QStringLiteral("location /cd/ { add_header Content-Disposition "
                                         "'attachment; filename=\"Episode 1.mp3\"'; }\n"
                                         // A fresh request stalls after 48 KiB, so a stop always comes
                                         // first; a continuation runs at full speed.
                                         "location /slow/ { limit_rate_after 48k; set $limit_rate 1k;\n"
                                         "  if ($http_range) { set $limit_rate 0; } }\n"
                                         "location = /redir { return 302 /cd/file.bin; }\n"
                                         "location = /hop { return 302 /plain.bin; }\n")))
            << server->process().output().toStdString();
    }
    // The server goes before the folder it serves from.
    static void TearDownTestSuite()
    {
        server.reset();
        root.reset();
    }
    QString target(const QString &name) const { return m_out.path() + QLatin1Char('/') + name; }

    static std::unique_ptr<QTemporaryDir> root;
    static std::unique_ptr<testsupport::Nginx> server;
    static QByteArray body;
    QTemporaryDir m_out;
};
std::unique_ptr<QTemporaryDir> RADownloaderTest::root;
std::unique_ptr<testsupport::Nginx> RADownloaderTest::server;
QByteArray RADownloaderTest::body;

// The starting length of 17 is wrong on purpose: the first report must already go by the 307200
// bytes the server states. Both cases write to the same partial file, so the second also shows
// that a fresh transfer replaces what is there instead of adding to it.
TEST_F(RADownloaderTest, FreshTransferWritesTheBodyAsServedWithTheSuggestedName)
{
    struct Case {
        const char *path;
        const char *name;
    };
    for (const Case c : {Case{"/plain.bin", ""}, Case{"/cd/file.bin", "Episode 1.mp3"}}) {
        SCOPED_TRACE(c.path);
        Recorder recorder;
        std::unique_ptr<RADownloader> downloader(RADownloader::initWithURL(
            QUrl(server->url(QLatin1String(c.path))), target(QStringLiteral("f.partial")), &recorder, 17));
        ASSERT_TRUE(downloader);
        ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
        // The length the server states replaces the one the item guessed, before the first report.
        ASSERT_FALSE(recorder.expected.isEmpty());
        EXPECT_EQ(recorder.expected.first(), body.size());
        EXPECT_EQ(recorder.finished, 1);
        EXPECT_EQ(recorder.failed, 0);
        EXPECT_EQ(readFile(target(QStringLiteral("f.partial"))), body);
        // The first case expects an empty name: without a Content-Disposition or a redirect, the
        // downloader suggests none.
        EXPECT_EQ(downloader->fileName(), QString::fromUtf8(c.name));
        // The stated length is passed on exactly once.
        EXPECT_EQ(recorder.lengths, QList<qint64>{body.size()});
        EXPECT_EQ(downloader->bytesReceived(), body.size());
        ASSERT_FALSE(recorder.progress.isEmpty());
        EXPECT_FLOAT_EQ(recorder.progress.last(), 100.0f);
    }
    // nginx writes a request's log line once it has finished it, which may be after we have the last byte.
    ASSERT_TRUE(waitUntil([&] { return server->accessLog().size() >= 2; }, 20000));
    // The log is shared by the suite. Entries 0 and 1 belong to this test because it is declared
    // first, and they are in order because the transfers ran one after the other.
    const QList<QByteArray> log = server->accessLog();
    // "identity" asks for the body without compression, so byte counts match the file. The fifth
    // and sixth fields are dashes here; in the test of a continued transfer they hold the range
    // and the validator.
    EXPECT_EQ(log.at(0), "200|/plain.bin|rivo (https://rivo.example.org/, MacOSX)|identity|-|-|-");
    // Fresh transfers ask for no range.
    EXPECT_TRUE(
        log.at(1).startsWith("200|/cd/file.bin|rivo (https://rivo.example.org/, MacOSX)|identity|-|-|"));
}

TEST_F(RADownloaderTest, UnderARateLimitTransfersStillEndByteIdentical)
{
    // How fast they go is the benchmark's (bench/agent-rate-limit.sh); here: nothing lost, nothing
    // doubled, whether the limit stays, or is lifted while the bytes wait.
    const auto restore = qScopeGuard([] { RADownloader::setRateLimit(0); });
    // The limit is static and counts for all downloaders in the process. The guard above sets it
    // back to 0, no limit, even when an ASSERT leaves the test early.
    RADownloader::setRateLimit(512 * 1024);
    Recorder first;
    Recorder second;
    // Two transfers run side by side under the one limit, each into its own file, so mixed-up
    // bytes would show in the comparisons below.
    std::unique_ptr<RADownloader> a(RADownloader::initWithURL(QUrl(server->url(QStringLiteral("/plain.bin"))),
                                                              target(QStringLiteral("a.partial")), &first, 0));
    std::unique_ptr<RADownloader> b(RADownloader::initWithURL(QUrl(server->url(QStringLiteral("/plain.bin"))),
                                                              target(QStringLiteral("b.partial")), &second, 0));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(waitUntil([&] { return first.done() && second.done(); }, 20000));
    EXPECT_EQ(first.finished + second.finished, 2);
    EXPECT_EQ(readFile(target(QStringLiteral("a.partial"))), body);
    EXPECT_EQ(readFile(target(QStringLiteral("b.partial"))), body);

    RADownloader::setRateLimit(16 * 1024);
    Recorder third;
    std::unique_ptr<RADownloader> c(RADownloader::initWithURL(QUrl(server->url(QStringLiteral("/plain.bin"))),
                                                              target(QStringLiteral("c.partial")), &third, 0));
    ASSERT_TRUE(c);
    // The first progress report marks the transfer as under way; the limit is lifted after it, not
    // before the start.
    ASSERT_TRUE(waitUntil([&] { return !third.progress.isEmpty(); }, 20000));
    RADownloader::setRateLimit(0);
    ASSERT_TRUE(waitUntil([&] { return third.done(); }, 20000));
    EXPECT_EQ(third.finished, 1);
    EXPECT_EQ(readFile(target(QStringLiteral("c.partial"))), body);
}

// Stops a transfer that nginx has throttled, checks that the resume data agrees with the file, and
// continues from that data with a second downloader.
TEST_F(RADownloaderTest, StoppedTransferContinuesWithARangeAndEndsByteIdentical)
{
    const QString partial = target(QStringLiteral("slow.partial"));
    Recorder first;
    std::unique_ptr<RADownloader> downloader(
        RADownloader::initWithURL(QUrl(server->url(QStringLiteral("/slow/file.bin"))), partial, &first, 0));
    ASSERT_TRUE(downloader);
    // 40 KiB lies below the 48 KiB where the throttling starts, so it is reached at full speed.
    // The second condition ends the wait early if the transfer is over, and the next line reports
    // that.
    ASSERT_TRUE(waitUntil([&] { return downloader->bytesReceived() >= 40 * 1024 || first.done(); }, 20000));
    ASSERT_FALSE(first.done());
    const QByteArray resumeData = downloader->cancelDownload();
    // The first downloader is gone before the second one opens the same partial file.
    downloader.reset();
    const QJsonObject data = QJsonDocument::fromJson(resumeData).object();
    // JSON numbers are read as doubles, which hold whole numbers of this size exactly.
    const qint64 written = static_cast<qint64>(data.value(QLatin1String("bytesWritten")).toDouble());
    EXPECT_EQ(data.value(QLatin1String("URL")).toString(), server->url(QStringLiteral("/slow/file.bin")));
    EXPECT_EQ(data.value(QLatin1String("path")).toString(), partial);
    EXPECT_TRUE(data.value(QLatin1String("ETag")).toString().startsWith(QLatin1Char('"')));
    EXPECT_FALSE(data.value(QLatin1String("Last-Modified")).toString().isEmpty());
    ASSERT_GT(written, 0);
    ASSERT_LT(written, body.size());
    // The recorded count must be what reached the file, not merely what came in from the network;
    // a larger count would leave a gap after the continuation.
    EXPECT_EQ(QFileInfo(partial).size(), written);
    EXPECT_EQ(readFile(partial), body.left(written));

    Recorder second;
    downloader.reset(RADownloader::initWithData(resumeData, partial, &second, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return second.done(); }, 20000));
    EXPECT_EQ(second.finished, 1);
    EXPECT_EQ(readFile(partial), body);
    EXPECT_EQ(downloader->byteOffset(), written);
    // A 206 answer's Content-Length covers just the remaining part, yet the delegate must be told
    // the length of the whole file.
    EXPECT_EQ(second.lengths.value(0), body.size());
    ASSERT_FALSE(second.progress.isEmpty());
    // Progress starts from the bytes already on disk, not from zero. With 49152 of 307200 bytes
    // written, the first report is 16 percent.
    EXPECT_FLOAT_EQ(second.progress.first(),
                    static_cast<float>(written) / static_cast<float>(body.size()) * 100.0f);

    // The log line that proves a real continuation: status 206, a range from the stop to the end,
    // and the ETag as validator. nginx writes a quotation mark in its log as \x22, so the ETag's
    // quotes are replaced before comparing.
    const QByteArray continued =
        "206|/slow/file.bin|rivo (https://rivo.example.org/, MacOSX)|identity|bytes=" +
        QByteArray::number(written) + "-|" +
        data.value(QLatin1String("ETag")).toString().toUtf8().replace("\"", "\\x22") + "|-";
    EXPECT_TRUE(waitUntil([&] { return server->accessLog().contains(continued); }, 20000))
        << server->accessLog().join('\n').toStdString();
}

// Claims 1000 bytes under an ETag that the server does not have. The server then ignores the range
// and answers 200 with the whole body, so the downloader has to go back to offset 0 and write over
// the old bytes.
TEST_F(RADownloaderTest, ChangedValidatorMakesTheServerSendTheWholeBodyAgain)
{
    const QString partial = target(QStringLiteral("stale.partial"));
    // The filler differs from the random body, so old bytes left in the file would fail the
    // comparison at the end.
    ASSERT_TRUE(writeFile(partial, QByteArray(1000, 'o')));
    const QJsonObject data{{QStringLiteral("URL"), server->url(QStringLiteral("/plain.bin"))},
                           {QStringLiteral("path"), partial},
                           {QStringLiteral("bytesWritten"), 1000},
                           {QStringLiteral("ETag"), QStringLiteral("\"stale\"")}};
    Recorder recorder;
    std::unique_ptr<RADownloader> downloader(
        RADownloader::initWithData(QJsonDocument(data).toJson(), partial, &recorder, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
    EXPECT_EQ(recorder.finished, 1);
    EXPECT_EQ(downloader->byteOffset(), 0);
    EXPECT_EQ(readFile(partial), body);
}

// Covers empty input, broken JSON, and well-formed JSON whose address is a local file. In each
// case no downloader is made and the reason comes back through the error argument.
TEST_F(RADownloaderTest, ResumeDataThatDescribesNoTransferIsRefused)
{
    const QString partial = target(QStringLiteral("x.partial"));
    ASSERT_TRUE(writeFile(partial, "abc"));
    Recorder recorder;
    for (const QByteArray &data : {QByteArray(), QByteArray("{"),
                                   QByteArray("{\"URL\":\"file:///etc/passwd\","
                                              "\"bytesWritten\":1}")}) {
        QString error;
        std::unique_ptr<RADownloader> downloader(
            RADownloader::initWithData(data, partial, &recorder, 0, nullptr, &error));
        EXPECT_FALSE(downloader);
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_FALSE(
        RADownloader::initWithURL(QUrl(QStringLiteral("file:///etc/passwd")), partial, &recorder, 0));
}

// Pairs of header value and expected name. A path is reduced to its last part and leading dots go,
// so "../../.bashrc" becomes "bashrc" and can neither leave the folder nor be hidden; a name of
// dots alone leaves nothing. In the extended form the charset counts: E9 in ISO 8859-1 becomes the
// UTF-8 bytes C3 A9, while the koi8-r value is passed over for the plain one. A parameter that
// merely ends in "filename" does not match.
TEST(RADownloaderNames, ContentDispositionGivesAPlainNameOrNone)
{
    const QPair<const char *, const char *> cases[] = {
        {"attachment; filename=\"show.mp3\"", "show.mp3"},
        {"attachment; filename=show.mp3", "show.mp3"},
        {"attachment; filename=\"a b.mp3\"; size=3", "a b.mp3"},
        {"attachment; filename=\"../../.bashrc\"", "bashrc"},
        {"attachment; filename=\"...\"", ""},
        {"attachment; filename*=UTF-8''%C3%A9pisode%201.mp3", "\xC3\xA9pisode 1.mp3"},
        // The extended form wins wherever it stands; the plain one is the old clients' fallback.
        {"attachment; filename=\"fallback.mp3\"; filename*=utf-8''real.mp3", "real.mp3"},
        {"attachment; filename*=iso-8859-1'en'caf%E9.txt", "caf\xC3\xA9.txt"},
        {"attachment; filename*=koi8-r''x.txt; filename=plain.txt", "plain.txt"},
        {"attachment; xfilename=no.txt", ""},
        {"attachment; filename=\"/etc/passwd\"", "passwd"},
        {"attachment; filename=\"..\"", ""},
        {"attachment; filename=\".\"", ""},
        {"attachment; filename=\"\"", ""},
        {"attachment; filename=\"dir/\"", "dir"},
        {"inline", ""},
    };
    for (const auto &[value, name] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(RADownloader::fileNameFromContentDisposition(value), QString::fromUtf8(name));
    }
}

// Takes the status line and headers without a final line break, since it adds that itself. The
// close header lets the client take the end of the connection as the end of a body with no stated
// length.
QByteArray answer(const QByteArray &head, const QByteArray &bytes)
{
    return head + "\r\nConnection: close\r\n\r\n" + bytes;
}

// Each case has to end in one failure report with an error text. The table also fixes how many
// requests the server may see, so an unwanted retry fails the test.
TEST(RADownloaderFaults, FaultsEndInOneFailureAndKeepThePartialFile)
{
    const QByteArray bytes = randomBytes(100000);
    struct Case {
        const char *label;
        testsupport::FaultServer::Responder respond;
        // Handed to setCutAfter; -1 is used where the answer goes out whole.
        qint64 cutAfter;
        int requests;
        // Expected size of the partial file, or -1 where the size is not fixed and the content is
        // compared instead.
        qint64 kept;
    };
    const Case cases[] = {
        {"connection cut mid-body",
         [&](const QByteArray &, int) {
             // Announces 100000 bytes, but the connection is cut after 3000, so the body falls
             // short. How much of it reaches the client may vary, hence -1 for the kept size.
             return answer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nETag: \"e\"", bytes);
         },
         3000, 1, -1},
        {"second challenge",
         [](const QByteArray &, int) {
             // Refuses every request. The downloader may answer the first challenge but has to
             // give up at the second, which makes two requests and no endless loop.
             return answer(
                 "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"feed\"\r\nContent-Length: 4",
                 "deny");
         },
         -1, 2, 0},
        {"not found",
         [](const QByteArray &, int) {
             // The four bytes of this error page are not part of the file, so the partial file
             // must stay empty; the same goes for the text of the 401.
             return answer("HTTP/1.1 404 Not Found\r\nContent-Length: 4", "gone");
         },
         -1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::FaultServer server(c.respond);
        server.setCutAfter(c.cutAfter);
        ASSERT_TRUE(server.listen());
        QTemporaryDir out;
        const QString partial = out.path() + QStringLiteral("/f.partial");
        Recorder recorder;
        // Set in all cases, though only the one with a challenge makes use of them.
        recorder.user = QStringLiteral("bob");
        recorder.pass = QStringLiteral("wrong");
        std::unique_ptr<RADownloader> downloader(
            RADownloader::initWithURL(QUrl(server.url(QStringLiteral("/f.bin"))), partial, &recorder, 0));
        ASSERT_TRUE(downloader);
        ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
        // Whatever the finished transfer still had queued is delivered now: a second report would show.
        testsupport::drainPostedEvents();
        EXPECT_EQ(recorder.failed, 1);
        EXPECT_EQ(recorder.finished, 0);
        EXPECT_FALSE(downloader->errorText().isEmpty());
        EXPECT_EQ(server.requests().size(), c.requests);
        if (c.kept >= 0) {
            EXPECT_EQ(QFileInfo(partial).size(), c.kept);
        } else {
            EXPECT_TRUE(QFileInfo(partial).isFile());
            // However much was kept, it has to be an unaltered beginning of the body, or a later
            // continuation would build on wrong bytes.
            EXPECT_EQ(readFile(partial), bytes.left(QFileInfo(partial).size()));
        }
        // The first request goes out without credentials; they are sent once the server has asked
        // for them.
        if (c.requests == 2) {
            EXPECT_FALSE(server.requests().at(0).contains("Authorization:"));
            EXPECT_TRUE(server.requests().at(1).contains("Authorization: Basic " +
                                                         QByteArray("bob:wrong").toBase64()));
        }
    }
}

// With no Content-Length the closing of the connection ends the body. The delegate is told no
// length, and progress counts against 1024000000 bytes, so 5000 bytes end at about 0.0005 percent
// and not at 100.
TEST(RADownloaderFaults, BodyWithoutAStatedLengthCountsAgainstTheDefaultLength)
{
    const QByteArray bytes = randomBytes(5000);
    testsupport::FaultServer server(
        [&](const QByteArray &, int) { return answer("HTTP/1.1 200 OK", bytes); });
    ASSERT_TRUE(server.listen());
    QTemporaryDir out;
    const QString partial = out.path() + QStringLiteral("/f.partial");
    Recorder recorder;
    std::unique_ptr<RADownloader> downloader(
        RADownloader::initWithURL(QUrl(server.url(QStringLiteral("/f.bin"))), partial, &recorder, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
    EXPECT_EQ(recorder.finished, 1);
    EXPECT_TRUE(recorder.lengths.isEmpty());
    ASSERT_FALSE(recorder.expected.isEmpty());
    EXPECT_EQ(recorder.expected.first(), 1024000000);
    EXPECT_FLOAT_EQ(recorder.progress.last(), 5000.0f / 1024000000.0f * 100.0f);
    EXPECT_EQ(readFile(partial), bytes);
}

// Five bytes are on disk and the request asks for the rest, but the server sends the range from 0.
// Appending that would give "012340123456789", so the transfer has to fail and leave the file as
// it was.
TEST(RADownloaderFaults, ARangeOtherThanTheOneAskedForFails)
{
    testsupport::FaultServer server([](const QByteArray &, int) {
        return answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10",
                      "0123456789");
    });
    ASSERT_TRUE(server.listen());
    QTemporaryDir out;
    const QString partial = out.path() + QStringLiteral("/f.partial");
    ASSERT_TRUE(writeFile(partial, "01234"));
    const QJsonObject data{{QStringLiteral("URL"), server.url(QStringLiteral("/f"))},
                           {QStringLiteral("path"), partial},
                           {QStringLiteral("bytesWritten"), 5},
                           {QStringLiteral("ETag"), QStringLiteral("\"e\"")}};
    Recorder recorder;
    std::unique_ptr<RADownloader> downloader(
        RADownloader::initWithData(QJsonDocument(data).toJson(), partial, &recorder, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
    EXPECT_EQ(recorder.failed, 1);
    EXPECT_EQ(readFile(partial), "01234");
    // One request means that the downloader did not quietly try again after the wrong range.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().at(0).contains("Range: bytes=5-"));
    EXPECT_TRUE(server.requests().at(0).contains("If-Range: \"e\""));
}

} // namespace

namespace {

// The server accepts one exact pair of name and password and challenges everything else.
TEST(RADownloaderFaults, FirstChallengeIsAnsweredWithEachItemsOwnCredentials)
{
    const QByteArray expected = "Authorization: Basic " + QByteArray("bob:s3cret").toBase64();
    testsupport::FaultServer server([&](const QByteArray &request, int) {
        if (request.contains(expected))
            return answer("HTTP/1.1 200 OK\r\nContent-Length: 2", "ok");
        return answer(
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"feed\"\r\nContent-Length: 0", "");
    });
    ASSERT_TRUE(server.listen());
    QTemporaryDir out;
    struct Case {
        const char *user;
        const char *password;
        int finished;
    };
    // The second item must not ride on the first one's accepted credentials.
    for (const Case c : {Case{"bob", "s3cret", 1}, Case{"alice", "", 0}}) {
        SCOPED_TRACE(c.user);
        // The server's list of requests grows over both cases, so each case counts from here: one
        // request that is challenged and one with credentials, two in all, for the refused item as
        // well.
        const qsizetype before = server.requests().size();
        Recorder recorder;
        recorder.user = QString::fromLatin1(c.user);
        recorder.pass = QString::fromLatin1(c.password);
        // Both items use the same server, path and realm. Credentials remembered by the network
        // layer from the first would fit the second, which is what this test has to rule out.
        std::unique_ptr<RADownloader> downloader(
            RADownloader::initWithURL(QUrl(server.url(QStringLiteral("/p.bin"))),
                                      out.path() + QStringLiteral("/p.partial"), &recorder, 0));
        ASSERT_TRUE(downloader);
        ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
        EXPECT_EQ(recorder.finished, c.finished) << downloader->errorText().toStdString();
        EXPECT_EQ(server.requests().size() - before, 2);
    }
}

} // namespace

namespace {

TEST(RADownloaderFaults, ErrorTextsNeverQuoteThePasswordOfTheAddress)
{
    // A server (or a proxy on the way) that quotes the address it was asked for in its answer, as the
    // network layer's own texts do.
    QUrl url;
    // Captures the address by reference, because it can be built only once the server is
    // listening. It is filled in before the first request arrives.
    testsupport::FaultServer server([&](const QByteArray &, int) {
        // Quotes the address both decoded and percent-encoded. The password contains a space, so
        // the two spellings differ and a search for just one of them would leave the other in the
        // text.
        return answer("HTTP/1.1 404 No " + url.toString().toUtf8() + " here (" +
                          url.toString(QUrl::FullyEncoded).toUtf8() + ")\r\nContent-Length: 0",
                      "");
    });
    ASSERT_TRUE(server.listen());
    QTemporaryDir out;
    Recorder recorder;
    url = QUrl(server.url(QStringLiteral("/f.bin")));
    url.setUserName(QStringLiteral("bob"));
    url.setPassword(QStringLiteral("hunter 2"));
    std::unique_ptr<RADownloader> downloader(
        RADownloader::initWithURL(url, out.path() + QStringLiteral("/f.partial"), &recorder, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
    EXPECT_EQ(recorder.failed, 1);
    const QString text = downloader->errorText();
    // The address is still there to say what failed; only its password has gone.
    EXPECT_TRUE(text.contains(server.url(QStringLiteral("/f.bin")).mid(7))) << text.toStdString();
    // The first word of the password is the same in both spellings, so this one search covers
    // both.
    EXPECT_FALSE(text.contains(QStringLiteral("hunter"))) << text.toStdString();
}

} // namespace

namespace {

// Each validator line passed in has to end with its own line break; an empty argument is fine, as
// the blank line after the headers is added here. Unlike answer(), this sends no close header.
QByteArray stalledAnswer(const QByteArray &validators)
{
    // 3000 of the 100000 bytes announced, and then nothing: the connection stays open.
    return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n" + validators + "\r\n" + QByteArray(3000, 'x');
}

// An If-Range header needs a strong validator. A weak ETag alone therefore gives no resume data,
// while one with a date falls back to the date, and a strong ETag is used as it stands.
TEST(RADownloaderFaults, OnlyAStrongValidatorLetsAStoppedTransferContinue)
{
    const QByteArray lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
    struct Case {
        const char *label;
        QByteArray validators;
        QByteArray ifRange; // empty: no resume data at all
    };
    const Case cases[] = {
        {"weak ETag alone", "ETag: W/\"w\"\r\n", ""},
        {"weak ETag and a date", "ETag: W/\"w\"\r\nLast-Modified: " + lastModified + "\r\n", lastModified},
        {"strong ETag", "ETag: \"s\"\r\n", "\"s\""},
        {"no validator", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A plain request gets 3000 bytes of x and then silence; one with a range gets the other
        // 97000 as y. The two letters make the joint visible in the finished file.
        testsupport::FaultServer server([&](const QByteArray &request, int) {
            if (request.contains("Range:"))
                return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3000-99999/100000\r\n"
                       "Content-Length: 97000\r\n\r\n" +
                       QByteArray(97000, 'y');
            return stalledAnswer(c.validators);
        });
        ASSERT_TRUE(server.listen());
        QTemporaryDir out;
        const QString partial = out.path() + QStringLiteral("/f.partial");
        Recorder first;
        std::unique_ptr<RADownloader> downloader(
            RADownloader::initWithURL(QUrl(server.url(QStringLiteral("/f.bin"))), partial, &first, 0));
        ASSERT_TRUE(downloader);
        // An exact comparison works here, since the server sends 3000 bytes and no more.
        ASSERT_TRUE(waitUntil([&] { return downloader->bytesReceived() == 3000; }, 20000));
        // The data offered while running and the data from a stop must agree on whether continuing
        // is possible.
        EXPECT_EQ(downloader->runningResumeData().isEmpty(), c.ifRange.isEmpty());
        const QByteArray resumeData = downloader->cancelDownload();
        ASSERT_EQ(resumeData.isEmpty(), c.ifRange.isEmpty()) << resumeData.toStdString();
        // Without resume data there is nothing to continue, so the case ends here.
        if (c.ifRange.isEmpty())
            continue;
        Recorder second;
        downloader.reset(RADownloader::initWithData(resumeData, partial, &second, 0));
        ASSERT_TRUE(downloader);
        ASSERT_TRUE(waitUntil([&] { return second.done(); }, 20000));
        EXPECT_EQ(second.finished, 1);
        ASSERT_EQ(server.requests().size(), 2);
        EXPECT_TRUE(server.requests().at(1).contains("Range: bytes=3000-"));
        // The line break pins the end of the header, so a value with anything after it would not
        // match.
        EXPECT_TRUE(server.requests().at(1).contains("If-Range: " + c.ifRange + "\r\n"))
            << server.requests().at(1).toStdString();
        EXPECT_EQ(readFile(partial), QByteArray(3000, 'x') + QByteArray(97000, 'y'));
    }
}

// Lowers the limit from 30000 ms to 300 ms to keep the test short. The setting is static and
// counts for the whole process, so the usual value is noted for the last line to put back.
TEST(RADownloaderFaults, ATransferSilentForTheIdleLimitFails)
{
    const int usual = RADownloader::idleLimitMs();
    EXPECT_EQ(usual, 30000);
    RADownloader::setIdleLimitMs(300);
    struct Case {
        const char *label;
        bool answers; // false: not even a status line
    };
    for (const Case c : {Case{"silent from the start", false}, Case{"silent mid-body", true}}) {
        SCOPED_TRACE(c.label);
        testsupport::SilentServer silent;
        testsupport::FaultServer stalling([](const QByteArray &, int) { return stalledAnswer("ETag: \"s\"\r\n"); });
        ASSERT_TRUE(silent.start());
        ASSERT_TRUE(stalling.listen());
        QTemporaryDir out;
        const QString partial = out.path() + QStringLiteral("/f.partial");
        Recorder recorder;
        std::unique_ptr<RADownloader> downloader(RADownloader::initWithURL(
            QUrl(c.answers ? stalling.url(QStringLiteral("/f.bin")) : silent.url(QStringLiteral("f.bin"))),
            partial, &recorder, 0));
        ASSERT_TRUE(downloader);
        ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
        EXPECT_EQ(recorder.failed, 1);
        EXPECT_FALSE(downloader->errorText().isEmpty());
        // A server that sent nothing leaves an empty file; one that stalled leaves the 3000 bytes
        // it had sent.
        EXPECT_EQ(QFileInfo(partial).size(), c.answers ? 3000 : 0);
    }
    RADownloader::setIdleLimitMs(usual);
}

// The file on disk is longer than the resume data says. The recorded count decides, so the surplus
// has to be cut off before the transfer goes on.
TEST_F(RADownloaderTest, BytesPastWhatTheResumeDataVouchesForAreDropped)
{
    const QString partial = target(QStringLiteral("torn.partial"));
    Recorder first;
    std::unique_ptr<RADownloader> downloader(
        RADownloader::initWithURL(QUrl(server->url(QStringLiteral("/slow/file.bin"))), partial, &first, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return downloader->bytesReceived() >= 40 * 1024; }, 20000));
    const QByteArray resumeData = downloader->cancelDownload();
    downloader.reset();
    const qint64 written = QFileInfo(partial).size();
    ASSERT_GT(written, 0);
    // A write torn by a crash after the stop was recorded: bytes that the resume data does not cover,
    // reaching past the end of the whole file so that overwriting them is not enough.
    QFile file(partial);
    ASSERT_TRUE(file.open(QIODevice::Append));
    // Brings the file to 312200 bytes against a body of 307200. The continuation would overwrite
    // the filler up to the end of the body, but the last 5000 bytes would remain if the file were
    // not shortened.
    file.write(QByteArray(body.size() - written + 5000, '#'));
    file.close();

    Recorder second;
    downloader.reset(RADownloader::initWithData(resumeData, partial, &second, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return second.done(); }, 20000));
    EXPECT_EQ(second.finished, 1);
    // Equal to the recorded stop, so the transfer did continue and the right content does not come
    // from a fresh start.
    EXPECT_EQ(downloader->byteOffset(), written);
    EXPECT_EQ(readFile(partial), body);
}

// Continues from resume data taken while the transfer was running. It holds no byte count, so the
// size of the partial file gives the starting point, with the server's stated length as the upper
// bound.
TEST_F(RADownloaderTest, AfterACrashARunningTransferContinuesFromAsFarAsItsFileGot)
{
    const QString partial = target(QStringLiteral("crash.partial"));
    Recorder first;
    std::unique_ptr<RADownloader> downloader(
        RADownloader::initWithURL(QUrl(server->url(QStringLiteral("/slow/file.bin"))), partial, &first, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return downloader->bytesReceived() >= 40 * 1024; }, 20000));
    // What the queue holds from the moment the response arrived; no stop ever records more.
    const QByteArray running = downloader->runningResumeData();
    // Destroying the downloader without cancelDownload() plays the crash: no stop is recorded, and
    // the data taken just before is all there is.
    downloader.reset();
    const QJsonObject data = QJsonDocument::fromJson(running).object();
    EXPECT_FALSE(data.contains(QLatin1String("bytesWritten")));
    EXPECT_EQ(data.value(QLatin1String("expectedLength")).toDouble(), static_cast<double>(body.size()));
    EXPECT_TRUE(data.value(QLatin1String("ETag")).toString().startsWith(QLatin1Char('"')));

    struct Case {
        const char *label;
        qint64 onDisk; // what the file holds when the agent comes back
        qint64 continuesAt;
    };
    const qint64 got = QFileInfo(partial).size();
    // Ensures that the second case, with 20000 bytes, really is shorter than what had arrived.
    ASSERT_GT(got, 20000);
    const Case cases[] = {
        {"as the crash left it", got, got},
        {"shorter (fewer bytes reached the disk)", 20000, 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Written anew for each case, because the previous continuation has left the complete file
        // behind.
        ASSERT_TRUE(writeFile(partial, body.left(c.onDisk)));
        Recorder second;
        downloader.reset(RADownloader::initWithData(running, partial, &second, 0));
        ASSERT_TRUE(downloader);
        ASSERT_TRUE(waitUntil([&] { return second.done(); }, 20000));
        EXPECT_EQ(second.finished, 1);
        EXPECT_EQ(downloader->byteOffset(), c.continuesAt);
        EXPECT_EQ(readFile(partial), body);
    }
    // Longer than the server said the file is: only the stated length counts.
    ASSERT_TRUE(writeFile(partial, body + QByteArray(100, '#')));
    Recorder third;
    downloader.reset(RADownloader::initWithData(running, partial, &third, 0));
    ASSERT_TRUE(downloader);
    // Checked right after the call, with no event loop run in between, so the 100 surplus bytes
    // are cut off while the downloader is being created.
    EXPECT_EQ(QFileInfo(partial).size(), body.size());

    // Without a validator the bytes on disk are not trusted.
    QJsonObject unvalidated = data;
    unvalidated.remove(QLatin1String("ETag"));
    unvalidated.remove(QLatin1String("Last-Modified"));
    QString error;
    EXPECT_FALSE(RADownloader::initWithData(QJsonDocument(unvalidated).toJson(), partial, &third, 0, nullptr,
                                            &error));
    EXPECT_FALSE(error.isEmpty());
}

// Compares three routes. "/hop" has no header at its end, so the name comes from the final
// address, "plain.bin", and not from "hop"; "/redir" ends at a file whose header gives the name;
// the direct address gives no suggestion at all.
TEST_F(RADownloaderTest, AfterARedirectTheFileIsNamedAfterTheFinalAddress)
{
    struct Case {
        const char *path;
        const char *name;
    };
    // The Content-Disposition at the end of the road still wins.
    for (const Case c : {Case{"/hop", "plain.bin"}, Case{"/redir", "Episode 1.mp3"}, Case{"/plain.bin", ""}}) {
        SCOPED_TRACE(c.path);
        Recorder recorder;
        std::unique_ptr<RADownloader> downloader(RADownloader::initWithURL(
            QUrl(server->url(QLatin1String(c.path))), target(QStringLiteral("r.partial")), &recorder, 0));
        ASSERT_TRUE(downloader);
        ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
        EXPECT_EQ(recorder.finished, 1);
        EXPECT_EQ(downloader->fileName(), QString::fromUtf8(c.name));
    }
}

// The limit is 255 bytes in UTF-8, not characters, and the extension has to survive the cut. With
// ".ogg" taking 4 bytes, 251 remain for the stem, which hold 125 two-byte letters, 254 bytes in
// all. That is why a small range is accepted rather than exactly 255.
TEST(RADownloaderNames, NamesTooLongForTheFileSystemAreShortenedKeepingTheExtension)
{
    const QString longStem = QString(300, QLatin1Char('a'));
    const QString wide = QString(200, QChar(0x00E9)); // two bytes each in UTF-8
    struct Case {
        QString suggested;
        QString expectedEnd;
    };
    const Case cases[] = {
        {longStem + QStringLiteral(".mp3"), QStringLiteral("aaa.mp3")},
        {wide + QStringLiteral(".ogg"), QString(QChar(0x00E9)) + QStringLiteral(".ogg")},
        {longStem, QStringLiteral("aaa")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.suggested.left(10).toStdString());
        const QString name = RADownloader::plainFileName(c.suggested);
        EXPECT_LE(name.toUtf8().size(), 255);
        EXPECT_GE(name.toUtf8().size(), 250);
        EXPECT_TRUE(name.endsWith(c.expectedEnd)) << name.toStdString();
        // Without its last four characters the result must still be a beginning of the suggested
        // name. So the cut takes the end of the stem, and a letter split in the middle of its
        // bytes would show up here.
        EXPECT_TRUE(c.suggested.startsWith(name.left(name.size() - 4)));
    }
    // A name within the limit comes back unchanged.
    EXPECT_EQ(RADownloader::plainFileName(QStringLiteral("short.mp3")), QStringLiteral("short.mp3"));
}

} // namespace
