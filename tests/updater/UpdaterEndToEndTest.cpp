// The whole update road against nginx on loopback (https with a certificate the updater is told to
// trust, basic authentication with the password in gnome-keyring), with the feed reader's stand-in
// running from the old bundle as a process named "rivo".
#include "AuthenticatedMove.h"
#include "RIWindow.h"
#include "Road.h"
#include "UpdateServer.h"
#include "UpdaterTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

using testsupport::readFile;
using testsupport::waitUntil;
using updatertest::Road;
using updatertest::UpdateServer;
using updatertest::ZipEntry;

namespace {

constexpr int patience = 20000;

class UpdaterEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        session = std::make_unique<testsupport::KeyringSession>();
        ASSERT_TRUE(session->start());
        ASSERT_EQ(updatertest::runTool(QStringLiteral("secret-tool"),
                                       {QStringLiteral("store"), QStringLiteral("--label=rivoUpdater"),
                                        QStringLiteral("service"), QStringLiteral("rivoUpdater"),
                                        QStringLiteral("account"), QLatin1String(UpdateServer::user)},
                                       UpdateServer::password, session->environment()),
                  0);
    }
    static void TearDownTestSuite() { session.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        record = dir.filePath(QStringLiteral("record"));
        qputenv("RIVO_TEST_RECORD", QFile::encodeName(record));
        oldBundle = dir.filePath(QStringLiteral("apps/rivo.app"));
        ASSERT_TRUE(updatertest::makeBundle(oldBundle, "old"));
    }
    void TearDown() override
    {
        endStartedFeedReaders();
        qunsetenv("RIVO_TEST_RECORD");
        qunsetenv("RIVO_TEST_IGNORE_TERM");
        updatertest::writeUpdaterSettings({});
    }
    // The versions the updater starts run detached: end them by the ids they recorded.
    void endStartedFeedReaders()
    {
        for (const QByteArray &line : readFile(record).split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 3 && words[0] == "started") {
                const pid_t pid = static_cast<pid_t>(words[1].toLong());
                if (pid > 0 && !readFile(record).contains("quit " + words[1] + ' '))
                    ::kill(pid, SIGKILL);
            }
        }
    }

    void publish(const QList<ZipEntry> &entries, const QString &folder = QString())
    {
        ASSERT_TRUE(updatertest::writeZip((folder.isEmpty() ? server.distFolder() : folder) + QStringLiteral("/rivo.zip"),
                                          entries));
    }
    QList<std::pair<QString, QString>> settings(const QString &folderURL) const
    {
        return {{QStringLiteral("archiveURL"), folderURL},
                {QStringLiteral("serverUser"), QLatin1String(UpdateServer::user)},
                {QStringLiteral("productWebPage"), QStringLiteral("https://rivo.example.org/")},
                {QStringLiteral("caCertificates"), server.certificate()},
                {QStringLiteral("defaultInstallPath"), oldBundle},
                {QStringLiteral("bundleIdentifier"), QStringLiteral("org.rivo.test-nobody-has-this")}};
    }
    QStringList recordLines() const
    {
        QStringList lines = QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString &line : lines)
            line = line.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ') + line.section(QLatin1Char(' '), 2);
        return lines;
    }
    bool startOldFeedReader()
    {
        if (!feedReader.start(oldBundle + QStringLiteral("/Contents/MacOS/rivo"), {},
                              QProcessEnvironment::systemEnvironment()))
            return false;
        return waitUntil([this] { return recordLines().contains(QStringLiteral("started old")); }, patience);
    }

    static std::unique_ptr<testsupport::KeyringSession> session;

    QTemporaryDir dir;
    UpdateServer server;
    QString record;
    QString oldBundle;
    testsupport::OwnedProcess feedReader;
};

std::unique_ptr<testsupport::KeyringSession> UpdaterEndToEndTest::session;

