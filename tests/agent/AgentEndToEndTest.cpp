// rivoAgent as a user runs it: its own process on a private D-Bus session, fed by rivo-send, downloading
// from nginx on loopback, with passwords in a real gnome-keyring and sleep and wake from a logind
// stand-in on a private system bus.
#include "DistributedNotificationCenter.h"
#include "RAItem.h"
#include "TestSupport.h"

#include "common/KeyChain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// The waits below return as soon as their condition holds, so a generous limit costs time only
// when a test is about to fail.
constexpr int patience = 20000;

class AgentEndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        session = std::make_unique<testsupport::KeyringSession>();
        ASSERT_TRUE(session->start());
        systemBus = std::make_unique<testsupport::PrivateBus>();
        ASSERT_TRUE(systemBus->start(session->home().environment()));
        logind = std::make_unique<testsupport::LogindMock>();
        ASSERT_TRUE(logind->start(*systemBus, session->home().environment()));

        root = std::make_unique<QTemporaryDir>();
        // Left uninitialized because the loop below overwrites every byte. The size is 204800
        // bytes, well above the 48 KiB at which /slow/ starts to stall.
        body = QByteArray(200 * 1024, Qt::Uninitialized);
        // The fixed seed gives the same bytes on every run, so a failing comparison can be
        // repeated. Varied content also exposes a continuation that was joined at the wrong
        // offset, which a uniform filler would hide.
        QRandomGenerator generator(11);
        for (char &byte : body)
            byte = static_cast<char>(generator.bounded(256));
        // The first 80 KiB reversed: the same length as the paced files but different content, so
        // a mix-up between the two same.bin files cannot pass on size alone.
        otherBody = body.left(80 * 1024);
        std::reverse(otherBody.begin(), otherBody.end());
        // writeFile is given paths inside these folders further down, so they are made first.
        for (const char *folder :
             {"/cd", "/slow", "/private", "/paced/x", "/paced/y", "/long", "/star", "/dot"})
            ASSERT_TRUE(QDir().mkpath(root->path() + QLatin1String(folder)));
        for (const char *name : {"/cd/file.bin", "/slow/a.bin", "/slow/b.bin", "/slow/c.bin", "/private/a.bin",
                                 "/private/b.bin", "/plain.bin", "/plain2.bin", "/plain3.bin", "/long/file.bin",
                                 "/star/file.bin", "/dot/file.bin"})
            ASSERT_TRUE(writeFile(root->path() + QLatin1String(name), body));
        // At the 60 KiB per second set for /paced/, 80 KiB takes a little over a second. That is
        // long enough for several of these downloads to be in progress together and short enough
        // not to slow the suite much.
        for (const char *name : {"/paced/x/same.bin", "/paced/big.bin", "/paced/s1.bin", "/paced/s2.bin"})
            ASSERT_TRUE(writeFile(root->path() + QLatin1String(name), body.left(80 * 1024)));
        ASSERT_TRUE(writeFile(root->path() + QStringLiteral("/paced/y/same.bin"), otherBody));
        // The {PLAIN} prefix tells nginx that the password follows unhashed. The same password is
        // put into the keyring by the test of protected enclosures.
        ASSERT_TRUE(writeFile(root->path() + QStringLiteral("/htpasswd"), "bob:{PLAIN}s3cret\n"));
        nginx = std::make_unique<testsupport::Nginx>();
        // Both values go into one arg call, which fills %1 and %2 in a single pass. The %C3%A9 in
        // the /star/ header survives because a place marker needs a digit right after the percent
        // sign. In /slow/, the 152 KiB left after the first 48 KiB would take about 152 seconds at
        // 1 KiB per second.
        ASSERT_TRUE(nginx->start(
            root->path(),
            QStringLiteral(
                "location /cd/ { add_header Content-Disposition 'attachment; filename=\"Episode 1.mp3\"'; }\n"
                // A fresh request stalls after 48 KiB, so a stop always comes before the end; a
                // continuation (a ranged request) runs at full speed.
                "location /slow/ { limit_rate_after 48k; set $limit_rate 1k;\n"
                "  if ($http_range) { set $limit_rate 0; } }\n"
                "location /paced/ { limit_rate 60k; }\n"
                "location /private/ { auth_basic \"feed\"; auth_basic_user_file %1/htpasswd; }\n"
                "location /long/ { add_header Content-Disposition 'attachment; filename=\"%2.mp3\"'; }\n"
                "location /star/ { add_header Content-Disposition\n"
                "  \"attachment; filename=\\\"fallback.mp3\\\"; filename*=UTF-8''%C3%A9pisode.mp3\"; }\n"
                "location /dot/ { add_header Content-Disposition 'attachment; filename=\".bashrc\"'; }\n"
                "location = /redir { return 302 /plain.bin; }\n")
                .arg(root->path(), QString(300, QLatin1Char('A')))))
            << nginx->process().output().toStdString();
    }
    static void TearDownTestSuite()
    {
        nginx.reset();
        root.reset();
        logind.reset();
        systemBus.reset();
        session.reset();
    }

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(downloads())); }
    // Ends an agent that the test left running and checks that it exits with 0, so a clean
    // shutdown is tested even where the test body does not mention it. Tests that stopped or
    // killed their agent skip this.
    void TearDown() override
    {
        if (agent.isRunning()) {
            EXPECT_EQ(agent.terminate(), 0) << agent.output().toStdString();
        }
    }

    QString downloads() const { return home.home() + QStringLiteral("/Downloads-test"); }
    QString downloaded(const QString &name) const { return downloads() + QLatin1Char('/') + name; }
    // The agent keeps its queue here, in the test's own home, so a second agent started in the
    // same test picks up what the first one left.
    QString queueFile() const { return home.home() + QStringLiteral("/.local/share/rivo/enclosures"); }
    // Reads the file afresh on each call. A missing or unparsable file gives an empty array, and
    // at(0) on that gives an undefined value whose object is empty. Waiting for a key to be absent
    // can thus succeed on an empty queue, while waiting for a key to be present cannot.
    QJsonArray queue() const { return QJsonDocument::fromJson(readFile(queueFile())).array(); }

    // Combines the test's own home with the suite's shared buses. Programs started with it reach
    // the private session and system bus instead of those of the desktop running the tests.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = home.environment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session->bus().address());
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus->address());
        return environment;
    }

    // Writes the settings before the start and returns once the agent reports that it is
    // listening, so a message sent afterwards finds a receiver. It may be called again in a test
    // after the agent has ended; the home, and with it the queue, stays the same. Helpers that use
    // ASSERT macros have to return void.
    void startAgent(bool autoDownload, int maxDownloads = 4)
    {
        QDir().mkpath(QFileInfo(home.settingsFile()).path());
        // The first arg call fills %1 and %2 together and the second fills the remaining %3. With
        // true and 2, for instance, the file ends in autoDownload=true and maxDownloads=2.
        ASSERT_TRUE(writeFile(home.settingsFile(),
                              QStringLiteral("[General]\ndownloadFolder=%1\nautoDownload=%2\nmaxDownloads=%3\n")
                                  .arg(downloads(), autoDownload ? "true" : "false")
                                  .arg(maxDownloads)
                                  .toUtf8()));
        ASSERT_TRUE(agent.start(QStringLiteral(RIVO_AGENT_PATH), {}, environment()));
        // Also stops waiting when the agent has exited, so a failed start is reported at once by
        // the check below, along with its output, instead of using up the whole limit.
        ASSERT_TRUE(waitUntil(
            [&] {
                return agent.output().contains("Listening for the feed reader's messages") ||
                       !agent.isRunning();
            },
            patience));
        ASSERT_TRUE(agent.isRunning()) << agent.output().toStdString();
    }

    // Runs rivo-send to its end and checks its exit status. The tests expect 0 for a message that
    // was taken, 1 when no agent is there or the agent stays despite a quit, and 2 for a bad
    // argument. The agent may still be working on the message when this returns, so callers wait
    // for a visible effect.
    void send(const QStringList &arguments, int exitCode = 0)
    {
        testsupport::OwnedProcess sender;
        ASSERT_TRUE(sender.start(QStringLiteral(RIVO_SEND_PATH), arguments, environment()));
        ASSERT_TRUE(sender.waitForExit(patience));
        ASSERT_EQ(sender.exitCode(), exitCode) << sender.output().toStdString();
        lastSendOutput = sender.output();
    }
    // With action false the --action flag is left out, and the item then starts by itself only if
    // the agent runs with autoDownload on.
    void handOver(const QString &path, bool action = true)
    {
        QStringList arguments{QStringLiteral("enclosure"), nginx->url(path)};
        if (action)
            arguments << QStringLiteral("--action");
        send(arguments);
    }
    // Compares the size first, so that polling does not read the whole file until it has its full
    // length. A file that does not exist counts as size 0 and so does not match the non-empty
    // bodies used here.
    bool landed(const QString &name, const QByteArray &bytes) const
    {
        return QFileInfo(downloaded(name)).size() == bytes.size() && readFile(downloaded(name)) == bytes;
    }
    int agentLogCount(const QByteArray &text)
    {
        return static_cast<int>(agent.output().count(text));
    }

    // Matches the beginning of a log line, where status and path come first, separated by bars.
    // The closing bar in "200|/plain.bin|" pins the exact path, while "200|/paced/s" deliberately
    // counts s1.bin and s2.bin together. Counts cover everything since nginx started, not just the
    // current test.
    int logCount(const QByteArray &start) const
    {
        int count = 0;
        for (const QByteArray &line : nginx->accessLog())
            count += line.startsWith(start) ? 1 : 0;
        return count;
    }

    static std::unique_ptr<testsupport::KeyringSession> session;
    static std::unique_ptr<testsupport::PrivateBus> systemBus;
    static std::unique_ptr<testsupport::LogindMock> logind;
    static std::unique_ptr<QTemporaryDir> root;
    static std::unique_ptr<testsupport::Nginx> nginx;
    static QByteArray body;
    static QByteArray otherBody;
    // GoogleTest builds a new fixture object for each test, so home and agent start fresh. The
    // agent is declared after the home and is therefore destroyed before the folder it works in.
    testsupport::TempHome home;
    testsupport::OwnedProcess agent;
    QByteArray lastSendOutput;
};
std::unique_ptr<testsupport::KeyringSession> AgentEndToEndTest::session;
std::unique_ptr<testsupport::PrivateBus> AgentEndToEndTest::systemBus;
std::unique_ptr<testsupport::LogindMock> AgentEndToEndTest::logind;
std::unique_ptr<QTemporaryDir> AgentEndToEndTest::root;
std::unique_ptr<testsupport::Nginx> AgentEndToEndTest::nginx;
QByteArray AgentEndToEndTest::body;
QByteArray AgentEndToEndTest::otherBody;

