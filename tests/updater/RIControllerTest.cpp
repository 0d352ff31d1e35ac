// The update controller and its window on the offscreen platform: the first state, the download
// failure sheet, and the abort button while downloading.
#include "RIWindow.h"
#include "Road.h"
#include "UpdateServer.h"
#include "UpdaterTestSupport.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using updatertest::Road;

namespace {

TEST(RIControllerWindow, OpensWithTheFirstTextsBoundToTheFields)
{
    updatertest::writeUpdaterSettings({});
    Road road;
    RIController &controller = road.controller;
    RIWindow *window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(controller.status(), QStringLiteral("Downloading new version.."));
    EXPECT_EQ(controller.subStatus(), QString());
    EXPECT_EQ(controller.progress(), 0);
    EXPECT_EQ(controller.fileLength(), 0);
    EXPECT_TRUE(controller.canAbort());
    EXPECT_TRUE(controller.installPath().isEmpty());
    EXPECT_EQ(window->progressBar()->maximum(), 0) << "indeterminate until the download starts";
    EXPECT_EQ(window->statusLine()->text(), QStringLiteral("Downloading new version.."));

    // The window follows the fields, it is never set by hand.
    controller.setStatus(QStringLiteral("Installing new version..."));
    controller.setSubStatus(QStringLiteral("1.5Kb of ?Mb"));
    controller.setCanAbort(false);
    EXPECT_EQ(window->statusLine()->text(), QStringLiteral("Installing new version..."));
    EXPECT_EQ(window->subStatusLine()->text(), QStringLiteral("1.5Kb of ?Mb"));
    EXPECT_FALSE(window->abortButton()->isEnabled());
    window->close();
    EXPECT_EQ(road.terminations, 0) << "closing the window is the abort button, which does nothing now";
    controller.setCanAbort(true);
    window->close();
    EXPECT_EQ(road.terminations, 1);
}

TEST(RIControllerWindow, AnUnreachableOrUntrustedServerEndsInTheDownloadFailureSheet)
{
    struct Case {
        const char *archiveURL;
        const char *publicKey;
        // The sheet's message says only "a network problem"; its details and the log say which.
        QString cause;
    };
    const Case cases[] = {
        {"https://no-such-host.invalid/rivo/", "",
         QStringLiteral("Cannot download from https://no-such-host.invalid/rivo/rivo.zip: cannot resolve no-such-host.invalid")},
        // downloaded code must not come over plain http
        {"http://downloads.example.org/rivo/", "",
         QStringLiteral("Cannot download from http://downloads.example.org/rivo/rivo.zip: only https:// addresses")},
        {"ftp://127.0.0.1/rivo/", "", QStringLiteral("Cannot download from ftp://127.0.0.1/rivo/rivo.zip: only https://")},
        {"", "", QStringLiteral("The archiveURL setting is empty (") + qEnvironmentVariable("XDG_CONFIG_HOME") +
                     QStringLiteral("/rivo/rivoUpdater.conf)")},
        // a key that cannot check anything stops the road before anything is downloaded
        {"https://127.0.0.1:1/rivo/", "MCowBQYDK2VwAyEA",
         QStringLiteral("The archivePublicKey setting is not an Ed25519 public key")},
    };
    static QStringList logged;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.archiveURL);
        updatertest::writeUpdaterSettings({{QStringLiteral("archiveURL"), QLatin1String(c.archiveURL)},
                                           {QStringLiteral("archivePublicKey"), QLatin1String(c.publicKey)}});
        Road road;
        logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &text) { logged.append(text); });
        road.start();
        const bool ended = road.waitForEnd(10000);
        qInstallMessageHandler(previous);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(logged.join(QLatin1Char('\n')).contains(c.cause)) << logged.join(QLatin1Char('\n')).toStdString();
        ASSERT_NE(road.sheet(), nullptr);
        EXPECT_EQ(road.sheetTitle(), QStringLiteral("Could not download new version"));
        EXPECT_EQ(road.sheetMessage(), QStringLiteral("There may be a network problem. Please try again later."));
        EXPECT_TRUE(road.sheetDetails().startsWith(c.cause)) << road.sheetDetails().toStdString();
        EXPECT_EQ(road.sheet()->icon(), QMessageBox::Critical);
        EXPECT_EQ(road.sheet()->windowModality(), Qt::WindowModal);
        ASSERT_EQ(road.answers().size(), 1);
        EXPECT_EQ(road.answers().first()->text(), QStringLiteral("OK"));
        EXPECT_EQ(road.terminations, 0);
        road.dismissSheet();
        EXPECT_EQ(road.terminations, 1);
        EXPECT_EQ(road.controller.exitCode(), 1) << "scripts can tell a failed update";
    }
}

