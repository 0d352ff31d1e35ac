// The application controller in this process, on private D-Bus buses: a notification daemon stand-in
// on the session bus and a logind stand-in on the system bus, both started before anything here
// touches D-Bus. The cog animation, notifications and their clicks, power-off and termination, and
// the launch without a tray.
#include "RAController.h"
#include "DesktopNotifications.h"
#include "DownloadsWindow.h"
#include "RAImageButton.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAMainInterface.h"
#include "RASettings.h"
#include "RAStatusItem.h"
#include "TestSupport.h"
#include "TrayStatusItem.h"
#include "ViewListItem.h"
#include "ViewListView.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

using testsupport::waitUntil;

namespace {

// Limit for the waits on D-Bus traffic, downloads and the window, which depend on other processes
// getting their turn.
constexpr int patience = 15000;

// Owns the home, both buses and the two daemons for the whole run. Qt opens its shared session and
// system connections once per process and keeps them, so both addresses are exported here, before
// the first test body can ask for a connection. The members are static so that tests reach the
// daemons by class name.
class Buses : public testing::Environment {
public:
    void SetUp() override
    {
        home = std::make_unique<testsupport::TempHome>();
        session = std::make_unique<testsupport::PrivateBus>();
        ASSERT_TRUE(session->start(home->environment()));
        qputenv("DBUS_SESSION_BUS_ADDRESS", session->address().toLocal8Bit());
        notifications = std::make_unique<testsupport::NotificationDaemonMock>();
        ASSERT_TRUE(notifications->start(*session, home->environment()));
        system = std::make_unique<testsupport::PrivateBus>();
        ASSERT_TRUE(system->start(home->environment()));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", system->address().toLocal8Bit());
        logind = std::make_unique<testsupport::LogindMock>();
        ASSERT_TRUE(logind->start(*system, home->environment()));
    }
    // Each daemon stops before the bus it is connected to. The home goes last, because everything
    // else was started with its environment.
    void TearDown() override
    {
        logind.reset();
        system.reset();
        notifications.reset();
        session.reset();
        home.reset();
    }
    static std::unique_ptr<testsupport::TempHome> home;
    static std::unique_ptr<testsupport::PrivateBus> session;
    static std::unique_ptr<testsupport::NotificationDaemonMock> notifications;
    static std::unique_ptr<testsupport::PrivateBus> system;
    static std::unique_ptr<testsupport::LogindMock> logind;
};
std::unique_ptr<testsupport::TempHome> Buses::home;
std::unique_ptr<testsupport::PrivateBus> Buses::session;
std::unique_ptr<testsupport::NotificationDaemonMock> Buses::notifications;
std::unique_ptr<testsupport::PrivateBus> Buses::system;
std::unique_ptr<testsupport::LogindMock> Buses::logind;
// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it; nothing here may.
testing::Environment *const buses = testing::AddGlobalTestEnvironment(new Buses);

// Records instead of drawing. Image names are kept in call order, so a test can compare a whole
// animation, and show() calls are counted to catch a second one.
struct RecordingStatusItem : RAStatusItem {
    bool isAvailable() const override { return available; }
    void show() override { ++shown; }
    void setImage(const QString &name) override { images.append(name); }
    bool available = true;
    int shown = 0;
    QStringList images;
};

// Gives each test known settings, no saved queue, an empty notification record and a server that
// never answers. The item controller is shared by the whole process, so TearDown has to end it or
// its items would leak into the next test.
class RAControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The first use of sessionBus() fixes the connection for good. If something connected
        // elsewhere before, the mock's name is missing on it, and the test stops here rather than
        // sending notifications to a real desktop.
        ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("org.freedesktop.Notifications")))
            << "this process reached another session bus first";
        // Settings outlive a test, so the ones relied on are written anew each time; the folder is
        // a fresh one per test, with no files left from earlier downloads.
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), m_folder.path());
        RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
        RASettings::setValue(QLatin1String(RASettings::pulsateIcon), true);
        // Has to come before the item controller is created. The power-off test, for one, leaves a
        // saved queue behind.
        QFile::remove(RAItemController::queueFilePath());
        QFile::remove(RAItemController::cacheFilePath());
        // The daemon lives across tests, while the download test expects exactly one recorded
        // call.
        ASSERT_TRUE(Buses::notifications->clearCalls());
        ASSERT_TRUE(m_silent.start());
    }
    void TearDown() override
    {
        // Asks whether there is an instance first, so that sharedInstance() is not called just to
        // clean up. The window is released afterwards, because the controller was given bare
        // pointers to it and to its list.
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        m_window.reset();
    }
    // The item controller with a real window and list, as the main interface connects them.
    RAItemController *itemController()
    {
        RAItemController *controller = RAItemController::sharedInstance();
        // Happens once per test; later calls return the same controller with the same window. The
        // fixture keeps ownership of the window.
        if (!m_window) {
            m_window = std::make_unique<DownloadsWindow>();
            m_window->awakeFromNib();
            controller->setListView(m_window->listView());
            controller->setWindow(m_window.get());
        }
        return controller;
    }
    // A download from this address stays running until the test stops it, as the server accepts
    // the request and sends nothing back.
    QString silentURL(const QString &name) const { return m_silent.url(name); }
    // Returns the row numbers in ascending order, so comparing with a list checks both which rows
    // are selected and that no others are. Needs the window, so itemController() must have been
    // called before.
    QList<int> selectedRows() const
    {
        QList<int> rows;
        for (int index = 0; index < m_window->listView()->numberOfListItems(); ++index)
            if (m_window->listView()->listItemAtIndex(index)->isSelected())
                rows.append(index);
        return rows;
    }

    QTemporaryDir m_folder;
    testsupport::SilentServer m_silent;
    std::unique_ptr<DownloadsWindow> m_window;
};

