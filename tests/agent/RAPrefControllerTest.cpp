// The preferences window on the offscreen platform, in the test program's temporary home with real
// folders: its controls and the settings they store at once, the download-folder and library-folder
// menus and their folder chooser, the port and NAT switch (a recording stand-in for the engine's
// mapping answers; the real engine for the listening socket that moves), the mapping status in words,
// and an interface file that cannot be loaded.
#include "RAPrefController.h"
#include "ListeningPort.h"
#include "MediaLibrary.h"
#include "RAEnginePorts.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RASettings.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using testsupport::waitUntil;

namespace {

// Records what the window hands to the engine and answers the mapping status it is told to.
class RecordingEngine : public RAEnginePorts {
public:
    // Calls are kept in order and duplicates stay, so comparing the whole list proves how often
    // the window called as well as what it handed over.
    void setBindPort(int port) override { ports.append(port); }
    void setNatTraversal(bool on) override { natSwitches.append(on); }
    // The answer is whatever the test last put into status, and each call is counted, so a test
    // can tell whether the window is still polling.
    int natTraversalStatus() override
    {
        ++statusReads;
        return status;
    }
    QList<int> ports;
    QList<bool> natSwitches;
    int status = NatOff;
    int statusReads = 0;
};

// Every message logged while it lives.
class LogCapture {
public:
    // The handler is a plain function pointer, so its lambda can capture nothing and finds the
    // object through the static current. That is set before the handler is installed, because a
    // message may arrive as soon as it is in place.
    LogCapture()
    {
        current = this;
        previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &text) { current->lines.append(text); });
    }
    // The order mirrors the constructor: the earlier handler goes back first, and only then is
    // current cleared. The other way round, a message logged in between would reach the lambda
    // while current is null.
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    QStringList lines;

private:
    // One pointer serves the whole program, so only one capture may live at a time. A nested one
    // would take over the outer one's messages and leave current null when it ends.
    static inline LogCapture *current = nullptr;
    QtMessageHandler previous;
};

QString home()
{
    return QDir::homePath();
}

// Joins the path only; whether the folder exists is up to the caller. The result is absolute and
// has no trailing slash, the form the tests expect to find in the menus and settings.
QString folder(const QString &relative)
{
    return home() + QLatin1Char('/') + relative;
}

// The menu as the user reads it: item titles, "---" for a separator.
QStringList menuTitles(const QComboBox *popup)
{
    QStringList titles;
    for (int index = 0; index < popup->count(); ++index) {
        // A combo box has no item type for separators. Qt marks one by the text "separator" under
        // the accessible description role, so that is what tells it from an item with an empty
        // title.
        const bool separator =
            popup->itemData(index, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator");
        titles.append(separator ? QStringLiteral("---") : popup->itemText(index));
    }
    return titles;
}

// Gives the first match from the top, or -1 if there is none. In the menu Music, ---, Downloads,
// …, Music it gives 0, the extra folder, and not the standard Music folder further down.
int indexOfTitle(const QComboBox *popup, const QString &title)
{
    return popup->findText(title, Qt::MatchExactly);
}

// Each test starts from empty settings and no window. Tests store their settings first, then open
// the window, since its controls take their values from the store when it is loaded.
class RAPrefControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The store outlives a single test, so values left by an earlier test would otherwise show
        // up here as the user's own.
        QSettings(QStringLiteral("rivo"), QStringLiteral("rivoAgent")).clear();
        // The desktop names its videos folder "Movies" here, so the menu must take the user's own folders.
        ASSERT_TRUE(testsupport::writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") +
                                               QStringLiteral("/user-dirs.dirs"),
                                           "XDG_VIDEOS_DIR=\"$HOME/Movies\"\n"));
        // mkpath also succeeds for a folder that already exists, so this can run before every test
        // in the same home.
        for (const char *name : {"Downloads", "Desktop", "Documents", "Movies", "Music"})
            ASSERT_TRUE(QDir().mkpath(folder(QLatin1String(name))));
    }
    void TearDown() override
    {
        // The window is shared by the whole program. Without this the next test would get this
        // one's window, with its old values and a pointer to an engine that is gone.
        RAPrefController::releaseSharedInstance();
        RAPrefController::setInterfaceFile(QString());
    }

    // The window, loaded now that the test stored what it needs, talking to the recording engine.
    RAPrefController *open()
    {
        // Null means the interface could not be loaded, so callers check the result before they
        // use it. The recording engine has to be set again for each new window, because releasing
        // the old one loses it.
        RAPrefController *prefs = RAPrefController::sharedInstance();
        if (prefs)
            prefs->setEnginePorts(&engine);
        return prefs;
    }
    // Waits until the window is active, because keyboard focus and simulated keys depend on it.
    // Null stands for either failure, a window that did not load or one that did not become active
    // in time.
    RAPrefController *openAndShow()
    {
        RAPrefController *prefs = open();
        if (!prefs)
            return nullptr;
        prefs->showWindow();
        if (!QTest::qWaitForWindowActive(prefs->window()))
            return nullptr;
        return prefs;
    }
    // Controls carry the key of their setting as object name, so a settings key is enough to find
    // one. The result is null if the name is missing or belongs to a widget of another type.
    template <typename Control> Control *control(RAPrefController *prefs, const char *key)
    {
        return prefs->window()->findChild<Control *>(QLatin1String(key));
    }

    // A member of the fixture, so it is still alive when TearDown releases the window that points
    // to it.
    RecordingEngine engine;
};