TEST_F(AgentEndToEndTest, HandOverLandsUnderTheServersNameAndQuitWaitsForUnfinishedItems)
{
    startAgent(false);
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/cd/file.bin")), QStringLiteral("--action"),
          QStringLiteral("--item-id"), QStringLiteral("item-1"), QStringLiteral("--source"),
          QStringLiteral("Feed"), QStringLiteral("--length"), QString::number(body.size())});
    // The name comes from the Content-Disposition header, not from file.bin in the address.
    ASSERT_TRUE(
        waitUntil([&] { return QFile::exists(downloaded(QStringLiteral("Episode 1.mp3"))); }, patience));
    EXPECT_EQ(readFile(downloaded(QStringLiteral("Episode 1.mp3"))), body);
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral("file.bin.partial"))));
    // The file can appear under its final name before the queue file is rewritten, hence a second
    // wait. The size check is needed because an empty queue has no "progress" key either. A
    // finished record is recognized by the lack of that key.
    ASSERT_TRUE(waitUntil(
        [&] { return queue().size() == 1 && !queue().at(0).toObject().contains("progress"); }, patience));
    const QJsonObject record = queue().at(0).toObject();
    EXPECT_EQ(record.value(QLatin1String("filePath")).toString(),
              downloaded(QStringLiteral("Episode 1.mp3")));
    EXPECT_EQ(record.value(QLatin1String("itemID")).toString(), QStringLiteral("item-1"));
    EXPECT_EQ(record.value(QLatin1String("source")).toString(), QStringLiteral("Feed"));

    // Without --action and with autoDownload off the enclosure only queues; refused hand-overs change
    // nothing.
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/plain.bin"))});
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/"))});
    // The refusal is the later of the two messages. Waiting for its log line as well as for two
    // rows shows that it was handled and added no third row.
    ASSERT_TRUE(waitUntil(
        [&] { return queue().size() == 2 && agent.output().contains("Refused a hand-over"); }, patience));
    // The default of -1 tells a missing key apart from a stored 0, so this proves that the item is
    // waiting and not finished.
    EXPECT_EQ(queue().at(1).toObject().value(QLatin1String("progress")).toDouble(-1), 0.0);
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral("plain.bin.partial"))));

    // The agent stays, and the sender says so with its exit status.
    send({QStringLiteral("quit")}, 1);
    EXPECT_TRUE(lastSendOutput.contains("still running")) << lastSendOutput.toStdString();
    // The agent says why it stays; the line also proves the request was handled.
    ASSERT_TRUE(waitUntil([&] { return agent.output().contains("Not quitting as asked"); }, patience))
        << agent.output().toStdString();
    // The queue holds two items, but only plain.bin is unfinished; the finished Episode 1.mp3 does
    // not keep the agent alive.
    EXPECT_TRUE(agent.output().contains("1 unfinished download(s)")) << agent.output().toStdString();
    ASSERT_TRUE(agent.isRunning());
    ASSERT_EQ(agent.terminate(), 0) << agent.output().toStdString();

    // An agent whose queue holds only finished items quits when asked.
    QJsonArray finished;
    // Keeps only the finished first record. The file is rewritten while no agent runs, so the next
    // one loads exactly this queue and nothing overwrites it in between.
    finished.append(queue().at(0));
    ASSERT_TRUE(writeFile(queueFile(), QJsonDocument(finished).toJson()));
    startAgent(false);
    send({QStringLiteral("quit")});
    ASSERT_TRUE(agent.waitForExit(patience));
    EXPECT_EQ(agent.exitCode(), 0);
    // Quitting must leave the finished record as it was loaded.
    EXPECT_EQ(queue(), finished);
}

