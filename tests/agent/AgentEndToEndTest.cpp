// rivoAgent as a user runs it: its own process on a private D-Bus session, fed by rivo-send, downloading
// from nginx on loopback, with passwords in a real gnome-keyring and sleep and wake from a logind
// stand-in on a private system bus.
#include "DistributedNotificationCenter.h"
#include "KeyChain.h"
#include "RAItem.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

constexpr int patience = 20000;

class AgentEndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        suiteHome = std::make_unique<testsupport::TempHome>();
        sessionBus = std::make_unique<testsupport::PrivateBus>();
        ASSERT_TRUE(sessionBus->start(suiteHome->environment()));
        // This process's own password-store calls go to the private session too.
        qputenv("DBUS_SESSION_BUS_ADDRESS", sessionBus->address().toLocal8Bit());
        keyring = std::make_unique<testsupport::Keyring>();
        ASSERT_TRUE(keyring->start(*sessionBus, *suiteHome));
        systemBus = std::make_unique<testsupport::PrivateBus>();
        ASSERT_TRUE(systemBus->start(suiteHome->environment()));
        logind = std::make_unique<testsupport::LogindMock>();
        ASSERT_TRUE(logind->start(*systemBus, suiteHome->environment()));

        root = std::make_unique<QTemporaryDir>();
        body = QByteArray(200 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(11);
        for (char &byte : body)
            byte = static_cast<char>(generator.bounded(256));
        for (const char *folder : {"/cd", "/slow", "/private"})
            ASSERT_TRUE(QDir().mkpath(root->path() + QLatin1String(folder)));
        for (const char *name :
             {"/cd/file.bin", "/slow/a.bin", "/slow/b.bin", "/private/a.bin", "/private/b.bin", "/plain.bin"})
            ASSERT_TRUE(writeFile(root->path() + QLatin1String(name), body));
        ASSERT_TRUE(writeFile(root->path() + QStringLiteral("/htpasswd"), "bob:{PLAIN}s3cret\n"));
        nginx = std::make_unique<testsupport::Nginx>();
        ASSERT_TRUE(nginx->start(
            root->path(),
            QStringLiteral(
                "location /cd/ { add_header Content-Disposition 'attachment; filename=\"Episode 1.mp3\"'; }\n"
                "location /slow/ { limit_rate 40k; }\n"
                "location /private/ { auth_basic \"feed\"; auth_basic_user_file %1/htpasswd; }\n")
                .arg(root->path())))
            << nginx->process().output().toStdString();
    }
    static void TearDownTestSuite()
    {
        nginx.reset();
        root.reset();
        logind.reset();
        systemBus.reset();
        keyring.reset();
        sessionBus.reset();
        suiteHome.reset();
    }

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(downloads())); }
    void TearDown() override
    {
        if (agent.isRunning()) {
            EXPECT_EQ(agent.terminate(), 0) << agent.output().toStdString();
        }
    }

    QString downloads() const { return home.home() + QStringLiteral("/Downloads-test"); }
    QString downloaded(const QString &name) const { return downloads() + QLatin1Char('/') + name; }
    QString queueFile() const { return home.home() + QStringLiteral("/.local/share/rivo/enclosures"); }
    QJsonArray queue() const { return QJsonDocument::fromJson(readFile(queueFile())).array(); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = home.environment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus->address());
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus->address());
        return environment;
    }

    void startAgent(bool autoDownload)
    {
        QDir().mkpath(QFileInfo(home.settingsFile()).path());
        ASSERT_TRUE(
            writeFile(home.settingsFile(), QStringLiteral("[General]\ndownloadFolder=%1\nautoDownload=%2\n")
                                               .arg(downloads(), autoDownload ? "true" : "false")
                                               .toUtf8()));
        ASSERT_TRUE(agent.start(QStringLiteral(RIVO_AGENT_PATH), {}, environment()));
        ASSERT_TRUE(waitUntil(
            [&] {
                return agent.output().contains("Listening for the feed reader's messages") ||
                       !agent.isRunning();
            },
            patience));
        ASSERT_TRUE(agent.isRunning()) << agent.output().toStdString();
    }

    void send(const QStringList &arguments)
    {
        testsupport::OwnedProcess sender;
        ASSERT_TRUE(sender.start(QStringLiteral(RIVO_SEND_PATH), arguments, environment()));
        ASSERT_TRUE(sender.waitForExit(patience));
        ASSERT_EQ(sender.exitCode(), 0) << sender.output().toStdString();
    }

    int logCount(const QByteArray &start) const
    {
        int count = 0;
        for (const QByteArray &line : nginx->accessLog())
            count += line.startsWith(start) ? 1 : 0;
        return count;
    }

    static std::unique_ptr<testsupport::TempHome> suiteHome;
    static std::unique_ptr<testsupport::PrivateBus> sessionBus;
    static std::unique_ptr<testsupport::Keyring> keyring;
    static std::unique_ptr<testsupport::PrivateBus> systemBus;
    static std::unique_ptr<testsupport::LogindMock> logind;
    static std::unique_ptr<QTemporaryDir> root;
    static std::unique_ptr<testsupport::Nginx> nginx;
    static QByteArray body;
    testsupport::TempHome home;
    testsupport::OwnedProcess agent;
};
std::unique_ptr<testsupport::TempHome> AgentEndToEndTest::suiteHome;
std::unique_ptr<testsupport::PrivateBus> AgentEndToEndTest::sessionBus;
std::unique_ptr<testsupport::Keyring> AgentEndToEndTest::keyring;
std::unique_ptr<testsupport::PrivateBus> AgentEndToEndTest::systemBus;
std::unique_ptr<testsupport::LogindMock> AgentEndToEndTest::logind;
std::unique_ptr<QTemporaryDir> AgentEndToEndTest::root;
std::unique_ptr<testsupport::Nginx> AgentEndToEndTest::nginx;
QByteArray AgentEndToEndTest::body;