TEST_F(RAPrefControllerTest, OneInstanceLoadedOnceAndGoneWhenReleased)
{
    RAPrefController *prefs = open();
    ASSERT_NE(prefs, nullptr);
    EXPECT_TRUE(RAPrefController::instanceExists());
    EXPECT_EQ(RAPrefController::sharedInstance(), prefs);
    EXPECT_EQ(prefs->window()->windowTitle(), QStringLiteral("rivoAgent Preferences"));
    EXPECT_FALSE(prefs->window()->isVisible());
    prefs->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(prefs->window()));
    QTest::keyClick(prefs->window(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(prefs->window()->isVisible());
    EXPECT_EQ(RAPrefController::sharedInstance(), prefs) << "closing only hides the window";
    prefs->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(prefs->window()));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // Escape goes to the widget that has the focus, as a real key press would, so this also shows
    // that the focused control does not swallow it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(prefs->window()->isVisible());

    // A QPointer turns null when its widget is destroyed, so the check below needs no dangling
    // pointer. No events run in between, so the window has to be gone by the time
    // releaseSharedInstance returns.
    const QPointer<QWidget> window = prefs->window();
    RAPrefController::releaseSharedInstance();
    EXPECT_FALSE(RAPrefController::instanceExists());
    EXPECT_TRUE(window.isNull());
}

// One way an interface file can fail, from no file at all to well-formed XML that describes no
// widget. The name serves as file name and as trace text.
struct BrokenFile {
    const char *name;
    QByteArray content; // empty: no file at all
};

TEST_F(RAPrefControllerTest, AnInterfaceFileThatCannotBeLoadedLogsAndOpensNoWindow)
{
    const QTemporaryDir dir;
    const BrokenFile cases[] = {
        {"missing", {}},
        {"not XML", "this is not a window description"},
        {"cut short", "<?xml version=\"1.0\"?><ui version=\"4.0\"><widget class=\"QWidget\" name=\"prefs"},
        {"no widget", "<?xml version=\"1.0\"?><ui version=\"4.0\"><class>RAPrefController</class></ui>"},
    };
    for (const BrokenFile &broken : cases) {
        SCOPED_TRACE(broken.name);
        const QString path = dir.path() + QLatin1Char('/') + QLatin1String(broken.name) + ".ui";
        // For "missing" nothing is written, so the path handed over below names a file that does
        // not exist.
        if (!broken.content.isEmpty()) {
            ASSERT_TRUE(testsupport::writeFile(path, broken.content));
        }
        RAPrefController::setInterfaceFile(path);
        // The list of top-level widgets is compared before and after, so a file that fails
        // halfway, like the one cut short, must not leave a stray window behind.
        const QWidgetList before = QApplication::topLevelWidgets();
        // Created anew for each case, so the count below covers one attempt only: the message must
        // appear exactly once, neither missing nor repeated by a second layer.
        LogCapture log;
        EXPECT_EQ(RAPrefController::sharedInstance(), nullptr);
        EXPECT_FALSE(RAPrefController::instanceExists());
        EXPECT_EQ(log.lines.count(QStringLiteral("Malformed nib file.")), 1)
            << log.lines.join('\n').toStdString();
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::topLevelWidgets(), before);
    }
    // The next try reads the file again: mended, it loads.
    RAPrefController::setInterfaceFile(QString());
    // An earlier failure must not be remembered. The empty path set above returns to the normal
    // interface file, and the same call that gave null four times now gives a window.
    EXPECT_NE(RAPrefController::sharedInstance(), nullptr);
}

// One stored download folder and the menu it should lead to. Title and folder are both given
// because two items can share a title and differ only in the folder behind it.
struct MenuCase {
    const char *name;
    QString downloadFolder; // empty: nothing stored
    QStringList titles;
    QString selected;       // the title of the selected item
    QString selectedFolder; // the folder it stands for
};