TEST_F(AgentEndToEndTest, ProtectedEnclosureUsesTheKeyringPasswordAndWrongCredentialsAreTriedOnce)
{
    // The entry has to be stored under the service "rivo : " followed by the --source value, with
    // the --username value as account, because the hand-over carries no password and the agent
    // looks it up by those two.
    ASSERT_TRUE(KeyChain::defaultKeyChain().setGenericPassword(
        QStringLiteral("s3cret"), QStringLiteral("rivo : Private Feed"), QStringLiteral("bob")));
    startAgent(false);
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/private/a.bin")),
          QStringLiteral("--action"), QStringLiteral("--source"), QStringLiteral("Private Feed"),
          QStringLiteral("--username"), QStringLiteral("bob")});
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(downloaded(QStringLiteral("a.bin"))); }, patience))
        << agent.output().toStdString();
    EXPECT_EQ(readFile(downloaded(QStringLiteral("a.bin"))), body);
    // The password must not show up in the agent's output, even after it was used successfully.
    EXPECT_FALSE(agent.output().contains("s3cret"));

    // Nothing is stored for alice: the one try goes out with an empty password and the next challenge ends
    // it.
    const int before = logCount("401|/private/b.bin|");
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/private/b.bin")),
          QStringLiteral("--action"), QStringLiteral("--source"), QStringLiteral("Private Feed"),
          QStringLiteral("--username"), QStringLiteral("alice")});
    ASSERT_TRUE(waitUntil([&] { return agent.output().contains("private/b.bin failed"); }, patience))
        << agent.output().toStdString();
    // A later download's log line: a third try would have been made by then.
    handOver(QStringLiteral("/plain.bin"));
    ASSERT_TRUE(waitUntil([&] { return logCount("200|/plain.bin|") == 1; }, patience));
    // The first 401 answers the request without credentials and the second answers the one try
    // with them, which makes 2. A repeated try would make it 3.
    EXPECT_EQ(logCount("401|/private/b.bin|") - before, 2);
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral("b.bin"))));
    EXPECT_TRUE(agent.output().contains("The server answered 401 Unauthorized"))
        << agent.output().toStdString();
}

