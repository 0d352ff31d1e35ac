// The downloads window's five keys on the offscreen platform, fed by the real item controller, which
// posts to the feed reader on a private session bus, with the player box in the window as the agent has
// it (and a real sound to hide): each key acts once per press while the window is the active one, and
// none acts while another window has the focus. Also the main interface's wiring of the tray's
// Preferences… to the preferences window.
#include "DistributedNotificationCenter.h"
#include "DownloadsWindow.h"
#include "MediaFiles.h"
#include "RAController.h"
#include "RAItemController.h"
#include "RAMainInterface.h"
#include "RAPlayerBox.h"
#include "RAPrefController.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "TrayStatusItem.h"
#include "ViewListItem.h"
#include "ViewListView.h"

#include <QAction>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using testsupport::waitUntil;

namespace {

// The feed reader's side of the session bus, started before anything here touches D-Bus.
class SessionBus : public testing::Environment {
public:
    void SetUp() override
    {
        // The home comes first because the bus is started with its environment; TearDown lets go
        // of the two in the opposite order.
        home = std::make_unique<testsupport::TempHome>();
        bus = std::make_unique<testsupport::PrivateBus>();
        ASSERT_TRUE(bus->start(home->environment()));
        // Set for the whole process, so code that later asks for the session bus gets the private
        // one. The system bus address leads nowhere, which keeps the machine's own bus out of the
        // tests.
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toLocal8Bit());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
    }
    void TearDown() override
    {
        bus.reset();
        home.reset();
    }
    // Static so that a fixture can reach the bus without holding the environment object. Both are
    // set before the first test and gone after the last.
    static inline std::unique_ptr<testsupport::TempHome> home;
    static inline std::unique_ptr<testsupport::PrivateBus> bus;
};
// Registration happens while statics are initialised, ahead of the test run. GoogleTest takes
// ownership of the environment, so the pointer is never deleted here.
testing::Environment *const sessionBus = testing::AddGlobalTestEnvironment(new SessionBus);

// One row of the key table: the name labels failures, the number is what hotKey() is asked for,
// and the last two are what press() types.
struct Key {
    const char *name;
    int number;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};
// The order is fixed: tests pick a key by index and compare actedCounts() position by position.
// The index is the number less one, so keys[3] is Ctrl+Shift+R with number 4, and its count is the
// fourth.
const Key keys[] = {
    {"Ctrl+W", 1, Qt::Key_W, Qt::ControlModifier},
    {"Ctrl+Shift+Q", 2, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier},
    {"Ctrl+Shift+H", 3, Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier},
    {"Ctrl+Shift+R", 4, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier},
    {"Ctrl+A", 5, Qt::Key_A, Qt::ControlModifier},
};

