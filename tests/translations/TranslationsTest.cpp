// The agent's and the updater's windows with the translations installed as the programs install them,
// run under the environments of tests/translations/CMakeLists.txt: German from LANGUAGE over an English
// locale, and the English wording for this desktop under English, C and a language without a
// translation.
#include "DownloadsWindow.h"
#include "RAImageButton.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAPrefController.h"
#include "RIController.h"
#include "RIWindow.h"
#include "RASettings.h"
#include "RivoTranslations.h"
#include "ViewListItem.h"
#include "ViewListView.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An action's text without the key shown beside it.
std::string label(const QAction *action)
{
    // section() returns the whole text when it holds no tab. The mnemonic's ampersand stays in,
    // which is why the menu titles below are compared as "&Datei" and "&File".
    return action->text().section(QLatin1Char('\t'), 0, 0).toStdString();
}

// German and English are aliases of this one class, so the suite name given to TEST_F does not
// choose a language. The environment of the test process does, and the German expectations hold
// only in a process started for German.
class TranslatedWindows : public testing::Test {
protected:
    // Runs once per suite before its first SetUp(), so the translations are in place before a
    // window is created and takes its texts. An empty result from install() fails the suite here.
    static void SetUpTestSuite() { ASSERT_FALSE(RivoTranslations::install().isEmpty()); }

    void SetUp() override
    {
        // Set before the controller is asked for, and to a folder that is new for each test, so
        // downloads of the account running the tests stay out of it. revealHint() puts its file in
        // the same folder.
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), m_folder.path());
        controller = RAItemController::sharedInstance();
        window = std::make_unique<DownloadsWindow>();
        window->awakeFromNib();
        controller->setListView(window->listView());
        // The controller gets plain pointers to the window and its list view, while the fixture
        // keeps ownership of the window. TearDown() has to respect that order.
        controller->setWindow(window.get());
        window->resize(460, 300);
        window->show();
        // A fatal failure here skips the test body, but TearDown() still runs, so it must cope
        // with a SetUp() that stopped early.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        // The controller is cleaned up while the window still exists, because it was handed
        // pointers to the window and its list view. Resetting the window first would leave those
        // pointers dangling during cleanUp().
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        window.reset();
        // Called after every test, also those that never opened the preferences, so that a
        // preferences controller made by one test is not carried into the next.
        RAPrefController::releaseSharedInstance();
    }

    std::vector<std::string> menuTitles() const
    {
        std::vector<std::string> titles;
        for (const QAction *action : window->menuBar()->actions())
            titles.push_back(label(action));
        return titles;
    }

    // The hint a finished row shows while the mouse rests on its reveal button.
    std::string revealHint()
    {
        // The file has the name the URL ends in, and its 3000 bytes equal the item's "length", so
        // the item looks like a download that is already complete.
        QFile done(m_folder.path() + QStringLiteral("/done.mp3"));
        EXPECT_TRUE(done.open(QIODevice::WriteOnly));
        done.write(QByteArray(3000, 'x'));
        // Closing flushes the buffered bytes, so the file has its full size on disk before the
        // item is added.
        done.close();
        controller->addItem({{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/done.mp3")},
                             {QStringLiteral("itemID"), QStringLiteral("done")},
                             {QStringLiteral("length"), 3000}});
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ViewListItem *row = window->listView()->listItemAtIndex(0);
        QWidget *button = row->infoButtonView();
        // The event is built by hand, so no real pointer has to move: (5, 5) lies in the button's
        // own coordinates, and only the global position is mapped. sendEvent() delivers it before
        // returning, so the status text can be read straight away.
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), button->mapToGlobal(QPointF(5, 5)));
        QCoreApplication::sendEvent(button, &event);
        return row->statusField()->text().toStdString();
    }

    // Declared before the window and so destroyed after it: the download folder outlives the
    // window that shows its contents.
    QTemporaryDir m_folder;
    RAItemController *controller = nullptr;
    std::unique_ptr<DownloadsWindow> window;
};

using German = TranslatedWindows;
using English = TranslatedWindows;