TEST_F(RAPrefControllerTest, FolderMenuHoldsTheStandardFoldersAndAnyOtherFolderAboveThem)
{
    const QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir().mkpath(elsewhere.path() + QStringLiteral("/Volumes/Media/Podcasts")));
    ASSERT_TRUE(QDir().mkpath(elsewhere.path() + QStringLiteral("/disk/Music")));
    const QString podcasts = elsewhere.path() + QStringLiteral("/Volumes/Media/Podcasts");
    const QString otherMusic = elsewhere.path() + QStringLiteral("/disk/Music");
    // Seven entries: five folders, a separator and Other…. A stored folder that is none of the
    // five adds its own item and a separator on top, which makes nine.
    const QStringList standard = {"Downloads", "Desktop", "Documents", "Movies", "Music", "---", "Other…"};
    const MenuCase cases[] = {
        {"the Desktop", folder("Desktop"), standard, "Desktop", folder("Desktop")},
        {"nothing stored: the download folder, first in the menu", QString(), standard, "Downloads",
         folder("Downloads")},
        {"the videos folder", folder("Movies"), standard, "Movies", folder("Movies")},
        {"written with ~ and a slash", QStringLiteral("~/Music/"), standard, "Music", folder("Music")},
        {"a folder of its own", podcasts, QStringList{"Podcasts", "---"} + standard, "Podcasts", podcasts},
        {"the same name elsewhere is another folder", otherMusic, QStringList{"Music", "---"} + standard,
         "Music", otherMusic},
    };
    for (const MenuCase &menu : cases) {
        SCOPED_TRACE(menu.name);
        // Each case needs an empty store. Without this the second case, which stores nothing,
        // would still see the Desktop folder of the first and select that.
        QSettings(QStringLiteral("rivo"), QStringLiteral("rivoAgent")).clear();
        // An empty field leaves the key unset instead of storing an empty text, so the case tests
        // the initial value.
        if (!menu.downloadFolder.isEmpty())
            RASettings::setValue(QLatin1String(RASettings::downloadFolder), menu.downloadFolder);
        RAPrefController *prefs = open();
        ASSERT_NE(prefs, nullptr);
        const QComboBox *popup = prefs->folderPopup();
        EXPECT_EQ(menuTitles(popup), menu.titles);
        EXPECT_EQ(popup->currentText(), menu.selected);
        EXPECT_EQ(popup->currentData().toString(), menu.selectedFolder);
        for (int index = 0; index < popup->count(); ++index) {
            // Separators are skipped because Qt makes them disabled items; every other entry must
            // be one the user can pick.
            if (menuTitles(popup).at(index) == QLatin1String("---"))
                continue;
            EXPECT_TRUE(popup->model()->flags(popup->model()->index(index, 0)) & Qt::ItemIsEnabled);
        }
        EXPECT_EQ(popup->itemData(indexOfTitle(popup, "Movies")).toString(), folder("Movies"));
        EXPECT_FALSE(popup->itemIcon(indexOfTitle(popup, "Documents")).isNull());
        // Other… starts the chooser in the current folder.
        EXPECT_EQ(popup->itemData(popup->count() - 1).toString(), menu.selectedFolder);
        // The menu is built from the settings when the window loads, so the next case needs a new
        // window and not the shared one again.
        RAPrefController::releaseSharedInstance();
    }
}

TEST_F(RAPrefControllerTest, ChoosingAStandardFolderStoresItWithoutRebuildingTheMenu)
{
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), folder("Desktop"));
    RAPrefController *prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    QComboBox *popup = prefs->folderPopup();
    const QStringList before = menuTitles(popup);
    // A combo box emits activated only when the user picks an item, not when code sets the index.
    // Emitting it by hand runs the window's handler without opening the pop-up list; the current
    // index stays as it was.
    Q_EMIT popup->activated(indexOfTitle(popup, "Music"));
    EXPECT_EQ(RASettings::stringValue(QLatin1String(RASettings::downloadFolder)), folder("Music"));
    EXPECT_EQ(menuTitles(popup), before);
    EXPECT_EQ(prefs->folderChooser(), nullptr);
}