// Covers an orderly stop: the agent gets the chance to save its resume data before it exits,
// unlike in the test that kills it.
TEST_F(AgentEndToEndTest, StopByTerminationAndRestartContinueWithARangeToTheSameBytes)
{
    startAgent(true);
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/slow/a.bin"))});
    const QString partial = downloaded(QStringLiteral("a.bin.partial"));
    // Stopping earlier would leave nothing to continue from. The stall in /slow/ guarantees that
    // the file is still incomplete at this point.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(partial).size() > 0; }, patience));
    ASSERT_EQ(agent.terminate(), 0) << agent.output().toStdString();
    const QJsonObject record = queue().at(0).toObject();
    ASSERT_TRUE(record.value(QLatin1String("resumeData")).isObject()) << readFile(queueFile()).toStdString();
    // Read after the process has ended, so the size can no longer grow and can be compared with
    // the recorded count and the later range request.
    const qint64 written = QFileInfo(partial).size();
    ASSERT_GT(written, 0);
    ASSERT_LT(written, body.size());
    // JSON numbers are read back as doubles, so the file size is converted for the comparison. The
    // two must agree, or the continuation would leave a gap or repeat bytes.
    EXPECT_EQ(
        record.value(QLatin1String("resumeData")).toObject().value(QLatin1String("bytesWritten")).toDouble(),
        static_cast<double>(written));

    // Nothing is sent this time; the download has to continue from the stored queue alone.
    startAgent(true);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(downloaded(QStringLiteral("a.bin"))); }, patience))
        << agent.output().toStdString();
    EXPECT_EQ(readFile(downloaded(QStringLiteral("a.bin"))), body);
    EXPECT_TRUE(waitUntil(
        [&] {
            // If 49152 bytes had been written, the expected line would end in bytes=49152-| with
            // status 206. One such line shows that the server sent only the rest, starting at the
            // first missing byte.
            return logCount("206|/slow/a.bin|rivo (https://rivo.example.org/, MacOSX)|identity|bytes=" +
                            QByteArray::number(written) + "-|") == 1;
        },
        patience));
    ASSERT_TRUE(waitUntil([&] { return !queue().at(0).toObject().contains("resumeData"); }, patience));
}