TEST_F(UpdaterEndToEndTest, TheProgramReplacesTheRunningFeedReaderStartsTheNewOneAndQuits)
{
    publish(updatertest::bundleEntries("new"));
    ASSERT_TRUE(startOldFeedReader());

    // The updater as a user starts it: its own home, settings file and temporary folder.
    testsupport::TempHome home;
    QSettings file(home.home() + QStringLiteral("/.config/rivo/rivoUpdater.conf"), QSettings::IniFormat);
    for (const auto &[key, value] : settings(server.httpsFolderURL()))
        file.setValue(key, value);
    file.setValue(QStringLiteral("defaultInstallPath"), dir.filePath(QStringLiteral("not-here/rivo.app")));
    file.sync();
    const QString temporary = dir.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temporary));
    QProcessEnvironment environment = home.environment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session->bus().address());
    environment.insert(QStringLiteral("RIVO_TEST_RECORD"), record);
    environment.insert(QStringLiteral("TMPDIR"), temporary);
    testsupport::OwnedProcess updater;
    ASSERT_TRUE(updater.start(QStringLiteral(RIVO_UPDATER_PATH), {}, environment));

    ASSERT_TRUE(updater.waitForExit(patience)) << updater.output().toStdString();
    EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(updater.exitCode(), 0) << updater.output().toStdString();
    EXPECT_TRUE(feedReader.waitForExit(5000)) << "the old feed reader quits on SIGTERM";
    ASSERT_TRUE(waitUntil([this] { return recordLines().contains(QStringLiteral("started new")); }, patience));
    EXPECT_EQ(recordLines(), (QStringList{QStringLiteral("started old"), QStringLiteral("quit old"),
                                          QStringLiteral("started new")}));

    // Replaced where the running copy ran from, nothing left aside, the temporary folder gone.
    EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("new"));
    EXPECT_TRUE(QFileInfo(oldBundle + QStringLiteral("/Contents/MacOS/rivo")).isExecutable());
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("apps"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("rivo.app")});
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("not-here"))));
    EXPECT_EQ(updatertest::treeOf(temporary), QStringList{});

    // One challenge, answered once with the keyring's password; the User-Agent as the server sees it.
    const QList<QByteArray> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    const QByteArray userAgent = "Velo/3.0 (Mac OS X; ppc i386; https://rivo.example.org/)";
    EXPECT_TRUE(requests[0].startsWith("401|/dist/rivo.zip|" + userAgent + "|")) << requests[0].toStdString();
    EXPECT_TRUE(requests[1].startsWith("200|/dist/rivo.zip|" + userAgent + "|")) << requests[1].toStdString();
    EXPECT_TRUE(requests[1].endsWith(
        "|Basic " + (QByteArray(UpdateServer::user) + ':' + UpdateServer::password).toBase64()));
}

TEST_F(UpdaterEndToEndTest, WithAPublicKeyOnlyAGoodSignatureInstalls)
{
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    ASSERT_EQ(updatertest::runTool(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                                               QStringLiteral("ed25519"), QStringLiteral("-out"), key}),
              0);
    QByteArray publicKey;
    ASSERT_EQ(updatertest::runTool(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), key,
                                                               QStringLiteral("-pubout")},
                                   {}, QProcessEnvironment::systemEnvironment(), &publicKey),
              0);
    publish(updatertest::bundleEntries("new"));
    const QString archive = server.distFolder() + QStringLiteral("/rivo.zip");
    const QString signature = archive + QStringLiteral(".sig");
    auto sign = [&](const QString &file) {
        return updatertest::runTool(QStringLiteral("openssl"),
                                    {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                                     QStringLiteral("-inkey"), key, QStringLiteral("-in"), file,
                                     QStringLiteral("-out"), signature}) == 0;
    };
    const QString other = dir.filePath(QStringLiteral("other.zip"));
    ASSERT_TRUE(testsupport::writeFile(other, "another archive"));

    struct Case {
        const char *name;
        std::function<bool()> prepare;
        bool installs;
    };
    const Case cases[] = {
        {"missing signature", [&] { return !QFileInfo::exists(signature) || QFile::remove(signature); }, false},
        {"signature of another archive", [&] { return sign(other); }, false},
        {"good signature", [&] { return sign(archive); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.prepare());
        auto values = settings(server.httpsFolderURL());
        values.append({QStringLiteral("archivePublicKey"), QString::fromLatin1(publicKey)});
        updatertest::writeUpdaterSettings(values);
        Road road;
        road.start();
        ASSERT_TRUE(road.waitForEnd(patience));
        if (c.installs) {
            EXPECT_EQ(road.sheet(), nullptr) << road.sheetTitle().toStdString();
            EXPECT_EQ(road.terminations, 1);
            EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("new"));
            EXPECT_TRUE(waitUntil([this] { return recordLines().contains(QStringLiteral("started new")); }, patience));
        } else {
            EXPECT_EQ(road.sheetTitle(), QStringLiteral("Could not download new version"));
            EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("old"));
            EXPECT_EQ(updatertest::treeOf(road.controller.temporaryFolder()), QStringList{});
            road.dismissSheet();
            EXPECT_EQ(road.terminations, 1);
        }
    }
}