TEST_F(RAPrefControllerTest, OtherOpensAFolderChooserSheetAndTheChosenFolderGetsItsOwnItem)
{
    const QTemporaryDir media;
    const QString podcasts = media.path() + QStringLiteral("/Volumes/Media/Podcasts");
    ASSERT_TRUE(QDir().mkpath(podcasts));
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), folder("Documents"));
    RAPrefController *prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    QComboBox *popup = prefs->folderPopup();
    // Other… is the last item whether or not a folder of its own stands on top, so count() - 1
    // finds it in both menus.
    Q_EMIT popup->activated(popup->count() - 1);

    QFileDialog *chooser = prefs->folderChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->parentWidget(), prefs->window());
    EXPECT_EQ(chooser->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(chooser->isVisible());
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Select A Directory"));
    EXPECT_EQ(chooser->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(chooser->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_FALSE(chooser->testOption(QFileDialog::ReadOnly)) << "the user may make a new folder";
    // Cleaned before comparing, so a trailing slash or a doubled separator in the dialog's path
    // makes no difference.
    EXPECT_EQ(QDir::cleanPath(chooser->directory().absolutePath()), folder("Documents"));
    // Asking again while it is open brings the same chooser forward.
    Q_EMIT popup->activated(popup->count() - 1);
    EXPECT_EQ(prefs->folderChooser(), chooser);

    chooser->setDirectory(QFileInfo(podcasts).path());
    // selectFile stands in for the user's click on the folder. The parent is opened first so that
    // the folder is an entry of the directory shown.
    chooser->selectFile(podcasts);
    // What the chooser's Open button does.
    static_cast<QDialog *>(chooser)->accept();
    EXPECT_EQ(RASettings::stringValue(QLatin1String(RASettings::downloadFolder)), podcasts);
    EXPECT_EQ(menuTitles(popup),
              QStringList({"Podcasts", "---", "Downloads", "Desktop", "Documents", "Movies", "Music", "---", "Other…"}));
    // The new folder's item stands at 0 and must also be the selected one, so the pop-up no longer
    // rests on Other…, which the user picked.
    EXPECT_EQ(popup->currentIndex(), 0);
    EXPECT_EQ(popup->currentData().toString(), podcasts);
    // The chooser may still be there when accept returns, so the test gives it up to five seconds
    // to go instead of checking at once.
    EXPECT_TRUE(waitUntil([&] { return prefs->folderChooser() == nullptr; }, 5000))
        << "the chooser is removed";
}

TEST_F(RAPrefControllerTest, ACancelledChooserLeavesTheFolderAndSelectsItAgain)
{
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), folder("Movies"));
    RAPrefController *prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    QComboBox *popup = prefs->folderPopup();
    const QStringList before = menuTitles(popup);
    // The pop-up shows what the user picked while the chooser is open.
    popup->setCurrentIndex(popup->count() - 1);
    Q_EMIT popup->activated(popup->count() - 1);
    ASSERT_NE(prefs->folderChooser(), nullptr);
    // Cancelling must put back the item of the stored folder. Here the pop-up goes from Other… at
    // index 6 to Movies at index 3, and the store is not touched.
    prefs->folderChooser()->reject();
    EXPECT_EQ(RASettings::stringValue(QLatin1String(RASettings::downloadFolder)), folder("Movies"));
    EXPECT_EQ(menuTitles(popup), before);
    EXPECT_EQ(popup->currentText(), QStringLiteral("Movies"));
}

TEST_F(RAPrefControllerTest, EverySettingHasAControlThatShowsItAndStoresAChangeAtOnce)
{
    // What the user had stored before: everything away from its initial value.
    const std::pair<const char *, QVariant> stored[] = {
        {RASettings::maxDownloads, 2},
        {RASettings::autoDownload, true},
        {RASettings::autoPlay, true},
        {RASettings::pulsateIcon, false},
        {RASettings::itunesAdd, true},
        {RASettings::itunesAudioOnly, false},
        {RASettings::itunesPlaylistAdd, true},
        {RASettings::itunesPlaylist, QStringLiteral("Podcasts")},
        // Stored false means "write the genre": the switch shows it on, its field enabled.
        {RASettings::itunesGenreSet, false},
        {RASettings::itunesGenre, QStringLiteral("Talk")},
        {RASettings::torrentPort, 51413},
        {RASettings::natTraversal, true},
        {MediaLibrary::keepFilesInPlaceKey, true},
    };
    // All values go into the store before the window exists. The library switch is among them, and
    // it has to be on for the controls that depend on it to be enabled.
    for (const auto &[key, value] : stored)
        RASettings::setValue(QLatin1String(key), value);
    RAPrefController *prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    for (const auto &[key, value] : stored) {
        SCOPED_TRACE(key);
        // Looked up as a plain widget first, then cast to find out which kind of control it is. A
        // kind the test does not know ends in a failure and is not passed over.
        QWidget *widget = prefs->window()->findChild<QWidget *>(QLatin1String(key));
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(widget->isEnabled());
        if (auto *box = qobject_cast<QCheckBox *>(widget)) {
            const bool inverted = QLatin1String(key) == QLatin1String(RASettings::itunesGenreSet);
            EXPECT_EQ(box->isChecked(), inverted ? !value.toBool() : value.toBool());
        } else if (auto *spin = qobject_cast<QSpinBox *>(widget)) {
            EXPECT_EQ(spin->value(), value.toInt());
        } else if (auto *field = qobject_cast<QLineEdit *>(widget)) {
            EXPECT_EQ(field->text(), value.toString());
        } else {
            ADD_FAILURE() << "no control for the setting";
        }
    }
    // Filling the port box with the stored 51413 must not count as a change by the user, or each
    // opening of the window would make the engine bind its port again.
    EXPECT_TRUE(engine.ports.isEmpty()) << "opening the window changes nothing in the engine";

    // The user changes each one; the setting follows before anything else happens.
    for (const char *key : {RASettings::itunesPlaylist, RASettings::itunesGenre}) {
        SCOPED_TRACE(key);
        QLineEdit *field = control<QLineEdit>(prefs, key);
        field->setFocus();
        // With the old text selected, the first key typed replaces it. Nothing presses Return or
        // moves the focus afterwards, so the setting has to follow the typing itself.
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("Jazz & Blues"));
        EXPECT_EQ(RASettings::stringValue(QLatin1String(key)), QStringLiteral("Jazz & Blues"));
    }
    // The switch for adding to the library is not in this list, since turning it off would disable
    // the others, and a disabled box ignores clicks.
    for (const char *key : {RASettings::autoDownload, RASettings::autoPlay, RASettings::pulsateIcon,
                            RASettings::itunesAudioOnly, RASettings::itunesPlaylistAdd,
                            RASettings::itunesGenreSet, MediaLibrary::keepFilesInPlaceKey}) {
        SCOPED_TRACE(key);
        QCheckBox *box = control<QCheckBox>(prefs, key);
        const bool was = box->isChecked();
        // Clicks near the left edge, where the box itself is drawn. A check box reacts only on its
        // box and label, so the middle of a wide one could be empty space.
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
        const bool inverted = QLatin1String(key) == QLatin1String(RASettings::itunesGenreSet);
        // For the genre switch the box starts on, which is stored as false. The click turns it off
        // and stores true, which equals the box's old state; for the others the stored value is
        // the opposite of the old state.
        EXPECT_EQ(RASettings::boolValue(QLatin1String(key)), inverted ? was : !was);
    }
    QSpinBox *simultaneous = control<QSpinBox>(prefs, RASettings::maxDownloads);
    simultaneous->setFocus();
    // One step up from the stored 2 gives the 3 expected below.
    QTest::keyClick(simultaneous, Qt::Key_Up);
    EXPECT_EQ(RASettings::intValue(QLatin1String(RASettings::maxDownloads)), 3);
}