// The updater's window as it opens, and the sheet it ends in when there is nothing it may download
// from (no archive address is set in the test's home, so no network is asked).
class UpdaterWindow : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_FALSE(RivoTranslations::install().isEmpty()); }

    void SetUp() override
    {
        // With an empty handler a request to terminate does nothing here, and the test process
        // lives on to read the sheet.
        controller.setTerminationHandler([] {});
        controller.awakeFromNib();
        // texts() uses the window without checking it, so a missing one has to stop the test here.
        ASSERT_NE(controller.window(), nullptr);
    }

    struct Texts {
        std::string windowTitle, status, abort, sheetTitle, sheetMessage, sheetButton;
    };
    // Copies the window's three texts first, then launches and copies the sheet's three. There is
    // no wait between launch and reading, so this relies on the sheet being up when
    // applicationDidFinishLaunching() returns.
    Texts texts()
    {
        const RIWindow *window = controller.window();
        Texts shown{window->windowTitle().toStdString(), window->statusLine()->text().toStdString(),
                    window->abortButton()->text().toStdString(), {}, {}, {}};
        controller.applicationDidFinishLaunching();
        const QMessageBox *sheet = controller.currentSheet();
        // An ASSERT cannot be used in a function that returns a value. The check below therefore
        // guards the pointer, and without a sheet its three texts stay empty.
        EXPECT_NE(sheet, nullptr);
        if (sheet) {
            shown.sheetTitle = sheet->text().toStdString();
            shown.sheetMessage = sheet->informativeText().toStdString();
            // A sheet with a cause in its details also has Qt's own "Show Details..." toggle.
            QList<QAbstractButton *> answers;
            for (QAbstractButton *button : sheet->buttons())
                if (sheet->buttonRole(button) != QMessageBox::ActionRole)
                    answers.append(button);
            EXPECT_EQ(answers.size(), 1);
            if (!answers.isEmpty())
                shown.sheetButton = answers.constFirst()->text().toStdString();
        }
        return shown;
    }

    RIController controller;
};

using GermanUpdater = UpdaterWindow;
using EnglishUpdater = UpdaterWindow;

TEST_F(GermanUpdater, WindowAndSheetSpeakGerman)
{
    const Texts shown = texts();
    EXPECT_EQ(shown.windowTitle, "rivo-Aktualisierung");
    EXPECT_EQ(shown.status, "Neue Version wird heruntergeladen …");
    EXPECT_EQ(shown.abort, "Abbrechen");
    EXPECT_EQ(shown.sheetTitle, "Die neue Version konnte nicht heruntergeladen werden");
    EXPECT_EQ(shown.sheetMessage, "Möglicherweise gibt es ein Netzwerkproblem. Bitte versuchen Sie es später erneut.");
    EXPECT_EQ(shown.sheetButton, "OK");
}