// Asks for initialValue rather than the stored value, because SetUp has already written three of
// these settings.
TEST_F(RAControllerTest, SettingsStartFromTheirInitialValues)
{
    struct Case {
        const char *key;
        QVariant value;
    };
    const Case cases[] = {
        {RASettings::maxDownloads, 4},           {RASettings::torrentPort, 9090},
        {RASettings::natTraversal, false},       {RASettings::pulsateIcon, true},
        {RASettings::autoDownload, false},       {RASettings::autoPlay, false},
        {RASettings::itunesAdd, false},          {RASettings::itunesPlaylistAdd, false},
        {RASettings::itunesGenreSet, false},     {RASettings::itunesAudioOnly, true},
        {RASettings::itunesPlaylist, QString()}, {RASettings::itunesGenre, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(RASettings::initialValue(QLatin1String(c.key)), c.value);
    }
    // The desktop's download folder, ~/Downloads without XDG folders, whether it exists yet or not.
    const QString downloads = QDir::homePath() + QStringLiteral("/Downloads");
    // Asked once with the folder gone and once with it in place; both answers must be the same
    // path.
    QDir(downloads).removeRecursively();
    EXPECT_EQ(RASettings::initialValue(QLatin1String(RASettings::downloadFolder)).toString(), downloads);
    ASSERT_TRUE(QDir().mkpath(downloads));
    EXPECT_EQ(RASettings::initialValue(QLatin1String(RASettings::downloadFolder)).toString(), downloads);
    QDir(downloads).removeRecursively();
}

TEST_F(RAControllerTest, CogSwingsThroughItsFramesWhileADownloadRunsAndRestsOtherwise)
{
    RAItemController *controller = itemController();
    RecordingStatusItem status;
    RAController app(&status);
    app.awakeFromNib();
    // awakeFromNib shows the status item once and gives it the plain cog before any tick.
    EXPECT_EQ(status.images, QStringList{QStringLiteral("cog")});
    EXPECT_EQ(status.shown, 1);

    // Ticks are called here one after the other, with no event loop in between, so the timer the
    // controller arms each time never fires during the count.
    auto tick = [&](int times) {
        // Cleared first, so the result holds just the images of this batch.
        status.images.clear();
        for (int n = 0; n < times; ++n)
            app.cogAnimation();
        return status.images;
    };
    // With nothing downloading, a tick sets the plain cog and leaves the frame counter at 0.
    EXPECT_EQ(tick(2), (QStringList{QStringLiteral("cog"), QStringLiteral("cog")}));
    EXPECT_EQ(RAController::animationFrame(), 0);

    // The silent server keeps this download running through all the ticks below.
    controller->addItem({{QStringLiteral("url"), silentURL(QStringLiteral("a.bin"))},
                         {QStringLiteral("itemID"), QStringLiteral("a")},
                         {QStringLiteral("action"), true}});
    RAItem *item = controller->items().at(0);
    ASSERT_TRUE(item->isDownloading());
    QStringList swing;
    // Frames count from 0 but image names from 1, so frame 0 is "cog1" and frame 19 is "cog20".
    // The 41 ticks go up through 20 frames, down through 19 and up again by two; the turning
    // points 19 and 0 appear once, not twice.
    for (int frame : {0,  1,  2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 18,
                      17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7,  6,  5,  4,  3,  2,  1,  0,  1,  2})
        swing.append(QStringLiteral("cog%1").arg(frame + 1));
    EXPECT_EQ(tick(static_cast<int>(swing.size())), swing);

    // Switched off mid-swing: the plain cog, and the swing starts again from its first frame.
    RASettings::setValue(QLatin1String(RASettings::pulsateIcon), false);
    EXPECT_EQ(tick(1), QStringList{QStringLiteral("cog")});
    RASettings::setValue(QLatin1String(RASettings::pulsateIcon), true);
    EXPECT_EQ(tick(2), (QStringList{QStringLiteral("cog1"), QStringLiteral("cog2")}));

    // The setting is on again here, so the plain cog now comes from the missing download alone.
    item->cancelEnclosure(false);
    EXPECT_EQ(tick(1), QStringList{QStringLiteral("cog")});

    // The timer keeps ticking on its own, one tick every 0.1 seconds.
    status.images.clear();
    // At that rate about twenty ticks fit into the 2000 ms; asking for three leaves room for a
    // busy machine.
    EXPECT_TRUE(waitUntil([&] { return status.images.size() >= 3; }, 2000));
}

// Follows the whole chain: nginx serves the file, the item finishes, the daemon records a Notify
// call, and a click signal from the daemon shows the window and selects the row.
TEST_F(RAControllerTest, FinishedDownloadIsAnnouncedAndItsClickBringsTheItemForward)
{
    testsupport::Nginx nginx;
    QTemporaryDir root;
    ASSERT_TRUE(
        testsupport::writeFile(root.path() + QStringLiteral("/Episode 1.mp3"), QByteArray(5000, 'e')));
    ASSERT_TRUE(nginx.start(root.path()));

    RAItemController *controller = itemController();
    RecordingStatusItem status;
    RAController app(&status);
    app.awakeFromNib();
    app.applicationWillFinishLaunching();
    // Takes row 0, so that the announced item is in row 1 and its selection cannot be mistaken for
    // a default first row.
    controller->addItem({{QStringLiteral("url"), silentURL(QStringLiteral("other.bin"))},
                         {QStringLiteral("itemID"), QStringLiteral("other")}});
    const QString url = nginx.url(QStringLiteral("/Episode%201.mp3"));
    controller->addItem({{QStringLiteral("url"), url},
                         {QStringLiteral("itemID"), QStringLiteral("e1")},
                         {QStringLiteral("action"), true}});
    RAItem *item = controller->findItemForURL(url);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(waitUntil([&] { return item->wasDownloaded(); }, patience));

    QList<QVariantList> calls;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Assigned inside the condition, so the record that ended the wait is the one checked
            // below.
            calls = Buses::notifications->notifyCalls();
            return !calls.isEmpty();
        },
        patience));
    ASSERT_EQ(calls.size(), 1);
    const QVariantList &call = calls.at(0);
    // The indexes follow Notify's parameters: application name, replaced id, icon, summary, body,
    // actions, hints and expiry.
    ASSERT_EQ(call.size(), 8);
    EXPECT_EQ(call.at(0).toString(), QStringLiteral("rivoAgent"));
    // D-Bus is strictly typed, so the types matter as much as the values: a signed id would not
    // match the method's signature. Id 0 replaces no earlier notification.
    EXPECT_EQ(call.at(1).userType(), QMetaType::UInt);
    EXPECT_EQ(call.at(1).toUInt(), 0u);
    EXPECT_EQ(call.at(2).toString(), QString());
    // The name as the address spells it.
    EXPECT_EQ(call.at(3).toString(), QStringLiteral("Episode%201.mp3"));
    EXPECT_EQ(call.at(4).toString(), QStringLiteral("Download finished!"));
    const QStringList actions = call.at(5).toStringList();
    // Actions come as a flat list of key and label, so one action makes two entries. The key
    // "default" stands for a click on the notification itself.
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions.at(0), QStringLiteral("default"));
    EXPECT_FALSE(actions.at(1).isEmpty());
    const QVariant urgency = call.at(6).toMap().value(QStringLiteral("urgency"));
    // The urgency hint is a byte, with 1 for normal; the -1 below leaves the expiry to the daemon.
    EXPECT_EQ(urgency.userType(), QMetaType::UChar);
    EXPECT_EQ(urgency.toUInt(), 1u);
    EXPECT_EQ(call.at(7).userType(), QMetaType::Int);
    EXPECT_EQ(call.at(7).toInt(), -1);

    // The daemon numbers its notifications from 1. Its answer to Notify may still be on its way to the
    // agent when the call shows up in the daemon's record, and a click before it would be dropped.
    ASSERT_TRUE(waitUntil([&] { return app.notifications()->isPosted(1); }, patience));
    // Hidden and deselected first, so that only the click can account for a visible window and a
    // selected row.
    m_window->hide();
    controller->listView()->deselectListItems();
    ASSERT_TRUE(Buses::notifications->emitActionInvoked(1, QStringLiteral("default")));
    ASSERT_TRUE(waitUntil([&] { return m_window->isVisible(); }, patience));
    EXPECT_EQ(selectedRows(), QList<int>{1});

    // Clicks on notifications the agent never posted, or on something else than the notification
    // itself, change nothing.
    m_window->hide();
    controller->listView()->deselectListItems();
    // Attached after the first click, so the count starts at 0 here.
    QSignalSpy clicks(app.notifications(), &DesktopNotifications::clicked);
    ASSERT_TRUE(Buses::notifications->emitActionInvoked(77, QStringLiteral("default")));
    ASSERT_TRUE(Buses::notifications->emitActionInvoked(1, QStringLiteral("other")));
    // The daemon's signals arrive in the order it sent them: once this click is in, the two before it
    // have been handled, and they made no click.
    ASSERT_TRUE(Buses::notifications->emitActionInvoked(1, QStringLiteral("default")));
    ASSERT_TRUE(waitUntil([&] { return clicks.count() >= 1; }, patience));
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_TRUE(m_window->isVisible());

    // Once the item is gone, its notification leads nowhere: the click is handled and changes nothing.
    m_window->hide();
    controller->listView()->deselectListItems();
    controller->removeItem(item);
    ASSERT_TRUE(Buses::notifications->emitActionInvoked(1, QStringLiteral("default")));
    // The spy still holds the earlier click, hence 2. Waiting for it proves that this click was
    // handled before the window is found to be still hidden.
    ASSERT_TRUE(waitUntil([&] { return clicks.count() == 2; }, patience));
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_TRUE(selectedRows().isEmpty());
    app.applicationWillTerminate();
}