TEST_F(RAPrefControllerTest, TheMediaLibraryChoicesApplyOnlyWhileAddingToTheLibrary)
{
    RASettings::setValue(QLatin1String(RASettings::itunesPlaylistAdd), true);
    RAPrefController *prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    QCheckBox *add = control<QCheckBox>(prefs, RASettings::itunesAdd);
    ASSERT_FALSE(add->isChecked());
    // All but the last are settings keys that double as object names; the library folder menu
    // stores no value under its object name, so it is named directly.
    const char *dependents[] = {RASettings::itunesAudioOnly, RASettings::itunesPlaylistAdd,
                                RASettings::itunesPlaylist,  RASettings::itunesGenreSet,
                                RASettings::itunesGenre,     MediaLibrary::keepFilesInPlaceKey,
                                "libraryFolderPopup"};
    for (const char *key : dependents)
        EXPECT_FALSE(prefs->window()->findChild<QWidget *>(QLatin1String(key))->isEnabled()) << key;
    add->click();
    EXPECT_TRUE(RASettings::boolValue(QLatin1String(RASettings::itunesAdd)));
    // Two conditions meet here: adding to the library was just switched on, and adding to a
    // playlist was stored as on at the start of the test.
    EXPECT_TRUE(control<QLineEdit>(prefs, RASettings::itunesPlaylist)->isEnabled());
    // "Set genre" reads as labelled: on means the genre is written (the stored key says the opposite,
    // as stored settings expect), and its text field is enabled exactly then.
    QCheckBox *setGenre = control<QCheckBox>(prefs, RASettings::itunesGenreSet);
    EXPECT_TRUE(setGenre->isChecked());
    EXPECT_TRUE(control<QLineEdit>(prefs, RASettings::itunesGenre)->isEnabled());
    setGenre->click();
    EXPECT_FALSE(setGenre->isChecked());
    EXPECT_TRUE(RASettings::boolValue(QLatin1String(RASettings::itunesGenreSet))) << "no genre is written";
    EXPECT_FALSE(control<QLineEdit>(prefs, RASettings::itunesGenre)->isEnabled());
    setGenre->click();
    EXPECT_FALSE(RASettings::boolValue(QLatin1String(RASettings::itunesGenreSet))) << "the genre is written";
    EXPECT_TRUE(control<QLineEdit>(prefs, RASettings::itunesGenre)->isEnabled());
    // The shared window has to go first, because only a newly loaded one reads the value stored
    // next. It checks the reading direction of the inverted key: stored true must show the box
    // off.
    RAPrefController::releaseSharedInstance();
    RASettings::setValue(QLatin1String(RASettings::itunesGenreSet), true);
    prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    EXPECT_FALSE(control<QCheckBox>(prefs, RASettings::itunesGenreSet)->isChecked());
}