TEST_F(AgentEndToEndTest, HandOverLandsUnderTheServersNameAndQuitWaitsForUnfinishedItems)
{
    startAgent(false);
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/cd/file.bin")), QStringLiteral("--action"),
          QStringLiteral("--item-id"), QStringLiteral("item-1"), QStringLiteral("--source"),
          QStringLiteral("Feed"), QStringLiteral("--length"), QString::number(body.size())});
    ASSERT_TRUE(
        waitUntil([&] { return QFile::exists(downloaded(QStringLiteral("Episode 1.mp3"))); }, patience));
    EXPECT_EQ(readFile(downloaded(QStringLiteral("Episode 1.mp3"))), body);
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral("file.bin.partial"))));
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
    ASSERT_TRUE(waitUntil(
        [&] { return queue().size() == 2 && agent.output().contains("Refused a hand-over"); }, patience));
    EXPECT_EQ(queue().at(1).toObject().value(QLatin1String("progress")).toDouble(-1), 0.0);
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral("plain.bin.partial"))));

    send({QStringLiteral("quit")});
    EXPECT_FALSE(agent.waitForExit(1000));
    ASSERT_TRUE(agent.isRunning());
    agent.terminate();

    // An agent whose queue holds only finished items quits when asked.
    QJsonArray finished;
    finished.append(queue().at(0));
    ASSERT_TRUE(writeFile(queueFile(), QJsonDocument(finished).toJson()));
    startAgent(false);
    send({QStringLiteral("quit")});
    ASSERT_TRUE(agent.waitForExit(patience));
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_EQ(queue(), finished);
}

TEST_F(AgentEndToEndTest, ProtectedEnclosureUsesTheKeyringPasswordAndWrongCredentialsAreTriedOnce)
{
    ASSERT_TRUE(KeyChain::defaultKeyChain().setGenericPassword(
        QStringLiteral("s3cret"), QStringLiteral("rivo : Private Feed"), QStringLiteral("bob")));
    startAgent(false);
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/private/a.bin")),
          QStringLiteral("--action"), QStringLiteral("--source"), QStringLiteral("Private Feed"),
          QStringLiteral("--username"), QStringLiteral("bob")});
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(downloaded(QStringLiteral("a.bin"))); }, patience))
        << agent.output().toStdString();
    EXPECT_EQ(readFile(downloaded(QStringLiteral("a.bin"))), body);
    EXPECT_FALSE(agent.output().contains("s3cret"));

    // Nothing is stored for alice: the one try goes out with an empty password and the next challenge ends
    // it.
    const int before = logCount("401|/private/b.bin|");
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/private/b.bin")),
          QStringLiteral("--action"), QStringLiteral("--source"), QStringLiteral("Private Feed"),
          QStringLiteral("--username"), QStringLiteral("alice")});
    ASSERT_TRUE(waitUntil([&] { return agent.output().contains("private/b.bin failed"); }, patience))
        << agent.output().toStdString();
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(logCount("401|/private/b.bin|") - before, 2);
    EXPECT_FALSE(QFile::exists(downloaded(QStringLiteral("b.bin"))));
    EXPECT_TRUE(agent.output().contains("The server answered 401 Unauthorized"))
        << agent.output().toStdString();
}