// Runs both ways of ending, first logind's signal and then normal termination, and checks that the
// second finds nothing left to do and leaves the saved queue alone.
TEST_F(RAControllerTest, PowerOffThenTerminationCleansUpOnce)
{
    RAItemController *controller = itemController();
    controller->awakeFromNib();
    RecordingStatusItem status;
    RAController app(&status);
    app.awakeFromNib();
    app.applicationWillFinishLaunching();
    controller->addItem({{QStringLiteral("url"), silentURL(QStringLiteral("long.bin"))},
                         {QStringLiteral("itemID"), QStringLiteral("long")},
                         {QStringLiteral("action"), true}});
    ASSERT_TRUE(controller->items().at(0)->isDownloading());
    app.applicationDidFinishLaunching();
    // The spy keeps its count after the controller is deleted. From the shutdown on, the
    // controller pointer dangles, so the checks below go through instanceExists() and the queue
    // file.
    QSignalSpy destroyed(controller, &QObject::destroyed);

    // The argument true announces a shutdown that is about to begin; logind sends false once it is
    // over.
    ASSERT_TRUE(Buses::logind->emitSignal(QStringLiteral("PrepareForShutdown"), true));
    ASSERT_TRUE(waitUntil([] { return !RAItemController::instanceExists(); }, patience));
    EXPECT_TRUE(app.hasTerminated());
    EXPECT_EQ(destroyed.count(), 1);
    const QByteArray saved = testsupport::readFile(RAItemController::queueFilePath());
    ASSERT_EQ(QJsonDocument::fromJson(saved).array().size(), 1);
    // The stopped download kept where it was, for the next start.
    EXPECT_EQ(
        QJsonDocument::fromJson(saved).array().at(0).toObject().value(QLatin1String("fileURL")).toString(),
        silentURL(QStringLiteral("long.bin")));

    // Termination afterwards: no second clean-up, no new, empty queue written over the saved one.
    app.applicationWillTerminate();
    EXPECT_FALSE(RAItemController::instanceExists());
    EXPECT_EQ(testsupport::readFile(RAItemController::queueFilePath()), saved);
    // Later ticks show the plain cog.
    status.images.clear();
    app.cogAnimation();
    EXPECT_EQ(status.images, QStringList{QStringLiteral("cog")});
}