// The road asks the running feed reader to quit as the download starts; when it fails after that, the
// user gets the installed feed reader back, and a feed reader that was not running stays that way.
TEST_F(UpdaterEndToEndTest, AFailedUpdateStartsTheFeedReaderItAskedToQuitAgain)
{
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    ASSERT_EQ(updatertest::runTool(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                                               QStringLiteral("ed25519"), QStringLiteral("-out"), key}),
              0);
    QByteArray pem;
    ASSERT_EQ(updatertest::runTool(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), key,
                                                               QStringLiteral("-pubout")},
                                   {}, QProcessEnvironment::systemEnvironment(), &pem),
              0);
    // What a user copies from between the PEM lines.
    const QString bareKey = QString::fromLatin1(pem.split('\n').value(1));
    const QString archive = server.distFolder() + QStringLiteral("/rivo.zip");
    const QString address = server.httpsFolderURL() + QStringLiteral("rivo.zip");

    struct Case {
        const char *name;
        std::function<bool()> publish;
        QString publicKey;
        bool running;
        QString title;
        QString details;
    };
    const auto nothing = [&] { return !QFileInfo::exists(archive) || QFile::remove(archive); };
    const auto bundle = [&] { return nothing() && updatertest::writeZip(archive, updatertest::bundleEntries("new")); };
    const Case cases[] = {
        {"nothing published", nothing, {}, true, QStringLiteral("Could not download new version"),
         QStringLiteral("The server answered 404 Not Found for ") + address},
        {"not an archive", [&] { return nothing() && testsupport::writeFile(archive, "not a zip"); }, {}, true,
         QStringLiteral("Could not install new version!"), QStringLiteral("The archive ") + address +
                                                               QStringLiteral(" cannot be expanded: Not a zip archive")},
        {"no signature beside the archive", bundle, bareKey, true, QStringLiteral("Could not download new version"),
         QStringLiteral("The server answered 404 Not Found for ") + address + QStringLiteral(".sig")},
        {"a signature that does not match", [&] { return bundle() && testsupport::writeFile(archive + ".sig", QByteArray(64, 's')); },
         bareKey, true, QStringLiteral("Could not download new version"),
         QStringLiteral("The signature ") + address + QStringLiteral(".sig does not verify")},
        {"nothing published, no feed reader running", nothing, {}, false,
         QStringLiteral("Could not download new version"), QStringLiteral("The server answered 404 Not Found for ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(archive + QStringLiteral(".sig"));
        ASSERT_TRUE(c.publish());
        QFile::remove(record);
        if (c.running) {
            ASSERT_TRUE(startOldFeedReader());
        }
        auto values = settings(server.httpsFolderURL());
        values.append({QStringLiteral("archivePublicKey"), c.publicKey});
        updatertest::writeUpdaterSettings(values);
        Road road;
        road.start();
        ASSERT_TRUE(road.waitForEnd(patience));
        EXPECT_EQ(road.sheetTitle(), c.title);
        EXPECT_TRUE(road.sheetDetails().startsWith(c.details)) << road.sheetDetails().toStdString();
        const QStringList expected = c.running ? QStringList{QStringLiteral("started old"), QStringLiteral("quit old"),
                                                             QStringLiteral("started old")}
                                               : QStringList{};
        if (c.running) {
            EXPECT_TRUE(waitUntil([&] { return recordLines() == expected; }, patience)) << recordLines().join(QLatin1Char(',')).toStdString();
            EXPECT_TRUE(feedReader.waitForExit(5000));
        } else {
            QTest::qWait(2 * RIController::restartPollMs);
            EXPECT_EQ(recordLines(), expected);
        }
        road.dismissSheet();
        EXPECT_EQ(road.terminations, 1);
        EXPECT_EQ(road.controller.exitCode(), 1);
        EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("old"));
        endStartedFeedReaders();
    }
}