TEST_F(AgentEndToEndTest, SleepStopsTheDownloadAndWakeContinuesIt)
{
    startAgent(true);
    // The delay lock shows that the agent has reached logind. Emitting the sleep signal before
    // that could miss it, and the release of the lock checked below would mean nothing.
    ASSERT_TRUE(waitUntil([&] { return logind->inhibitors().contains("sleep:rivoAgent:delay"); }, patience));
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/slow/b.bin"))});
    const QString partial = downloaded(QStringLiteral("b.bin.partial"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(partial).size() > 0; }, patience));

    // In logind's interface true announces the coming sleep and false reports the wake-up.
    ASSERT_TRUE(logind->emitSignal(QStringLiteral("PrepareForSleep"), true));
    // The stopped transfer shows in nginx's log once its connection is closed.
    ASSERT_TRUE(waitUntil([&] { return logCount("200|/slow/b.bin|") == 1; }, patience));
    // A delay lock holds the sleep back until it is released, so the agent has to let go once it
    // has stopped its transfer.
    ASSERT_TRUE(waitUntil([&] { return !logind->inhibitors().contains("sleep:rivoAgent:delay"); }, patience));
    // The closed connection (nginx's log line) and the released lock prove the transfer stopped; the
    // stalling server keeps it short of the end.
    EXPECT_LT(QFileInfo(partial).size(), body.size());

    ASSERT_TRUE(logind->emitSignal(QStringLiteral("PrepareForSleep"), false));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(downloaded(QStringLiteral("b.bin"))); }, patience))
        << agent.output().toStdString();
    EXPECT_EQ(readFile(downloaded(QStringLiteral("b.bin"))), body);
    // nginx writes its log line once it has finished the request, which may be after the agent has the
    // last byte.
    EXPECT_TRUE(waitUntil([&] { return logCount("206|/slow/b.bin|") == 1; }, patience));
    // Still the single request from before the sleep: the wake-up continued with a range and did
    // not fetch the file from the start again.
    EXPECT_EQ(logCount("200|/slow/b.bin|"), 1);
    // The lock is taken anew after waking, so that the next sleep can be held back as well.
    EXPECT_TRUE(waitUntil([&] { return logind->inhibitors().contains("sleep:rivoAgent:delay"); }, patience));
}

// Works on the keyring directly from the test process, without an agent. Reads that find nothing
// are compared with QString(), which in Qt equals any empty string, null or not.
TEST_F(AgentEndToEndTest, KeyChainReadsWritesAndRemovesGenericPasswords)
{
    KeyChain &keyChain = KeyChain::defaultKeyChain();
    const QString service = QStringLiteral("rivo : Keychain Feed");
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("carol")), QString());
    ASSERT_TRUE(keyChain.setGenericPassword(QStringLiteral("one"), service, QStringLiteral("carol")));
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("carol")), QStringLiteral("one"));
    // Writing to the same service and account replaces the first password. The accented letter and
    // the quotes check that the text comes back unchanged.
    ASSERT_TRUE(
        keyChain.setGenericPassword(QStringLiteral("twö \"quoted\""), service, QStringLiteral("carol")));
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("carol")),
              QStringLiteral("twö \"quoted\""));
    // Same service, different account: both have to match for an entry to be found.
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("dave")), QString());
    EXPECT_EQ(keyChain.genericPasswordForService(QString(), QStringLiteral("carol")), QString());
    EXPECT_EQ(keyChain.genericPasswordForService(service, QString()), QString());

    RAItem item;
    // The item derives its service name from the source, here "rivo : Keychain Feed", which is the
    // entry written above.
    item.setSource(QStringLiteral("Keychain Feed"));
    item.setUsername(QStringLiteral("carol"));
    EXPECT_EQ(item.password(), QStringLiteral("twö \"quoted\""));
    // Asked once per item: a later change in the store does not reach it.
    ASSERT_TRUE(keyChain.setGenericPassword(QString(), service, QStringLiteral("carol")));
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("carol")), QString());
    EXPECT_EQ(item.password(), QStringLiteral("twö \"quoted\""));

    // An entry the feed reader stored with its own tools is found by service and account alone.
    testsupport::OwnedProcess store;
    ASSERT_TRUE(
        store.start(QStringLiteral("secret-tool"),
                    {QStringLiteral("store"), QStringLiteral("--label=feed reader"),
                     QStringLiteral("service"), service, QStringLiteral("account"), QStringLiteral("erin")},
                    environment()));
    // secret-tool reads the password from its standard input up to the end, so the channel must be
    // closed or the program would not finish. No newline is written, as the text is compared
    // exactly below.
    store.process()->write("from-the-reader");
    store.process()->closeWriteChannel();
    ASSERT_TRUE(store.waitForExit(patience));
    ASSERT_EQ(store.exitCode(), 0) << store.output().toStdString();
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("erin")),
              QStringLiteral("from-the-reader"));
    keyChain.removeGenericPasswordForService(service, QStringLiteral("erin"));
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("erin")), QString());
}

TEST_F(AgentEndToEndTest, KeyChainReconnectsAfterThePasswordStoreRestarted)
{
    KeyChain &keyChain = KeyChain::defaultKeyChain();
    const QString service = QStringLiteral("rivo : Restarted Feed");
    ASSERT_TRUE(keyChain.setGenericPassword(QStringLiteral("kept"), service, QStringLiteral("frank")));
    // Reading once before the restart makes sure that a connection to the running daemon is in use
    // and will go stale.
    ASSERT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("frank")), QStringLiteral("kept"));
    ASSERT_TRUE(session->keyring().restart());
    // The connection to the old daemon is stale; one reconnect finds the new one and the stored entry.
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("frank")), QStringLiteral("kept"));
    // The second read shows that the renewed connection stays usable after the call that renewed
    // it.
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("frank")), QStringLiteral("kept"));
    // The keyring is shared by the suite, so the entry is taken out again.
    keyChain.removeGenericPasswordForService(service, QStringLiteral("frank"));
}