// Puts the real controller, window and player box together and counts how often each key acts.
// Tests press keys through press(), then compare actedCounts() and the visible effects; TearDown
// adds to each test the check that no key had two holders.
class DownloadsWindowKeysTest : public MediaTest {
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
        RASettings::setValue(QLatin1String(RASettings::itunesAdd), false);
        RASettings::setValue(QLatin1String(RASettings::autoPlay), false);
        controller = RAItemController::sharedInstance();
        controller->awakeFromNib();
        window = std::make_unique<DownloadsWindow>();
        window->awakeFromNib();
        controller->setListView(window->listView());
        controller->setWindow(window.get());
        window->bindCount();
        // The player box holds the hide-player key, as in the agent.
        player = new RAPlayerBox(window.get());
        controller->setPlayer(player);
        window->resize(420, 400);
        window->makeKeyAndOrderFront();
        // The keys act only in the active window, so a press before this point could be lost and
        // look like a broken key.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // A second connection to the private bus plays the feed reader, so a revealed item really
        // crosses the bus before a test sees it.
        feedReader = std::make_unique<DistributedNotificationCenter>(
            SessionBus::bus->connect(QStringLiteral("feed-reader")));
        ASSERT_TRUE(feedReader->observe(QLatin1String(RAMessages::revealItem)));
        // Each key adds exactly one spy to activated, which keeps that list aligned with the
        // table. A key for which the window has no QShortcut is counted through the player's hide
        // action instead, and adds nothing to ambiguous.
        for (const Key &key : keys) {
            if (QShortcut *shortcut = window->hotKey(key.number)) {
                activated.push_back(std::make_unique<QSignalSpy>(shortcut, &QShortcut::activated));
                ambiguous.push_back(std::make_unique<QSignalSpy>(shortcut, &QShortcut::activatedAmbiguously));
            } else {
                activated.push_back(
                    std::make_unique<QSignalSpy>(player->hidePlayerAction(), &QAction::triggered));
            }
        }
        // A key that reaches an action ambiguously shows only in Qt's log.
        ambiguousLines() = 0;
        // Qt takes a plain function pointer here, so the lambda can capture nothing and counts
        // through a static function. It passes nothing on to the earlier handler while it is
        // installed.
        previousHandler =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
                if (text.contains(QLatin1String("Ambiguous")))
                    ++ambiguousLines();
            });
    }
    void TearDown() override
    {
        // The earlier handler goes back first, so messages logged during the rest of the teardown
        // are neither swallowed nor counted.
        qInstallMessageHandler(previousHandler);
        EXPECT_EQ(ambiguousLines(), 0) << "a key has two holders";
        for (const auto &spy : ambiguous)
            EXPECT_EQ(spy->count(), 0) << "a key has two holders";
        // Asked first so that sharedInstance() is not called when no controller is left. The
        // clean-up comes before the window goes, because the controller was handed the window, its
        // list view and the player.
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        window.reset();
    }
    static int &ambiguousLines()
    {
        // One counter serves all tests in the process, which is why SetUp sets it back to zero.
        static int lines = 0;
        return lines;
    }

    // Queued, never started: nothing here goes to the network.
    void addRows(int count)
    {
        for (int n = 0; n < count; ++n) {
            // Numbering goes on from the present queue length, so repeated calls give distinct
            // addresses and IDs. On an empty queue addRows(3) makes item-0 to item-2, and the row
            // index matches the ID.
            const int id = static_cast<int>(controller->items().size());
            controller->addItem(
                {{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/file%1.mp3").arg(id)},
                 {QStringLiteral("itemID"), QStringLiteral("item-%1").arg(id)}});
        }
    }
    // Reads the selection from the rows themselves, in ascending order, so a test can compare it
    // with a plain list.
    QList<int> selected() const
    {
        QList<int> rows;
        for (int index = 0; index < window->listView()->numberOfListItems(); ++index)
            if (window->listView()->listItemAtIndex(index)->isSelected())
                rows.append(index);
        return rows;
    }
    // The key goes to the given widget whether or not its window is active, which lets a test type
    // at a window in the background.
    void press(QWidget *target, const Key &key) { QTest::keyClick(target, key.key, key.modifiers); }
    // How often each key acted, in table order.
    QList<int> actedCounts() const
    {
        QList<int> counts;
        for (const auto &spy : activated)
            counts.append(static_cast<int>(spy->count()));
        return counts;
    }
    // Enough time for a message posted on the bus to come back to the feed reader's side.
    static void settle()
    {
        // The condition never holds, so the wait runs its full 300 ms. Tests use it before
        // checking that nothing, or nothing more, has arrived.
        waitUntil([] { return false; }, 300);
    }

    RAItemController *controller = nullptr;
    std::unique_ptr<DownloadsWindow> window;
    // Built on the window and not deleted here; not to be used once the window is reset.
    RAPlayerBox *player = nullptr;
    QtMessageHandler previousHandler = nullptr;
    std::unique_ptr<DistributedNotificationCenter> feedReader;
    // One spy per key in table order, whereas ambiguous has entries only for the keys held by a
    // QShortcut and cannot be indexed by key.
    std::vector<std::unique_ptr<QSignalSpy>> activated;
    std::vector<std::unique_ptr<QSignalSpy>> ambiguous;
};

TEST_F(DownloadsWindowKeysTest, CtrlASelectsAllRowsOnce)
{
    addRows(3);
    ASSERT_TRUE(selected().isEmpty());
    press(window.get(), keys[4]);
    EXPECT_EQ(selected(), QList<int>({0, 1, 2}));
    // Selecting all rows twice would look the same as once; only the count tells them apart.
    EXPECT_EQ(actedCounts(), QList<int>({0, 0, 0, 0, 1}));
}

