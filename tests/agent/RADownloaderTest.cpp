// The downloader against a real nginx on loopback (headers, names, stop and continue) and a fault
// server for what nginx will not do on demand (a cut connection, a second challenge, no length).
#include "RADownloader.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

struct Recorder : RADownloaderDelegate {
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
    bool done() const { return finished + failed > 0; }

    QList<float> progress;
    QList<qint64> expected;
    QList<qint64> lengths;
    int finished = 0;
    int failed = 0;
    QString user;
    QString pass;
};

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char &byte : bytes)
        byte = static_cast<char>(generator.bounded(256));
    return bytes;
}

class RADownloaderTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(root->isValid());
        ASSERT_TRUE(QDir().mkpath(root->path() + QStringLiteral("/cd")));
        ASSERT_TRUE(QDir().mkpath(root->path() + QStringLiteral("/slow")));
        body = randomBytes(300 * 1024);
        for (const char *name : {"/plain.bin", "/cd/file.bin", "/slow/file.bin"})
            ASSERT_TRUE(writeFile(root->path() + QLatin1String(name), body));
        server = std::make_unique<testsupport::Nginx>();
        ASSERT_TRUE(
            server->start(root->path(), QStringLiteral("location /cd/ { add_header Content-Disposition "
                                                       "'attachment; filename=\"Episode 1.mp3\"'; }\n"
                                                       "location /slow/ { limit_rate 100k; }\n")))
            << server->process().output().toStdString();
    }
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
        EXPECT_EQ(downloader->expectedLength(), 17);
        ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
        EXPECT_EQ(recorder.finished, 1);
        EXPECT_EQ(recorder.failed, 0);
        EXPECT_EQ(readFile(target(QStringLiteral("f.partial"))), body);
        EXPECT_EQ(downloader->fileName(), QString::fromUtf8(c.name));
        EXPECT_EQ(recorder.lengths, QList<qint64>{body.size()});
        EXPECT_EQ(downloader->bytesReceived(), body.size());
        ASSERT_FALSE(recorder.progress.isEmpty());
        EXPECT_FLOAT_EQ(recorder.progress.last(), 100.0f);
    }
    // nginx writes a request's log line once it has finished it, which may be after we have the last byte.
    ASSERT_TRUE(waitUntil([&] { return server->accessLog().size() >= 2; }, 20000));
    const QList<QByteArray> log = server->accessLog();
    EXPECT_EQ(log.at(0), "200|/plain.bin|rivo (https://rivo.example.org/, MacOSX)|identity|-|-|-");
    // Fresh transfers ask for no range.
    EXPECT_TRUE(
        log.at(1).startsWith("200|/cd/file.bin|rivo (https://rivo.example.org/, MacOSX)|identity|-|-|"));
}

TEST_F(RADownloaderTest, StoppedTransferContinuesWithARangeAndEndsByteIdentical)
{
    const QString partial = target(QStringLiteral("slow.partial"));
    Recorder first;
    std::unique_ptr<RADownloader> downloader(
        RADownloader::initWithURL(QUrl(server->url(QStringLiteral("/slow/file.bin"))), partial, &first, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return downloader->bytesReceived() >= 40 * 1024 || first.done(); }, 20000));
    ASSERT_FALSE(first.done());
    const QByteArray resumeData = downloader->cancelDownload();
    downloader.reset();
    const QJsonObject data = QJsonDocument::fromJson(resumeData).object();
    const qint64 written = static_cast<qint64>(data.value(QLatin1String("bytesWritten")).toDouble());
    EXPECT_EQ(data.value(QLatin1String("URL")).toString(), server->url(QStringLiteral("/slow/file.bin")));
    EXPECT_EQ(data.value(QLatin1String("path")).toString(), partial);
    EXPECT_TRUE(data.value(QLatin1String("ETag")).toString().startsWith(QLatin1Char('"')));
    EXPECT_FALSE(data.value(QLatin1String("Last-Modified")).toString().isEmpty());
    ASSERT_GT(written, 0);
    ASSERT_LT(written, body.size());
    EXPECT_EQ(QFileInfo(partial).size(), written);
    EXPECT_EQ(readFile(partial), body.left(written));

    Recorder second;
    downloader.reset(RADownloader::initWithData(resumeData, partial, &second, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return second.done(); }, 20000));
    EXPECT_EQ(second.finished, 1);
    EXPECT_EQ(readFile(partial), body);
    EXPECT_EQ(downloader->byteOffset(), written);
    EXPECT_EQ(second.lengths.value(0), body.size());
    ASSERT_FALSE(second.progress.isEmpty());
    EXPECT_FLOAT_EQ(second.progress.first(),
                    static_cast<float>(written) / static_cast<float>(body.size()) * 100.0f);

    const QByteArray continued =
        "206|/slow/file.bin|rivo (https://rivo.example.org/, MacOSX)|identity|bytes=" +
        QByteArray::number(written) + "-|" +
        data.value(QLatin1String("ETag")).toString().toUtf8().replace("\"", "\\x22") + "|-";
    EXPECT_TRUE(waitUntil([&] { return server->accessLog().contains(continued); }, 20000))
        << server->accessLog().join('\n').toStdString();
}