TEST_F(AgentEndToEndTest, ListenPrintsTheRevealRequests)
{
    testsupport::OwnedProcess listener;
    ASSERT_TRUE(listener.start(QStringLiteral(RIVO_SEND_PATH),
                               {QStringLiteral("listen"), QStringLiteral("--count"), QStringLiteral("1")},
                               environment()));
    // The request below is posted only once, and the listener exits only after it has received
    // one. Posting before it is ready could leave it waiting until the limit.
    ASSERT_TRUE(waitUntil([&] { return listener.output().contains("listening"); }, patience));
    // Here the test plays the agent's part and posts the message over its own connection to the
    // session bus.
    DistributedNotificationCenter center(session->bus().connect(QStringLiteral("e2e-reveal")));
    ASSERT_TRUE(center.post(QLatin1String(RAMessages::revealItem),
                            {{QStringLiteral("itemID"), QStringLiteral("42")}}));
    ASSERT_TRUE(listener.waitForExit(patience));
    // The newline belongs to the check: it makes sure that the ID is exactly 42 and not the start
    // of a longer one.
    EXPECT_TRUE(listener.output().contains("RARevealItemMessage itemID=42\n"))
        << listener.output().toStdString();
}

TEST_F(AgentEndToEndTest, OneAgentPerSessionAndACommandLineThatAnswers)
{
    // Questions are answered without a display, a bus or an agent.
    QProcessEnvironment bare = home.environment();
    bare.remove(QStringLiteral("QT_QPA_PLATFORM"));
    bare.remove(QStringLiteral("DISPLAY"));
    bare.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    struct Case {
        const char *argument;
        const char *answer;
    };
    // The answers are compared by their beginning only, so the rest of the version number and of
    // the help text can change freely.
    for (const Case c : {Case{"--version", "rivoAgent 0."}, Case{"--help", "Usage: rivoAgent"}}) {
        SCOPED_TRACE(c.argument);
        testsupport::OwnedProcess asked;
        ASSERT_TRUE(asked.start(QStringLiteral(RIVO_AGENT_PATH), {QLatin1String(c.argument)}, bare));
        ASSERT_TRUE(asked.waitForExit(patience));
        EXPECT_EQ(asked.exitCode(), 0);
        EXPECT_TRUE(asked.output().startsWith(c.answer)) << asked.output().toStdString();
    }

    // Nobody owns the agent's name: the hand-over still goes out, and the sender says nobody took it.
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/plain.bin")), QStringLiteral("--action")}, 1);
    EXPECT_TRUE(lastSendOutput.contains("no agent is running")) << lastSendOutput.toStdString();
    send({QStringLiteral("quit")}, 1);
    // A count that is no number is refused, not taken as "listen for ever".
    send({QStringLiteral("listen"), QStringLiteral("--count"), QStringLiteral("two")}, 2);
    EXPECT_TRUE(lastSendOutput.contains("--count takes a number")) << lastSendOutput.toStdString();

    startAgent(false);
    testsupport::OwnedProcess second;
    // Gets the same session bus address as the first agent, which is how the two find out about
    // each other.
    ASSERT_TRUE(second.start(QStringLiteral(RIVO_AGENT_PATH), {}, environment()));
    ASSERT_TRUE(second.waitForExit(patience));
    EXPECT_EQ(second.exitCode(), 0) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains("an agent is already running on this session bus"))
        << second.output().toStdString();
    EXPECT_FALSE(second.output().contains("Listening for the feed reader's messages"));
    // Starting the program again counts as a request to show the window of the agent already
    // running, and the first agent's output confirms that it arrived.
    ASSERT_TRUE(waitUntil([&] { return agent.output().contains("asked for the downloads window"); }, patience))
        << agent.output().toStdString();
    ASSERT_TRUE(agent.isRunning());
    // The one agent takes the hand-over once.
    handOver(QStringLiteral("/plain.bin"));
    ASSERT_TRUE(waitUntil([&] { return landed(QStringLiteral("plain.bin"), body); }, patience));
    // A second copy would get a number before its extension, so plain1.bin would show that the
    // hand-over was taken twice.
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral("plain1.bin"))));

    EXPECT_EQ(agent.terminate(), 0) << agent.output().toStdString();
}