TEST_F(DownloadsWindowKeysTest, CtrlShiftRPostsTheSelectedItemOnceAndNothingWithoutASelection)
{
    QSignalSpy posted(feedReader.get(), &DistributedNotificationCenter::received);
    addRows(3);
    press(window.get(), keys[3]);
    settle();
    EXPECT_EQ(posted.count(), 0);
    EXPECT_EQ(actedCounts(), QList<int>({0, 0, 0, 1, 0})) << "the key acted, and found nothing to reveal";

    window->listView()->selectListItem(window->listView()->listItemAtIndex(1));
    press(window.get(), keys[3]);
    ASSERT_TRUE(waitUntil([&] { return posted.count() >= 1; }, 5000));
    // The wait above ends at the first message; this pause gives a second one time to arrive, so
    // that the count of one means something.
    settle();
    ASSERT_EQ(posted.count(), 1);
    // The signal's second argument is the message's map. Row 1 was selected, and addRows() gave it
    // the ID item-1.
    EXPECT_EQ(posted.at(0).at(1).toMap().value(QStringLiteral("itemID")).toString(),
              QStringLiteral("item-1"));
}

TEST_F(DownloadsWindowKeysTest, CtrlShiftHWithNoMovieChangesNothing)
{
    addRows(2);
    window->listView()->selectListItem(window->listView()->listItemAtIndex(0));
    const QRect frame = window->geometry();
    press(window.get(), keys[2]);
    EXPECT_EQ(window->geometry(), frame);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(player->isHidden());
    EXPECT_EQ(selected(), QList<int>({0}));
    EXPECT_EQ(window->listView()->numberOfListItems(), 2);
    // Unlike Ctrl+Shift+R without a selection, which acts and finds nothing, this key does not
    // even trigger its action while no player is showing.
    EXPECT_EQ(actedCounts(), QList<int>({0, 0, 0, 0, 0}));
}

TEST_F(DownloadsWindowKeysTest, CtrlShiftHHidesAPlayingSoundOnce)
{
    RAItem *sound = finishedItem(QStringLiteral("tone.wav"));
    controller->playItem(sound);
    ASSERT_FALSE(player->isHidden());
    ASSERT_TRUE(player->hidePlayerAction()->isEnabled());
    press(window.get(), keys[2]);
    EXPECT_TRUE(player->isHidden());
    EXPECT_FALSE(player->isMovieLoaded());
    EXPECT_EQ(controller->itemInPlay(), nullptr);
    EXPECT_EQ(actedCounts(), QList<int>({0, 0, 1, 0, 0}));
    press(window.get(), keys[2]);
    // The counts add up over the test, so an unchanged 1 means the second press did nothing.
    EXPECT_EQ(actedCounts(), QList<int>({0, 0, 1, 0, 0})) << "nothing left to hide";
}

TEST_F(DownloadsWindowKeysTest, CtrlWHidesTheWindowAndCtrlShiftQAsksToQuit)
{
    QSignalSpy quit(window.get(), &DownloadsWindow::quitRequested);
    // Quit is pressed before Ctrl+W, since the latter hides the window and a hidden window is no
    // longer the active one.
    press(window.get(), keys[1]);
    EXPECT_EQ(quit.count(), 1);
    EXPECT_TRUE(window->isVisible()) << "quitting is the application's business";

    press(window.get(), keys[0]);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(RAItemController::instanceExists()) << "closing only hides";
    EXPECT_EQ(actedCounts(), QList<int>({1, 1, 0, 0, 0}));
}

TEST_F(DownloadsWindowKeysTest, NoKeyActsWhileAnotherWindowHasTheFocus)
{
    QSignalSpy posted(feedReader.get(), &DistributedNotificationCenter::received);
    QSignalSpy quit(window.get(), &DownloadsWindow::quitRequested);
    RAItem *sound = finishedItem(QStringLiteral("tone.wav"));
    // A playing sound, an unselected row and a selected one give the keys something to do, so that
    // the zeros below show keys held back and not keys without work.
    controller->playItem(sound);
    addRows(1);
    window->listView()->selectListItem(window->listView()->listItemAtIndex(0));
    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    for (const Key &key : keys) {
        SCOPED_TRACE(key.name);
        // Typed at the focused window and then straight at the downloads window; neither way may
        // set a key off.
        press(&other, key);
        press(window.get(), key);
    }
    settle();
    EXPECT_EQ(actedCounts(), QList<int>({0, 0, 0, 0, 0}));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(player->isHidden());
    EXPECT_EQ(selected(), QList<int>({0}));
    EXPECT_EQ(posted.count(), 0);
    EXPECT_EQ(quit.count(), 0);

    // Back in the downloads window, the keys work again.
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    press(window.get(), keys[4]);
    // Two rows: the sound's own and the one from addRows(1).
    EXPECT_EQ(selected(), QList<int>({0, 1}));
}