TEST(RIControllerWindow, TheAbortButtonQuitsAtOnceWhileDownloading)
{
    testsupport::SilentServer server;
    ASSERT_TRUE(server.start());
    updatertest::writeUpdaterSettings({{QStringLiteral("archiveURL"), server.url(QStringLiteral("/dist/"))}});
    Road road;
    road.start();
    RIWindow *window = road.controller.window();
    EXPECT_EQ(window->progressBar()->maximum(), 100) << "determinate while downloading";
    EXPECT_TRUE(road.controller.canAbort());
    EXPECT_EQ(road.controller.temporaryFolder().startsWith(QDir::tempPath() + QStringLiteral("/rivoUpdater-")), true);
    QTest::mouseClick(window->abortButton(), Qt::LeftButton);
    EXPECT_EQ(road.terminations, 1);
    EXPECT_EQ(road.controller.exitCode(), 0) << "the user's own abort is no failure";
}

TEST(RIControllerWindow, AServerErrorEndsInTheDownloadFailureSheet)
{
    updatertest::UpdateServer server;
    ASSERT_TRUE(server.start()) << server.errorText().toStdString();
    // Nothing is published under open/.
    updatertest::writeUpdaterSettings({{QStringLiteral("archiveURL"), server.openFolderURL()}});
    Road road;
    road.start();
    ASSERT_TRUE(road.waitForEnd(20000));
    EXPECT_EQ(road.sheetTitle(), QStringLiteral("Could not download new version"));
    EXPECT_EQ(road.sheetDetails(), QStringLiteral("The server answered 404 Not Found for ") + server.openFolderURL() +
                                       QStringLiteral("rivo.zip"));
    EXPECT_TRUE(server.requests().last().startsWith("404|/open/rivo.zip|")) << server.requests().last().toStdString();
    road.dismissSheet();
}