TEST_F(RAPrefControllerTest, MoreSimultaneousDownloadsOrAutomaticDownloadsStartWaitingItemsAtOnce)
{
    RASettings::setValue(QLatin1String(RASettings::maxDownloads), 1);
    RASettings::setValue(QLatin1String(RASettings::autoDownload), true);
    // A loopback server that takes connections and never answers, so a started download stays running.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort());
    RAItemController *controller = RAItemController::sharedInstance();
    for (const char *name : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"})
        controller->addItem({{QStringLiteral("url"), base + QLatin1String(name)}, {QStringLiteral("itemID"), QLatin1String(name)}});
    // Counts afresh at each call, so the same lambda can be used after every change of the
    // settings.
    auto running = [&] {
        int count = 0;
        for (RAItem *item : controller->items())
            count += item->isDownloading() ? 1 : 0;
        return count;
    };
    // Four items were added with one slot, so one runs and the items at 1 to 3 wait.
    ASSERT_EQ(running(), 1);
    // Those that wait for a slot say so.
    for (int n = 1; n < 4; ++n)
        EXPECT_EQ(controller->items().at(n)->status(), QStringLiteral("Waiting for a free download slot"));
    RAPrefController *prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    // No event loop runs between this and the count below, so the waiting items must start within
    // the change itself: slots go from 1 to 3, and so does the number running.
    control<QSpinBox>(prefs, RASettings::maxDownloads)->setValue(3);
    EXPECT_EQ(running(), 3);
    EXPECT_NE(controller->items().at(2)->status(), QStringLiteral("Waiting for a free download slot"));

    // Automatic downloads switched on start what waits, too.
    control<QCheckBox>(prefs, RASettings::autoDownload)->click();
    ASSERT_FALSE(RASettings::boolValue(QLatin1String(RASettings::autoDownload)));
    // A fourth slot alone starts nothing while automatic downloads are off. This keeps one item
    // waiting, so switching them on again has something to start.
    control<QSpinBox>(prefs, RASettings::maxDownloads)->setValue(4);
    EXPECT_EQ(running(), 3);
    control<QCheckBox>(prefs, RASettings::autoDownload)->click();
    EXPECT_EQ(running(), 4);
    // Ends the shared item controller and its open downloads while the silent server still exists,
    // so none of them carries over into the next test.
    controller->cleanUp();
}

TEST(ListeningPortTest, TellsOurListenerFromAnotherProgramsAndFromNone)
{
    QTcpServer ours;
    ASSERT_TRUE(ours.listen(QHostAddress::Any));
    EXPECT_EQ(ListeningPort::stateOf(ours.serverPort()), ListeningPort::State::Ours);

    // The same port is asked about twice, first while nobody listens on it and then with a
    // listener in another process, so only the listener can account for the different answer.
    const quint16 free = testsupport::freeLoopbackPort();
    EXPECT_EQ(ListeningPort::stateOf(free), ListeningPort::State::Nobody);

    // The listener has to live in a process of its own, since a socket opened by the test program
    // would count as ours.
    testsupport::OwnedProcess other;
    ASSERT_TRUE(other.start(QStringLiteral("python3"),
                            {QStringLiteral("-c"),
                             QStringLiteral("import socket,sys,time\n"
                                            "s=socket.socket(); s.bind(('127.0.0.1',%1)); s.listen()\n"
                                            "print('up', flush=True); time.sleep(30)")
                                 .arg(free)},
                            QProcessEnvironment::systemEnvironment()));
    // The script prints "up" only after listen() and flushes it at once, so seeing the word means
    // the port is taken. Its sleep of 30 seconds outlasts this wait of at most 10.
    ASSERT_TRUE(testsupport::waitUntil([&] { return other.output().contains("up"); }, 10000));
    EXPECT_EQ(ListeningPort::stateOf(free), ListeningPort::State::Another);
}

TEST_F(RAPrefControllerTest, TheLibraryFolderMenuShowsTheLibraryAndOtherChoosesAnother)
{
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    RAPrefController *prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    QComboBox *popup = prefs->libraryFolderPopup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(menuTitles(popup), QStringList({"Music", "---", "Other…"})) << "the music folder by default";
    EXPECT_EQ(popup->currentData().toString(), folder("Music"));

    const QTemporaryDir library;
    Q_EMIT popup->activated(popup->count() - 1);
    QFileDialog *chooser = prefs->folderChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->windowModality(), Qt::WindowModal);
    EXPECT_EQ(QDir::cleanPath(chooser->directory().absolutePath()), folder("Music"));
    chooser->reject();
    // Cancelling leaves the key unset and does not store the default music folder that the menu
    // shows.
    EXPECT_TRUE(RASettings::value(QLatin1String(MediaLibrary::folderKey)).isNull());
    EXPECT_EQ(popup->currentIndex(), 0);

    Q_EMIT popup->activated(popup->count() - 1);
    chooser = prefs->folderChooser();
    ASSERT_NE(chooser, nullptr);
    chooser->selectFile(library.path());
    static_cast<QDialog *>(chooser)->accept();
    EXPECT_EQ(RASettings::stringValue(QLatin1String(MediaLibrary::folderKey)), library.path());
    EXPECT_EQ(MediaLibrary::folder(), library.path());
    // This menu keeps only the current library folder above Other…, so the music folder makes way
    // for the new one; the download menu keeps its standard folders.
    EXPECT_EQ(menuTitles(popup), QStringList({QFileInfo(library.path()).fileName(), "---", "Other…"}));
    EXPECT_TRUE(RASettings::value(QLatin1String(RASettings::downloadFolder)) ==
                RASettings::initialValue(QLatin1String(RASettings::downloadFolder)))
        << "the download folder is another setting";
}