TEST_F(AgentEndToEndTest, StopByTerminationAndRestartContinueWithARangeToTheSameBytes)
{
    startAgent(true);
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/slow/a.bin"))});
    const QString partial = downloaded(QStringLiteral("a.bin.partial"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(partial).size() > 0; }, patience));
    ASSERT_EQ(agent.terminate(), 0) << agent.output().toStdString();
    const QJsonObject record = queue().at(0).toObject();
    ASSERT_TRUE(record.value(QLatin1String("resumeData")).isObject()) << readFile(queueFile()).toStdString();
    const qint64 written = QFileInfo(partial).size();
    ASSERT_GT(written, 0);
    ASSERT_LT(written, body.size());
    EXPECT_EQ(
        record.value(QLatin1String("resumeData")).toObject().value(QLatin1String("bytesWritten")).toDouble(),
        static_cast<double>(written));

    startAgent(true);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(downloaded(QStringLiteral("a.bin"))); }, patience))
        << agent.output().toStdString();
    EXPECT_EQ(readFile(downloaded(QStringLiteral("a.bin"))), body);
    EXPECT_TRUE(waitUntil(
        [&] {
            return logCount("206|/slow/a.bin|rivo (https://rivo.example.org/, MacOSX)|identity|bytes=" +
                            QByteArray::number(written) + "-|") == 1;
        },
        patience));
    ASSERT_TRUE(waitUntil([&] { return !queue().at(0).toObject().contains("resumeData"); }, patience));
}

TEST_F(AgentEndToEndTest, SleepStopsTheDownloadAndWakeContinuesIt)
{
    startAgent(true);
    ASSERT_TRUE(waitUntil([&] { return logind->inhibitors().contains("sleep:rivoAgent:delay"); }, patience));
    send({QStringLiteral("enclosure"), nginx->url(QStringLiteral("/slow/b.bin"))});
    const QString partial = downloaded(QStringLiteral("b.bin.partial"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(partial).size() > 0; }, patience));

    ASSERT_TRUE(logind->emitSignal(QStringLiteral("PrepareForSleep"), true));
    // The stopped transfer shows in nginx's log once its connection is closed.
    ASSERT_TRUE(waitUntil([&] { return logCount("200|/slow/b.bin|") == 1; }, patience));
    ASSERT_TRUE(waitUntil([&] { return !logind->inhibitors().contains("sleep:rivoAgent:delay"); }, patience));
    const qint64 stopped = QFileInfo(partial).size();
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(QFileInfo(partial).size(), stopped);
    EXPECT_LT(stopped, body.size());

    ASSERT_TRUE(logind->emitSignal(QStringLiteral("PrepareForSleep"), false));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(downloaded(QStringLiteral("b.bin"))); }, patience))
        << agent.output().toStdString();
    EXPECT_EQ(readFile(downloaded(QStringLiteral("b.bin"))), body);
    // nginx writes its log line once it has finished the request, which may be after the agent has the
    // last byte.
    EXPECT_TRUE(waitUntil([&] { return logCount("206|/slow/b.bin|") == 1; }, patience));
    EXPECT_EQ(logCount("200|/slow/b.bin|"), 1);
    EXPECT_TRUE(waitUntil([&] { return logind->inhibitors().contains("sleep:rivoAgent:delay"); }, patience));
}

TEST_F(AgentEndToEndTest, KeyChainReadsWritesAndRemovesGenericPasswords)
{
    KeyChain &keyChain = KeyChain::defaultKeyChain();
    const QString service = QStringLiteral("rivo : Keychain Feed");
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("carol")), QString());
    ASSERT_TRUE(keyChain.setGenericPassword(QStringLiteral("one"), service, QStringLiteral("carol")));
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("carol")), QStringLiteral("one"));
    ASSERT_TRUE(
        keyChain.setGenericPassword(QStringLiteral("twö \"quoted\""), service, QStringLiteral("carol")));
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("carol")),
              QStringLiteral("twö \"quoted\""));
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("dave")), QString());
    EXPECT_EQ(keyChain.genericPasswordForService(QString(), QStringLiteral("carol")), QString());
    EXPECT_EQ(keyChain.genericPasswordForService(service, QString()), QString());

    RAItem item;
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
    store.process()->write("from-the-reader");
    store.process()->closeWriteChannel();
    ASSERT_TRUE(store.waitForExit(patience));
    ASSERT_EQ(store.exitCode(), 0) << store.output().toStdString();
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("erin")),
              QStringLiteral("from-the-reader"));
    keyChain.removeGenericPasswordForService(service, QStringLiteral("erin"));
    EXPECT_EQ(keyChain.genericPasswordForService(service, QStringLiteral("erin")), QString());
}

TEST_F(AgentEndToEndTest, ListenPrintsTheRevealRequests)
{
    testsupport::OwnedProcess listener;
    ASSERT_TRUE(listener.start(QStringLiteral(RIVO_SEND_PATH),
                               {QStringLiteral("listen"), QStringLiteral("--count"), QStringLiteral("1")},
                               environment()));
    ASSERT_TRUE(waitUntil([&] { return listener.output().contains("listening"); }, patience));
    DistributedNotificationCenter center(sessionBus->connect(QStringLiteral("e2e-reveal")));
    ASSERT_TRUE(center.post(QLatin1String(RAMessages::revealItem),
                            {{QStringLiteral("itemID"), QStringLiteral("42")}}));
    ASSERT_TRUE(listener.waitForExit(patience));
    EXPECT_TRUE(listener.output().contains("RARevealItemMessage itemID=42\n"))
        << listener.output().toStdString();
}

} // namespace