TEST_F(UpdaterEndToEndTest, AHostileOrIncompleteArchiveInstallsNothing)
{
    QList<ZipEntry> hostile = updatertest::bundleEntries("new");
    hostile.append({QStringLiteral("rivo.app/../../escaped"), ZipEntry::File, "x", 0644, {}});
    QList<ZipEntry> noExecutable = updatertest::bundleEntries("new");
    noExecutable.removeIf([](const ZipEntry &entry) { return entry.path.endsWith(QLatin1String("MacOS/rivo")); });
    for (const QList<ZipEntry> &entries : {hostile, noExecutable}) {
        SCOPED_TRACE(entries.size());
        publish(entries);
        updatertest::writeUpdaterSettings(settings(server.httpsFolderURL()));
        const QStringList before = updatertest::treeOf(dir.path());
        Road road;
        road.start();
        ASSERT_TRUE(road.waitForEnd(patience));
        EXPECT_EQ(road.sheetTitle(), QStringLiteral("Could not install new version!"));
        EXPECT_EQ(road.sheetMessage(), QStringLiteral("There was a problem installing the new version into \"%1\"")
                                           .arg(dir.filePath(QStringLiteral("apps"))));
        EXPECT_EQ(updatertest::treeOf(road.controller.temporaryFolder()), QStringList{});
        EXPECT_EQ(updatertest::treeOf(dir.path()), before);
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(road.controller.temporaryFolder()).absolutePath() +
                                       QStringLiteral("/escaped")));
        EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("old"));
        EXPECT_FALSE(road.controller.canAbort());
        road.dismissSheet();
        EXPECT_EQ(road.terminations, 1);
    }
}

TEST_F(UpdaterEndToEndTest, AFeedReaderThatWillNotQuitHoldsTheRoadAndTheAbortButtonDoesNothing)
{
    publish(updatertest::bundleEntries("new"));
    updatertest::writeUpdaterSettings(settings(server.httpsFolderURL()));
    qputenv("RIVO_TEST_IGNORE_TERM", "1");
    ASSERT_TRUE(startOldFeedReader());
    qunsetenv("RIVO_TEST_IGNORE_TERM");

    Road road;
    road.start();
    ASSERT_TRUE(waitUntil([&] { return road.controller.status() == QStringLiteral("Quitting rivo..."); }, patience));
    EXPECT_EQ(road.controller.installPath(), oldBundle) << "the running copy fixes the install path";
    EXPECT_FALSE(road.controller.canAbort());
    QTest::mouseClick(road.controller.window()->abortButton(), Qt::LeftButton);
    road.controller.window()->close();
    // Past the first 4-second wait the road still waits, and the window's event loop keeps running.
    EXPECT_FALSE(waitUntil([&] { return road.terminations > 0 || road.sheet(); }, 5000));
    EXPECT_EQ(road.controller.status(), QStringLiteral("Quitting rivo..."));
    EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("old"));

    ::kill(static_cast<pid_t>(feedReader.process()->processId()), SIGKILL);
    ASSERT_TRUE(road.waitForEnd(patience));
    EXPECT_EQ(road.sheet(), nullptr) << road.sheetTitle().toStdString();
    EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("new"));
    EXPECT_TRUE(waitUntil([this] { return recordLines().contains(QStringLiteral("started new")); }, patience));
}