// Unlike a termination, a kill gives the agent no time to save anything. The continuation has to
// rest on what was in the queue file and the partial file before.
TEST_F(AgentEndToEndTest, KilledMidDownloadContinuesFromItsPartialFile)
{
    startAgent(true);
    handOver(QStringLiteral("/slow/c.bin"), false);
    const QString partial = downloaded(QStringLiteral("c.bin.partial"));
    // The queue learns how to continue as soon as the response is in.
    ASSERT_TRUE(waitUntil(
        [&] {
            // 40 KiB lies below the 48 KiB at which the server stalls, so it is reached quickly
            // while the rest is still missing. The resume data must be on disk too, because
            // nothing can be written after the kill.
            return QFileInfo(partial).size() >= 40 * 1024 &&
                   queue().at(0).toObject().value(QLatin1String("resumeData")).isObject();
        },
        patience))
        << readFile(queueFile()).toStdString();
    agent.process()->kill();
    ASSERT_TRUE(agent.waitForExit(patience));
    // Measured from the file after the process has ended. The recorded byte count may lag behind
    // after a kill, so the range request below is checked against this real size.
    const qint64 got = QFileInfo(partial).size();
    ASSERT_GT(got, 0);
    ASSERT_LT(got, body.size());

    startAgent(true);
    ASSERT_TRUE(waitUntil([&] { return landed(QStringLiteral("c.bin"), body); }, patience))
        << agent.output().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return logCount("206|/slow/c.bin|rivo (https://rivo.example.org/, MacOSX)|identity|bytes=" +
                              QByteArray::number(got) + "-|") == 1; },
        patience))
        << nginx->accessLog().join('\n').toStdString();
    // Only the first agent asked for the whole file; starting over after the kill would add a
    // second such line.
    EXPECT_EQ(logCount("200|/slow/c.bin|"), 1);
}

TEST_F(AgentEndToEndTest, ItemsWithTheSameLocalNameNeverShareAPartialFile)
{
    startAgent(false);
    // The first two addresses end in the same name in different folders, and the last two differ
    // only in their query, which is not part of the local name. Four items fit the default of four
    // downloads, so they can run side by side.
    for (const char *path : {"/paced/x/same.bin", "/paced/y/same.bin", "/paced/big.bin?a=1", "/paced/big.bin?a=2"})
        handOver(QLatin1String(path));
    const QByteArray paced = body.left(80 * 1024);
    ASSERT_TRUE(waitUntil(
        [&] {
            // The number follows the order of the hand-overs: the first item keeps the plain name
            // and the second gets a 1 before the extension. Since same1.bin must hold the reversed
            // bytes, data written to the wrong partial file would show.
            return landed(QStringLiteral("same.bin"), paced) && landed(QStringLiteral("same1.bin"), otherBody) &&
                   landed(QStringLiteral("big.bin"), paced) && landed(QStringLiteral("big1.bin"), paced);
        },
        patience))
        << agent.output().toStdString();
    EXPECT_FALSE(agent.output().contains("failed")) << agent.output().toStdString();
    // The queue must record the numbered names as well, in the order of the hand-overs, so that
    // each row points to its own file.
    ASSERT_TRUE(waitUntil(
        [&] {
            QStringList paths;
            for (const QJsonValue &record : queue())
                paths.append(record.toObject().value(QLatin1String("filePath")).toString());
            return paths == QStringList{downloaded(QStringLiteral("same.bin")), downloaded(QStringLiteral("same1.bin")),
                                        downloaded(QStringLiteral("big.bin")), downloaded(QStringLiteral("big1.bin"))};
        },
        patience))
        << readFile(queueFile()).toStdString();
}

TEST_F(AgentEndToEndTest, FailuresWaitForTheUserAndExplicitRequestsStart)
{
    // Two slots only, so that two failed items would block everything after them if they kept
    // their places.
    startAgent(false, 2);
    // Two failures take the head of the queue; they are tried once each and then wait.
    handOver(QStringLiteral("/missing/a.bin"));
    handOver(QStringLiteral("/missing/b.bin"));
    ASSERT_TRUE(waitUntil([&] { return agentLogCount("The server answered 404 Not Found") == 2; }, patience))
        << agent.output().toStdString();
    // A new explicit request starts although the failures came first, and they are not restarted.
    handOver(QStringLiteral("/plain.bin"));
    ASSERT_TRUE(waitUntil([&] { return landed(QStringLiteral("plain.bin"), body); }, patience))
        << agent.output().toStdString();

    // Both slots taken: the next explicit request starts as soon as one of them ends.
    handOver(QStringLiteral("/paced/s1.bin"));
    handOver(QStringLiteral("/paced/s2.bin"));
    handOver(QStringLiteral("/plain2.bin"));
    ASSERT_TRUE(waitUntil([&] { return landed(QStringLiteral("plain2.bin"), body); }, patience))
        << agent.output().toStdString();
    // plain2.bin needed a slot while s1.bin and s2.bin held both, so at least one of them must
    // have ended first. Which one is left open.
    EXPECT_TRUE(waitUntil([&] { return logCount("200|/paced/s") >= 1; }, patience));
    EXPECT_TRUE(landed(QStringLiteral("s1.bin"), body.left(80 * 1024)) ||
                landed(QStringLiteral("s2.bin"), body.left(80 * 1024)));

    // Queued without --action it waits (autoDownload is off); asked for again with --action it starts.
    handOver(QStringLiteral("/plain3.bin"), false);
    // The rows are the two missing files, plain.bin, s1.bin, s2.bin, plain2.bin and plain3.bin,
    // which makes 7. Failed and finished items stay in the queue.
    ASSERT_TRUE(waitUntil([&] { return queue().size() == 7; }, patience));
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral("plain3.bin.partial"))));
    handOver(QStringLiteral("/plain3.bin"));
    ASSERT_TRUE(waitUntil([&] { return landed(QStringLiteral("plain3.bin"), body); }, patience))
        << agent.output().toStdString();
    // Asking again for an address that is already queued starts the existing row and does not add
    // an eighth.
    EXPECT_EQ(queue().size(), 7);

    // The counts below are taken after this last download, so a restart of the failed items along
    // the way would show as a second 404.
    ASSERT_TRUE(waitUntil([&] { return logCount("200|/plain3.bin|") == 1; }, patience));
    EXPECT_EQ(logCount("404|/missing/a.bin|"), 1);
    EXPECT_EQ(logCount("404|/missing/b.bin|"), 1);
    EXPECT_EQ(agentLogCount("missing/a.bin failed"), 1);
}