// Uses the real RAMainInterface with its own status item. The rest of the test has meaning just
// without a tray, so that is asserted first.
TEST_F(RAControllerTest, WithoutATrayTheWindowIsShownAtStartEvenWithAnEmptyQueue)
{
    RAMainInterface interface;
    ASSERT_FALSE(interface.statusItem()->isAvailable());
    EXPECT_EQ(interface.statusItem()->image(), QStringLiteral("cog"));
    EXPECT_FALSE(interface.window()->isVisible());
    interface.finishLaunching();
    EXPECT_TRUE(interface.window()->isVisible());
    EXPECT_EQ(RAItemController::sharedInstance()->itemCount(), 0);
    EXPECT_EQ(interface.window()->countField()->text(), QStringLiteral("0 downloads"));
    // Ends the item controller while the interface's window still exists; TearDown would run after
    // the interface has left scope.
    interface.controller()->applicationWillTerminate();
    EXPECT_FALSE(RAItemController::instanceExists());
}

// A mock file manager joins the session bus, with the same string as its bus name and interface.
// ShowItems takes a list of addresses and a startup id, hence the signature "ass", and returns
// nothing.
TEST_F(RAControllerTest, RowButtonsRevealTheFileInTheFileManagerAndAskToPlayIt)
{
    testsupport::DBusObjectMock fileManager;
    const QString name = QStringLiteral("org.freedesktop.FileManager1");
    ASSERT_TRUE(fileManager.start(*Buses::session, Buses::home->environment(), name,
                                  QStringLiteral("/org/freedesktop/FileManager1"), name));
    ASSERT_TRUE(fileManager.addMethod(QStringLiteral("ShowItems"), QStringLiteral("ass"), QString()));

    // The file has the decoded name of the address below, "a song.mp3" for "a%20song.mp3", and the
    // stated 2048 bytes. That makes the item count as downloaded without any transfer.
    const QString path = m_folder.path() + QStringLiteral("/a song.mp3");
    ASSERT_TRUE(testsupport::writeFile(path, QByteArray(2048, 's')));
    RAItemController *controller = itemController();
    controller->addItem({{QStringLiteral("url"), silentURL(QStringLiteral("a%20song.mp3"))},
                         {QStringLiteral("itemID"), QStringLiteral("song")},
                         {QStringLiteral("length"), 2048}});
    m_window->show();
    // The clicks are aimed at widgets, so the window has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    ViewListItem *row = m_window->listView()->listItemAtIndex(0);
    ASSERT_TRUE(controller->items().at(0)->wasDownloaded());

    QTest::mouseClick(row->infoButtonView(), Qt::LeftButton);
    QList<QVariantList> calls;
    ASSERT_TRUE(waitUntil(
        [&] {
            calls = fileManager.calls(QStringLiteral("ShowItems"));
            return !calls.isEmpty();
        },
        patience));
    // The file manager is given file addresses, not paths, so the space in the name has to arrive
    // as %20.
    EXPECT_EQ(calls.at(0).value(0).toStringList(),
              QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)});

    QSignalSpy played(controller, &RAItemController::playRequested);
    QTest::mouseClick(row->playButtonView(), Qt::LeftButton);
    // Checked without a wait, so the signal has to come from within the click itself.
    ASSERT_EQ(played.count(), 1);
    EXPECT_EQ(played.at(0).at(0).value<RAItem *>(), controller->items().at(0));
}

// The lowest, middle and highest values pin the scale: -2 becomes low, 0 normal and 2 critical.
TEST(DesktopNotificationsTest, PriorityBecomesUrgency)
{
    EXPECT_EQ(DesktopNotifications::urgencyForPriority(-2), 0);
    EXPECT_EQ(DesktopNotifications::urgencyForPriority(0), 1);
    EXPECT_EQ(DesktopNotifications::urgencyForPriority(2), 2);
}

} // namespace