TEST(RIControllerInstallPath, TheDesktopEntriesThenTheDefaultSkippingTemporaryPlaces)
{
    const QString applications = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    ASSERT_TRUE(QDir().mkpath(applications));
    const QString byIdentifier = applications + QStringLiteral("/org.rivo.install-path-test.desktop");
    const QString byName = applications + QStringLiteral("/rivo.desktop");
    auto entry = [](const QString &lines) { return ("[Desktop Entry]\nType=Application\nName=rivo\n" + lines).toUtf8(); };
    struct Case {
        const char *name;
        QByteArray identifierEntry; // empty: no such entry
        QByteArray nameEntry;
        QString defaultInstallPath; // empty: the built-in default
        QString expected;
    };
    const Case cases[] = {
        {"identifier's Exec", entry(QStringLiteral("Exec=/opt/one/rivo.app/Contents/MacOS/rivo %U\n")), {}, {},
         QStringLiteral("/opt/one/rivo.app")},
        {"quoted Exec with a blank", entry(QStringLiteral("Exec=\"/opt/with space/rivo.app/Contents/MacOS/rivo\" %F\n")),
         {}, {}, QStringLiteral("/opt/with space/rivo.app")},
        {"identifier in a temporary place, then the name's Path",
         entry(QStringLiteral("Exec=/tmp/x/rivo.app/Contents/MacOS/rivo\n")),
         entry(QStringLiteral("Exec=rivo\nPath=/srv/apps/rivo.app\n")), {}, QStringLiteral("/srv/apps/rivo.app")},
        {"an Exec outside a bundle counts for nothing", entry(QStringLiteral("Exec=/usr/bin/rivo\n")), {}, {},
         QStringLiteral("/opt/rivo.app")},
        {"both temporary", entry(QStringLiteral("Exec=/var/tmp/rivo.app/Contents/MacOS/rivo\n")),
         entry(QStringLiteral("Path=/tmp/rivo.app\n")), QStringLiteral("/home/a/Apps/rivo.app"),
         QStringLiteral("/home/a/Apps/rivo.app")},
        {"no entries", {}, {}, {}, QStringLiteral("/opt/rivo.app")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(byIdentifier);
        QFile::remove(byName);
        if (!c.identifierEntry.isEmpty()) {
            ASSERT_TRUE(testsupport::writeFile(byIdentifier, c.identifierEntry));
        }
        if (!c.nameEntry.isEmpty()) {
            ASSERT_TRUE(testsupport::writeFile(byName, c.nameEntry));
        }
        QList<std::pair<QString, QString>> values = {{QStringLiteral("bundleIdentifier"), QStringLiteral("org.rivo.install-path-test")}};
        if (!c.defaultInstallPath.isEmpty())
            values.append({QStringLiteral("defaultInstallPath"), c.defaultInstallPath});
        updatertest::writeUpdaterSettings(values);
        Road road;
        road.controller._determineInstallPath();
        EXPECT_EQ(road.controller.installPath(), c.expected);
    }
    QFile::remove(byIdentifier);
    QFile::remove(byName);
    updatertest::writeUpdaterSettings({});
}

TEST(RIControllerWindow, AnswersWithoutALengthShowAnUnknownTotalAndRedirectsMustStayTrusted)
{
    const QByteArray body(300000, 'z');
    testsupport::FaultServer server([&body](const QByteArray &request, int) -> QByteArray {
        if (request.startsWith("GET /away/"))
            return "HTTP/1.1 302 Found\r\nLocation: http://downloads.example.org/rivo.zip\r\nContent-Length: 0\r\n\r\n";
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    });
    ASSERT_TRUE(server.listen());

    // The folder goes into the message as text: no format, no markup.
    const QString folder = QStringLiteral("/nowhere/100% <b>sure</b> %1 %@");
    updatertest::writeUpdaterSettings({{QStringLiteral("archiveURL"), server.url(QStringLiteral("/dist/"))},
                                       {QStringLiteral("defaultInstallPath"), folder + QStringLiteral("/rivo.app")},
                                       {QStringLiteral("bundleIdentifier"), QStringLiteral("org.rivo.test-nobody-has-this")}});
    {
        Road road;
        QStringList lines;
        QObject::connect(&road.controller, &RIController::subStatusChanged, [&] { lines.append(road.controller.subStatus()); });
        road.start();
        ASSERT_TRUE(road.waitForEnd(20000));
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.first().contains(QLatin1String(" of ?Mb"))) << lines.first().toStdString();
        EXPECT_LT(road.controller.fileLength(), 1024 * 1024) << "the size on disk, once expanding";
        // Not an archive: the installation fails, and nothing is left in the updater's folder.
        EXPECT_EQ(road.sheetTitle(), QStringLiteral("Could not install new version!"));
        EXPECT_EQ(road.sheetMessage(), QStringLiteral("There was a problem installing the new version into \"") + folder +
                                           QLatin1Char('"'));
        const auto *informative = road.sheet()->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(informative, nullptr);
        EXPECT_EQ(informative->textFormat(), Qt::PlainText);
        EXPECT_EQ(updatertest::treeOf(road.controller.temporaryFolder()), QStringList{});
        road.dismissSheet();
    }

    updatertest::writeUpdaterSettings({{QStringLiteral("archiveURL"), server.url(QStringLiteral("/away/"))}});
    Road road;
    road.start();
    ASSERT_TRUE(road.waitForEnd(20000));
    EXPECT_EQ(road.sheetTitle(), QStringLiteral("Could not download new version"));
    road.dismissSheet();
    updatertest::writeUpdaterSettings({});
}

} // namespace