TEST_F(AgentEndToEndTest, NamesTheServerSuggestsLandSafely)
{
    startAgent(false);
    for (const char *path : {"/long/file.bin", "/star/file.bin", "/dot/file.bin", "/redir"})
        handOver(QLatin1String(path));
    // The server suggests 300 letters plus .mp3. A file name on common Linux file systems may have
    // 255 bytes, so 251 letters and the 4 of the extension remain: the name is cut, the extension
    // kept.
    const QString longName = QString(251, QLatin1Char('A')) + QStringLiteral(".mp3");
    // The extended filename* wins over the plain fallback.mp3, and its %C3%A9 decodes to é. The
    // leading dot of .bashrc is dropped, so no hidden file appears, and the redirected download is
    // named after the address it ended at.
    const QStringList names{longName, QStringLiteral("\u00E9pisode.mp3"), QStringLiteral("bashrc"),
                            QStringLiteral("plain.bin")};
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(names.begin(), names.end(), [&](const QString &n) { return landed(n, body); }); },
        patience))
        << agent.output().toStdString() << QDir(downloads()).entryList().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral(".bashrc"))));
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral("redir"))));
    // Hidden files are counted too, so exactly 4 means that no partial file or extra copy is left
    // behind.
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files | QDir::Hidden).size(), 4);
}

TEST_F(AgentEndToEndTest, AddressesItCannotUseAreRefusedAndEveryFailureIsLogged)
{
    startAgent(false);
    send({QStringLiteral("enclosure"), QStringLiteral("ftp://127.0.0.1/pub/a.mp3"), QStringLiteral("--action")});
    send({QStringLiteral("enclosure"), QStringLiteral("file:///etc/hosts"), QStringLiteral("--action")});
    send({QStringLiteral("enclosure"), QStringLiteral("http://unresolvable.invalid/x.mp3"),
          QStringLiteral("--action")});
    // Roughly 20000 characters: below the 65536 a hand-over may have, so the agent accepts it and
    // the server is the one to refuse it.
    const QString huge = nginx->url(QStringLiteral("/missing/long.bin?q=")) + QString(20000, QLatin1Char('q'));
    send({QStringLiteral("enclosure"), huge, QStringLiteral("--action")});
    // Beyond what any feed has: refused at the door, so it cannot hold up the hand-overs after it.
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/x?q=")) + QString(70000, QLatin1Char('q')),
          QStringLiteral("--action")});
    // nginx refuses an address that long (414), which is one more failure to log.
    ASSERT_TRUE(waitUntil([&] { return agent.output().contains("missing/long.bin?q=qqq"); }, patience))
        << agent.output().toStdString();
    EXPECT_TRUE(agent.output().contains("The server answered 414")) << agent.output().left(2000).toStdString();
    ASSERT_TRUE(waitUntil([&] { return agent.output().contains("unresolvable.invalid does not resolve"); },
                          patience))
        << agent.output().toStdString();
    const QByteArray log = agent.output();
    EXPECT_TRUE(log.contains("Refused a hand-over of ftp://127.0.0.1/pub/a.mp3 because its scheme ftp is not http or https"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("because its scheme file is not http or https")) << log.toStdString();
    EXPECT_TRUE(log.contains("characters long, more than the 65536 a hand-over may have"))
        << log.left(3000).toStdString();
    // Every line stays readable, whatever the address.
    for (const QByteArray &line : log.split('\n'))
        EXPECT_LT(line.size(), 400) << line.left(200).toStdString();
    // All four are queued with a row; only the web addresses were tried.
    ASSERT_TRUE(waitUntil([&] { return queue().size() == 4; }, patience));
    // Only the address of some 20000 characters reached nginx, and it was tried once. The one of
    // over 70000 was turned away by the agent and has neither a row nor a log line here.
    EXPECT_EQ(logCount("414|"), 1);
}

} // namespace