// Qt shows what follows the tab in the menu's shortcut column. If the action also held the
// sequence, it would compete with the window's own shortcut, and Qt would report the press as
// ambiguous instead of running either.
TEST_F(DownloadsWindowKeysTest, TheMenuItemsShowTheirKeysWithoutHoldingThem)
{
    EXPECT_TRUE(window->selectAllAction()->text().endsWith(QStringLiteral("\tCtrl+A")));
    EXPECT_TRUE(window->revealItemAction()->text().endsWith(QStringLiteral("\tCtrl+Shift+R")));
    EXPECT_EQ(window->quitAction()->text(), QStringLiteral("Quit\tCtrl+Shift+Q"));
    EXPECT_TRUE(window->selectAllAction()->shortcut().isEmpty());
    EXPECT_TRUE(window->revealItemAction()->shortcut().isEmpty());
    EXPECT_TRUE(window->quitAction()->shortcut().isEmpty());
}

TEST(MainInterface, PreferencesInTheTrayMenuOpensThePreferencesWindow)
{
    // Declared outside the inner block so that the folder outlives the interface using it.
    QTemporaryDir folder;
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), folder.path());
    {
        RAMainInterface interface;
        EXPECT_FALSE(RAPrefController::instanceExists()) << "the window is loaded on first use";
        // The signal is emitted directly, standing in for a click in the tray menu, so the test
        // needs no tray.
        Q_EMIT interface.statusItem()->preferencesRequested();
        ASSERT_TRUE(RAPrefController::instanceExists());
        QWidget *prefs = RAPrefController::sharedInstance()->window();
        EXPECT_TRUE(QTest::qWaitForWindowActive(prefs));
        prefs->close();
        Q_EMIT interface.statusItem()->preferencesRequested();
        EXPECT_EQ(RAPrefController::sharedInstance()->window(), prefs) << "shown again, not rebuilt";
        EXPECT_TRUE(prefs->isVisible());
        interface.controller()->applicationWillTerminate();
    }
    // Checked after the block: once the application has terminated and the interface is destroyed,
    // the preferences controller must be gone too.
    EXPECT_FALSE(RAPrefController::instanceExists());
}

// Without a tray the downloads window is all there is: its File menu opens the preferences and quits.
TEST(MainInterface, TheWindowsFileMenuOpensThePreferencesAndQuits)
{
    QTemporaryDir folder;
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), folder.path());
    {
        RAMainInterface interface;
        QAction *preferences = interface.window()->preferencesAction();
        ASSERT_NE(preferences, nullptr);
        EXPECT_EQ(preferences->text(), QStringLiteral("Preferences…"));
        EXPECT_FALSE(RAPrefController::instanceExists());
        preferences->trigger();
        ASSERT_TRUE(RAPrefController::instanceExists());
        EXPECT_TRUE(QTest::qWaitForWindowActive(RAPrefController::sharedInstance()->window()));

        QSignalSpy quit(interface.window(), &DownloadsWindow::quitRequested);
        interface.window()->quitAction()->trigger();
        EXPECT_EQ(quit.count(), 1);
        interface.controller()->applicationWillTerminate();
    }
    EXPECT_FALSE(RAPrefController::instanceExists());
}

TEST(DownloadsWindowPlace, SizeAndPositionComeBackAtTheNextStart)
{
    // Clears any stored place so the first window starts from its defaults; the same call at the
    // end keeps this test's place from reaching later ones.
    RASettings::setValue(QLatin1String(DownloadsWindow::geometryKey), QVariant());
    QRect left;
    {
        DownloadsWindow first;
        first.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
        first.setGeometry(QRect(first.geometry().topLeft() + QPoint(37, 21), QSize(610, 455)));
        // Read back instead of reusing the numbers above, so the comparison is with the place the
        // window really had.
        left = first.geometry();
        first.hide();
    }
    DownloadsWindow next;
    // The size must be there as soon as the window is constructed; the full geometry is compared
    // only once it is on screen.
    EXPECT_EQ(next.size(), left.size());
    next.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&next));
    EXPECT_EQ(next.geometry(), left);
    next.hide();
    RASettings::setValue(QLatin1String(DownloadsWindow::geometryKey), QVariant());
}

} // namespace