// Replaces the port box's text as a user does and presses Return.
void typePort(QSpinBox *port, const QString &text)
{
    // Backspace removes the selected number, so the digits go into an empty box and are not mixed
    // with the old port. Return commits what the box has accepted.
    port->setFocus();
    port->selectAll();
    QTest::keyClick(port, Qt::Key_Backspace);
    QTest::keyClicks(port, text);
    QTest::keyClick(port, Qt::Key_Return);
}

TEST_F(RAPrefControllerTest, AChangedPortReachesTheEngineAndAPortOutsideTheRangeIsRefused)
{
    RAPrefController *prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    QSpinBox *port = control<QSpinBox>(prefs, RASettings::torrentPort);
    ASSERT_EQ(port->value(), 9090);
    EXPECT_EQ(port->minimum(), 1);
    EXPECT_EQ(port->maximum(), 65535);

    typePort(port, QStringLiteral("51413"));
    // Typing passes through 5, 51, 514 and 5141, each a valid port. A list with the single entry
    // 51413 proves that the engine hears of the committed number only.
    EXPECT_EQ(engine.ports, QList<int>({51413}));
    // The mapping switch is handed over together with the port, here as off, because the store
    // holds no other value.
    EXPECT_EQ(engine.natSwitches, QList<bool>({false}));
    EXPECT_EQ(RASettings::intValue(QLatin1String(RASettings::torrentPort)), 51413);

    for (const char *refused : {"0", "65536", "99999", "-1"}) {
        SCOPED_TRACE(refused);
        typePort(port, QLatin1String(refused));
        // What remains after a refused entry is left open: a spin box may, for example, drop the
        // last digit of 65536 and keep 6553. So the test asks that the stored port is in range and
        // equals the one shown.
        const int stored = RASettings::intValue(QLatin1String(RASettings::torrentPort));
        EXPECT_GE(stored, 1);
        EXPECT_LE(stored, 65535);
        EXPECT_EQ(port->value(), stored);
        // The list is not cleared between entries, so it covers every port handed over so far,
        // including the 51413 from above.
        for (const int handed : engine.ports) {
            EXPECT_GE(handed, 1);
            EXPECT_LE(handed, 65535);
        }
    }
}

// Uses a new socket for each try and closes it on return. A refused connection and one not made
// within 500 ms both count as no, so callers repeat the question for as long as they are willing
// to wait.
bool acceptsConnections(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(500);
}

TEST_F(RAPrefControllerTest, AChangedPortMovesTheEnginesListeningSocket)
{
    const quint16 first = testsupport::freeLoopbackPort();
    quint16 moved = testsupport::freeLoopbackPort();
    // Nothing holds the first port after it is found, so the second search may return the same
    // number. It is repeated up to ten times, since an unchanged port would prove no move.
    for (int tries = 0; moved == first && tries < 10; ++tries)
        moved = testsupport::freeLoopbackPort();
    ASSERT_NE(moved, first);
    RASettings::setValue(QLatin1String(RASettings::torrentPort), first);
    // Mapping stays off: it would look for a gateway beyond this machine.
    RASettings::setValue(QLatin1String(RASettings::natTraversal), false);
    RAItemController *items = RAItemController::sharedInstance();
    items->openTorrentEngine();
    ASSERT_NE(items->torrentController(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return acceptsConnections(first); }, 5000));

    // The window talks to the item controller's engine, as in the agent.
    RAPrefController *prefs = RAPrefController::sharedInstance();
    // The helper open() is not used here, because it would put the recording engine in place of
    // the real one.
    ASSERT_NE(prefs, nullptr);
    prefs->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(prefs->window()));
    typePort(control<QSpinBox>(prefs, RASettings::torrentPort), QString::number(moved));
    EXPECT_EQ(RASettings::intValue(QLatin1String(RASettings::torrentPort)), moved);
    EXPECT_TRUE(waitUntil([&] { return acceptsConnections(moved); }, 5000));
    // The old port must fall silent too; otherwise the engine would have opened a second listener
    // and not moved its only one.
    EXPECT_TRUE(waitUntil([&] { return !acceptsConnections(first); }, 5000));
    EXPECT_EQ(prefs->window()->findChild<QLabel *>(QStringLiteral("natStatus"))->text(),
              QStringLiteral("Off"));

    // The window goes before the item controller, since it talks to the engine that cleanUp takes
    // down.
    RAPrefController::releaseSharedInstance();
    items->cleanUp();
    EXPECT_FALSE(RAItemController::instanceExists());
}

