// The agent's windows with the translations installed as rivoAgent installs them, run under the
// environments of tests/translations/CMakeLists.txt: German from LANGUAGE over an English locale, and
// the English wording for this desktop under English, C and a language without a translation.
#include "DownloadsWindow.h"
#include "RAImageButton.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAPrefController.h"
#include "RASettings.h"
#include "RivoTranslations.h"
#include "ViewListItem.h"
#include "ViewListView.h"

#include <QCheckBox>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMenuBar>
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
    return action->text().section(QLatin1Char('\t'), 0, 0).toStdString();
}

class TranslatedWindows : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_FALSE(RivoTranslations::install().isEmpty()); }

    void SetUp() override
    {
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), m_folder.path());
        controller = RAItemController::sharedInstance();
        window = std::make_unique<DownloadsWindow>();
        window->awakeFromNib();
        controller->setListView(window->listView());
        controller->setWindow(window.get());
        window->resize(460, 300);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        window.reset();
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
        QFile done(m_folder.path() + QStringLiteral("/done.mp3"));
        EXPECT_TRUE(done.open(QIODevice::WriteOnly));
        done.write(QByteArray(3000, 'x'));
        done.close();
        controller->addItem({{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/done.mp3")},
                             {QStringLiteral("itemID"), QStringLiteral("done")},
                             {QStringLiteral("length"), 3000}});
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ViewListItem *row = window->listView()->listItemAtIndex(0);
        QWidget *button = row->infoButtonView();
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), button->mapToGlobal(QPointF(5, 5)));
        QCoreApplication::sendEvent(button, &event);
        return row->statusField()->text().toStdString();
    }

    QTemporaryDir m_folder;
    RAItemController *controller = nullptr;
    std::unique_ptr<DownloadsWindow> window;
};

using German = TranslatedWindows;
using English = TranslatedWindows;

TEST_F(German, DownloadsWindowSpeaksGerman)
{
    EXPECT_EQ(window->clearButton()->text().toStdString(), "Entfernen");
    EXPECT_EQ(window->clearButton()->toolTip().toStdString(),
              "Die ausgewählten Downloads aus der Liste entfernen");
    EXPECT_EQ(menuTitles(), (std::vector<std::string>{"&Datei", "&Bearbeiten", "&Fenster"}));
    EXPECT_EQ(label(window->selectAllAction()), "Alles auswählen");
    EXPECT_EQ(label(window->revealItemAction()), "Eintrag in rivo zeigen");
    EXPECT_EQ(label(window->zoomAction()), "Zoomen");
    EXPECT_EQ(revealHint(), "Im Dateimanager zeigen");
}

TEST_F(German, PreferencesWindowDescriptionIsTranslatedAsItLoads)
{
    RAPrefController *prefs = RAPrefController::sharedInstance();
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->window()->windowTitle().toStdString(), "rivoAgent-Einstellungen");
    const auto *startAtLogin = prefs->window()->findChild<QCheckBox *>(QStringLiteral("startAtLogin"));
    ASSERT_NE(startAtLogin, nullptr);
    EXPECT_EQ(startAtLogin->text().toStdString(), "Bei der Anmeldung starten");
}

TEST_F(English, TextsNamingTheOtherDesktopAreReworded)
{
    EXPECT_EQ(revealHint(), "Show in File Manager");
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