// Root may write anywhere, so the folder is made read-only with a bind mount, which needs the mount
// namespace the test program runs in (it is then process 1 of its own namespace). The stand-ins for
// the elevation program record their arguments; "grant" makes the folder writable again before it
// runs them, as an administrator's rights would.
TEST_F(UpdaterEndToEndTest, AnInstallFolderTheUserCannotWriteGoesThroughTheElevationCommand)
{
    if (::getpid() != 1)
        GTEST_SKIP() << "needs a mount namespace of its own (unshare)";
    const QString folder = dir.filePath(QStringLiteral("apps"));
    ASSERT_EQ(updatertest::runTool(QStringLiteral("mount"), {QStringLiteral("--bind"), folder, folder}), 0);
    struct Unmount {
        QString folder;
        ~Unmount() { updatertest::runTool(QStringLiteral("umount"), {folder}); }
    } unmount{folder};
    ASSERT_EQ(updatertest::runTool(QStringLiteral("mount"),
                                   {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), folder}),
              0);
    ASSERT_FALSE(FileManager::canReplace(oldBundle));

    const QString log = dir.filePath(QStringLiteral("elevation.log"));
    const QString refuse = dir.filePath(QStringLiteral("refuse"));
    const QString grant = dir.filePath(QStringLiteral("grant"));
    ASSERT_TRUE(testsupport::writeFile(refuse, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nexit 1\n").arg(log).toUtf8()));
    ASSERT_TRUE(testsupport::writeFile(
        grant, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nmount -o remount,bind,rw '%2' && exec \"$@\"\n")
                   .arg(log, folder)
                   .toUtf8()));
    for (const QString &script : {refuse, grant})
        ::chmod(QFile::encodeName(script).constData(), 0755);
    publish(updatertest::bundleEntries("new"));

    for (const QString &elevation : {refuse, grant}) {
        SCOPED_TRACE(elevation.toStdString());
        QFile::remove(log);
        auto values = settings(server.httpsFolderURL());
        values.append({QStringLiteral("elevationCommand"), elevation});
        updatertest::writeUpdaterSettings(values);
        Road road;
        road.start();
        ASSERT_TRUE(road.waitForEnd(patience));
        const QList<QByteArray> arguments = readFile(log).split('\n');
        ASSERT_GE(arguments.size(), 7);
        EXPECT_EQ(arguments[0], "/usr/bin/env");
        EXPECT_EQ(arguments[2], "DST_PATH=" + QFile::encodeName(oldBundle));
        EXPECT_EQ(arguments[3], "TMP_PATH=" + QFile::encodeName(dir.filePath(QStringLiteral("apps/rivo.old.app"))));
        if (elevation == refuse) {
            EXPECT_EQ(road.sheetTitle(), QStringLiteral("Cannot install new version!"));
            EXPECT_EQ(road.sheetMessage(), QStringLiteral("You need admin privileges to install into \"%1\"").arg(folder));
            EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("old"));
            road.dismissSheet();
        } else {
            EXPECT_EQ(road.sheet(), nullptr) << road.sheetTitle().toStdString();
            EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("new"));
            EXPECT_EQ(updatertest::treeOf(folder).filter(QStringLiteral("old")), QStringList{});
            EXPECT_TRUE(waitUntil([this] { return recordLines().contains(QStringLiteral("started new")); }, patience));
        }
        EXPECT_EQ(road.terminations, 1);
    }
}

TEST_F(UpdaterEndToEndTest, WrongCredentialsAreTriedOnceThenTheDownloadFails)
{
    publish(updatertest::bundleEntries("new"));
    auto values = settings(server.httpsFolderURL());
    values.append({QStringLiteral("serverUser"), QStringLiteral("mallory")});
    updatertest::writeUpdaterSettings(values);
    Road road;
    road.start();
    ASSERT_TRUE(road.waitForEnd(patience));
    EXPECT_EQ(road.sheetTitle(), QStringLiteral("Could not download new version"));
    const QList<QByteArray> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[0].startsWith("401|")) << requests[0].toStdString();
    EXPECT_TRUE(requests[1].startsWith("401|")) << requests[1].toStdString();
    EXPECT_TRUE(requests[1].endsWith("|Basic " + QByteArray("mallory:").toBase64()));
    EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("old"));
    road.dismissSheet();
}

TEST_F(UpdaterEndToEndTest, AnArchiveCompressedInTransferArrivesWhole)
{
    publish(updatertest::bundleEntries("new"), server.gzipFolder());
    updatertest::writeUpdaterSettings(settings(server.gzipFolderURL()));
    Road road;
    road.start();
    ASSERT_TRUE(road.waitForEnd(patience));
    EXPECT_EQ(road.sheet(), nullptr) << road.sheetTitle().toStdString();
    EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("new"));
    EXPECT_TRUE(server.requests().last().startsWith("200|/gzip/rivo.zip|"));
    EXPECT_TRUE(server.requests().last().contains("gzip")) << server.requests().last().toStdString();
}

TEST_F(UpdaterEndToEndTest, AnUntrustedCertificateIsADownloadFailure)
{
    publish(updatertest::bundleEntries("new"));
    auto values = settings(server.httpsFolderURL());
    values.removeIf([](const auto &pair) { return pair.first == QLatin1String("caCertificates"); });
    updatertest::writeUpdaterSettings(values);
    Road road;
    road.start();
    ASSERT_TRUE(road.waitForEnd(patience));
    EXPECT_EQ(road.sheetTitle(), QStringLiteral("Could not download new version"));
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(updatertest::bundleVersion(oldBundle), QByteArray("old"));
    road.dismissSheet();
}

} // namespace