// The formats are translated whole and filled in their order; the dash still comes in as a character.
TEST_F(GermanUpdater, ProgressLineSpeaksGerman)
{
    // toStdString() yields UTF-8, so the dash and the umlauts are compared as UTF-8 bytes.
    const std::string dash = QString(QChar(0x2014)).toStdString();
    struct Case {
        qint64 received, total;
        double rate, estimate;
        std::string expected;
    };
    // 64 bits wide because 5 * 1024 * MiB is 5368709120, more than a 32-bit integer holds.
    const qint64 MiB = 1024 * 1024;
    // Sizes and rates are divided by 1024: 1536 bytes give 1.5 KB and 512 bytes a second 0.50
    // KB/s. A total of 0 shows as "?", and an estimate of 90 seconds as 1 minute. In the last case
    // 3072 MiB becomes 3.00 GB and the rate of 0 drops the bracketed part.
    const Case cases[] = {
        {1536, 0, 512, 90, "1.5 KB von ? MB (0.50 KB/s) " + dash + " noch 1 Minute"},
        {3 * MiB, 10 * MiB, 2048, 3600, "3.0 MB von 10.0 MB (2 KB/s) " + dash + " noch 1 Stunde"},
        {3 * 1024 * MiB, 5 * 1024 * MiB, 0, 42, "3.00 GB von 5.00 GB " + dash + " noch 42 Sekunden"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(RIController::progressText(c.received, c.total, c.rate, c.estimate).toStdString(), c.expected);
    }
}

TEST_F(EnglishUpdater, WindowAndSheetReadAsWritten)
{
    const Texts shown = texts();
    EXPECT_EQ(shown.windowTitle, "rivo Updater");
    EXPECT_EQ(shown.status, "Downloading new version..");
    EXPECT_EQ(shown.abort, "Abort");
    EXPECT_EQ(shown.sheetTitle, "Could not download new version");
    EXPECT_EQ(shown.sheetMessage, "There may be a network problem. Please try again later.");
    EXPECT_EQ(shown.sheetButton, "OK");
    // The same numbers as the first German case: the units and the spaces around them belong to
    // the translated format, not to the calculation.
    EXPECT_EQ(RIController::progressText(1536, 0, 512, 90).toStdString(),
              "1.5Kb of ?Mb (0.50Kb/s) " + QString(QChar(0x2014)).toStdString() + " 1 minute left");
}

TEST_F(German, DownloadsWindowSpeaksGerman)
{
    EXPECT_EQ(window->clearButton()->text().toStdString(), "Entfernen");
    EXPECT_EQ(window->clearButton()->toolTip().toStdString(),
              "Die ausgewählten Downloads aus der Liste entfernen");
    EXPECT_EQ(menuTitles(), (std::vector<std::string>{"&Datei", "&Bearbeiten", "&Fenster"}));
    EXPECT_EQ(label(window->selectAllAction()), "Alles auswählen");
    EXPECT_EQ(label(window->revealItemAction()), "Eintrag in rivo anzeigen");
    EXPECT_EQ(label(window->zoomAction()), "Maximieren");
    EXPECT_EQ(revealHint(), "Im Dateimanager anzeigen");
}

TEST_F(German, PreferencesWindowDescriptionIsTranslatedAsItLoads)
{
    RAPrefController *prefs = RAPrefController::sharedInstance();
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->window()->windowTitle().toStdString(), "rivoAgent-Einstellungen");
    // The check boxes and the label are found by object name. Renaming one makes findChild()
    // return null, and the ASSERT after it stops the test before the pointer is used.
    const auto *startAtLogin = prefs->window()->findChild<QCheckBox *>(QStringLiteral("startAtLogin"));
    ASSERT_NE(startAtLogin, nullptr);
    EXPECT_EQ(startAtLogin->text().toStdString(), "Bei der Anmeldung starten");
    const auto *keepInPlace =
        prefs->window()->findChild<QCheckBox *>(QStringLiteral("mediaLibraryKeepsFilesInPlace"));
    ASSERT_NE(keepInPlace, nullptr);
    EXPECT_EQ(keepInPlace->text().toStdString(), "Dateien dort lassen, wo sie heruntergeladen wurden");
    const auto *libraryFolder = prefs->window()->findChild<QLabel *>(QStringLiteral("libraryFolderLabel"));
    ASSERT_NE(libraryFolder, nullptr);
    EXPECT_EQ(libraryFolder->text().toStdString(), "Ordner der Mediathek:");
}

// A standard button's text as Qt words it.
std::string cancelButtonText()
{
    // The box is built anew for each call, so its button is worded by the translations installed
    // at that moment. The box owns the button, hence the text is copied out before it goes.
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    return box.button(QDialogButtonBox::Cancel)->text().toStdString();
}

TEST_F(German, QtsOwnTextsAreGermanToo)
{
    // Without this file Qt's buttons would keep their English wording whatever the program does,
    // so the test is skipped instead of failing.
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_de.qm")))
        GTEST_SKIP() << "Qt's own translations are not installed (Debian: qt6-translations-l10n)";
    EXPECT_EQ(cancelButtonText(), "Abbrechen");
}

// Even where Qt has a translation of its own (French), its texts stay with the language of ours.
TEST_F(English, QtsOwnTextsStayEnglish)
{
    EXPECT_EQ(cancelButtonText(), "Cancel");
}

TEST_F(English, TextsNamingTheOtherDesktopAreReworded)
{
    EXPECT_EQ(revealHint(), "Show in File Manager");
    // The lookup needs the exact context and source text. translate() returns the source unchanged
    // when it finds no entry, so a differing source string would still name the Finder and fail
    // the comparison.
    EXPECT_EQ(
        QCoreApplication::translate("RAItemController",
                                    "This is not a movie or sound file. Do you want to open the file using "
                                    "the Finder's default application?")
            .toStdString(),
        "This is not a movie or sound file. Do you want to open the file using the default application?");
    // Everything else reads as written.
    EXPECT_EQ(window->clearButton()->text().toStdString(), "Clear");
    EXPECT_EQ(menuTitles(), (std::vector<std::string>{"&File", "&Edit", "&Window"}));
}

} // namespace