TEST_F(RADownloaderTest, ChangedValidatorMakesTheServerSendTheWholeBodyAgain)
{
    const QString partial = target(QStringLiteral("stale.partial"));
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

QByteArray answer(const QByteArray &head, const QByteArray &bytes)
{
    return head + "\r\nConnection: close\r\n\r\n" + bytes;
}

TEST(RADownloaderFaults, FaultsEndInOneFailureAndKeepThePartialFile)
{
    const QByteArray bytes = randomBytes(100000);
    struct Case {
        const char *label;
        testsupport::FaultServer::Responder respond;
        qint64 cutAfter;
        int requests;
        qint64 kept;
    };
    const Case cases[] = {
        {"connection cut mid-body",
         [&](const QByteArray &, int) {
             return answer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nETag: \"e\"", bytes);
         },
         3000, 1, -1},
        {"second challenge",
         [](const QByteArray &, int) {
             return answer(
                 "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"feed\"\r\nContent-Length: 4",
                 "deny");
         },
         -1, 2, 0},
        {"not found",
         [](const QByteArray &, int) {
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
        recorder.user = QStringLiteral("bob");
        recorder.pass = QStringLiteral("wrong");
        std::unique_ptr<RADownloader> downloader(
            RADownloader::initWithURL(QUrl(server.url(QStringLiteral("/f.bin"))), partial, &recorder, 0));
        ASSERT_TRUE(downloader);
        ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
        // A late second report would show here.
        waitUntil([] { return false; }, 100);
        EXPECT_EQ(recorder.failed, 1);
        EXPECT_EQ(recorder.finished, 0);
        EXPECT_FALSE(downloader->errorText().isEmpty());
        EXPECT_EQ(server.requests().size(), c.requests);
        if (c.kept >= 0) {
            EXPECT_EQ(QFileInfo(partial).size(), c.kept);
        } else {
            EXPECT_TRUE(QFileInfo(partial).isFile());
            EXPECT_EQ(readFile(partial), bytes.left(QFileInfo(partial).size()));
        }
        if (c.requests == 2) {
            EXPECT_FALSE(server.requests().at(0).contains("Authorization:"));
            EXPECT_TRUE(server.requests().at(1).contains("Authorization: Basic " +
                                                         QByteArray("bob:wrong").toBase64()));
        }
    }
}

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
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().at(0).contains("Range: bytes=5-"));
    EXPECT_TRUE(server.requests().at(0).contains("If-Range: \"e\""));
}

} // namespace

namespace {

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
        const qsizetype before = server.requests().size();
        Recorder recorder;
        recorder.user = QString::fromLatin1(c.user);
        recorder.pass = QString::fromLatin1(c.password);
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
    // Fewer bytes than announced, then the connection closes.
    testsupport::FaultServer server(
        [](const QByteArray &, int) { return answer("HTTP/1.1 200 OK\r\nContent-Length: 9000", "abc"); });
    ASSERT_TRUE(server.listen());
    QTemporaryDir out;
    Recorder recorder;
    QUrl url(server.url(QStringLiteral("/f.bin")));
    url.setUserName(QStringLiteral("bob"));
    url.setPassword(QStringLiteral("hunter2"));
    std::unique_ptr<RADownloader> downloader(
        RADownloader::initWithURL(url, out.path() + QStringLiteral("/f.partial"), &recorder, 0));
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(waitUntil([&] { return recorder.done(); }, 20000));
    EXPECT_EQ(recorder.failed, 1);
    EXPECT_FALSE(downloader->errorText().isEmpty());
    EXPECT_FALSE(downloader->errorText().contains(QStringLiteral("hunter2")))
        << downloader->errorText().toStdString();
}

} // namespace