// A mapping status, whether the switch survives it, and the words shown. The words are UTF-8
// because of the ellipsis, so they are compared through fromUtf8.
struct NatCase {
    int status;
    bool staysOn;
    const char *words;
};

TEST_F(RAPrefControllerTest, NatTraversalTurnsItselfOffWhenNoGatewayIsFoundOrMappingFails)
{
    const NatCase cases[] = {
        {RAEnginePorts::NatMapping, true, "Mapping the port…"},
        {RAEnginePorts::NatMapped, true, "Port mapped"},
        {RAEnginePorts::NatNoGateway, false, "No gateway found"},
        {RAEnginePorts::NatError, false, "Port mapping failed"},
    };
    for (const NatCase &nat : cases) {
        SCOPED_TRACE(nat.words);
        // A case that stays on leaves true in the store, so it is reset before the next window
        // reads it; the click below must always switch from off to on.
        RASettings::setValue(QLatin1String(RASettings::natTraversal), false);
        // Assigning a new recorder empties both lists and puts the status back to off, while the
        // object keeps its address.
        engine = RecordingEngine();
        RAPrefController *prefs = openAndShow();
        ASSERT_NE(prefs, nullptr);
        QCheckBox *box = control<QCheckBox>(prefs, RASettings::natTraversal);
        const QLabel *words = prefs->window()->findChild<QLabel *>(QStringLiteral("natStatus"));
        ASSERT_NE(words, nullptr);
        EXPECT_EQ(words->text(), QStringLiteral("Off"));
        // The status is set after the window has shown "Off" and before the click, because the
        // click reads it at once: there is no wait before the checks below.
        engine.status = nat.status;
        LogCapture log;
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
        EXPECT_EQ(engine.ports, QList<int>({9090}));
        // Success and work in progress give one call, on. For a missing gateway or an error the
        // window first switches on, then sees the status and calls again with off, so box and
        // stored setting end up off as well.
        EXPECT_EQ(engine.natSwitches, nat.staysOn ? QList<bool>({true}) : QList<bool>({true, false}));
        EXPECT_EQ(box->isChecked(), nat.staysOn);
        EXPECT_EQ(RASettings::boolValue(QLatin1String(RASettings::natTraversal)), nat.staysOn);
        EXPECT_EQ(words->text(), QString::fromUtf8(nat.words));
        EXPECT_TRUE(log.lines.contains(QStringLiteral("NAT status: %1").arg(nat.status)));
        RAPrefController::releaseSharedInstance();
    }
}

TEST_F(RAPrefControllerTest, TheMappingStatusIsReadAgainOnlyWhileTheWindowIsOpen)
{
    RASettings::setValue(QLatin1String(RASettings::natTraversal), true);
    engine.status = RAEnginePorts::NatMapping;
    RAPrefController *prefs = openAndShow();
    ASSERT_NE(prefs, nullptr);
    const QLabel *words = prefs->window()->findChild<QLabel *>(QStringLiteral("natStatus"));
    EXPECT_EQ(words->text(), QStringLiteral("Mapping the port…"));
    engine.status = RAEnginePorts::NatMapped;
    // Nothing is clicked here, so the new words can only come from the window reading the status
    // again by itself while it is open.
    EXPECT_TRUE(waitUntil([&] { return words->text() == QStringLiteral("Port mapped"); }, 3000));
    EXPECT_TRUE(control<QCheckBox>(prefs, RASettings::natTraversal)->isChecked());

    prefs->window()->close();
    const int reads = engine.statusReads;
    // The condition is never true, so this simply lets 1.3 seconds pass, with the events a timer
    // needs still running. A single read in that time would make the counts differ.
    waitUntil([] { return false; }, 1300);
    EXPECT_EQ(engine.statusReads, reads);
    engine.status = RAEnginePorts::NatUnmapping;
    prefs->showWindow();
    // Checked without a wait: showing the window again has to read the status at once and not
    // leave the words from before it was closed.
    EXPECT_EQ(words->text(), QStringLiteral("Switching off…"));
}

TEST(RAPrefControllerText, TheMappingStatusInWords)
{
    EXPECT_EQ(RAPrefController::natStatusText(RAEnginePorts::NatOff), QStringLiteral("Off"));
    // Off has a number of its own, so 0 is not taken for it. Numbers that stand for no known
    // status, like 0 and 7, get the same neutral word.
    EXPECT_EQ(RAPrefController::natStatusText(0), QStringLiteral("Unknown"));
    EXPECT_EQ(RAPrefController::natStatusText(7), QStringLiteral("Unknown"));
}

} // namespace
