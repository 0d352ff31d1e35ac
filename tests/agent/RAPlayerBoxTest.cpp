// The player box in a real downloads window, offscreen, on Qt Multimedia's GStreamer backend with media
// made by GStreamer: the window's geometry rules, the time texts, what counts as playing, hiding, the
// sheet for files that cannot play, and the callers that hide the player.
#include "RAPlayerBox.h"
#include "DownloadsWindow.h"
#include "MediaFiles.h"
#include "MediaLibrary.h"
#include "RAController.h"
#include "RAImageButton.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAMovie.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "ViewListItem.h"
#include "ViewListView.h"

#include <QAbstractButton>
#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

using testsupport::waitUntil;

namespace {

// Upper bound in milliseconds for the waits on media and downloads. A wait ends as soon as its
// condition holds, so raising this slows down failing runs, not passing ones.
constexpr int patience = 10000;
// With bar, the height a sound adds to the window. The literals in the cases below depend on both:
// 226 for a picture 200 high needs a bar of 26, and the bottom at 128 in the fourth case needs a
// margin of 22. Changing either constant means working those numbers out again.
constexpr int margin = RAPlayerBox::textsHeight;
constexpr int bar = RAMovieView::controllerHeight;

// Checks the geometry as plain arithmetic, with no window. The old box's height is given back
// first, then the bottom moves down by margin, picture and bar, and the result is fitted to the
// screen. In the fourth case the old box of 48 lifts the bottom from 400 to 448, and the new box
// of 22 + 272 + 26 = 320 takes it down to 128.
TEST(RAPlayerBoxFrames, TheWindowGrowsAroundThePictureAndStaysOnTheScreen)
{
    // Screen coordinates with y growing upwards, as the rules are written.
    const QRect screen(0, 0, 1280, 800);
    const QRect window(100, 300, 440, 320);
    struct Case {
        const char *name;
        QRect window;
        bool boxVisible;
        int boxHeight;
        // The picture's own size; 0 x 0 stands for a sound, which adds no picture height.
        QSize natural;
        QRect expected;
        // The larger of the window's and the picture's width, before the screen cuts it: 1920 in
        // the last case, although the window gets 1280.
        int movieWidth;
    };
    // The order of the limits shows in the fifth case. The bottom would land at 30 - 478 = -448
    // and is raised to 20; the height of 798 then puts the top at 818, so the window comes down by
    // 18 and its bottom ends at 2. Keeping the top on the screen therefore wins over the gap of 20
    // below.
    const Case cases[] = {
        {"sound keeps the width and adds the bar and margin", window, false, 0, QSize(0, 0),
         QRect(100, 300 - margin - bar, 440, 320 + margin + bar), 440},
        {"a picture 300 wide keeps the width", window, false, 0, QSize(300, 200),
         QRect(100, 300 - (margin + 226), 440, 320 + margin + 226), 440},
        {"a picture 640 wide sets it; the bottom stays 20 above the screen's", window, false, 0,
         QSize(640, 272), QRect(100, 20, 640, 320 + margin + 298), 640},
        {"a new movie first gives the old box's height back", QRect(100, 400, 440, 368), true, 48,
         QSize(640, 272), QRect(100, 128, 640, 320 + margin + 298), 640},
        {"the bottom stays 20 above the screen's, then the top comes down to the screen's",
         QRect(100, 30, 440, 320), false, 0, QSize(640, 430),
         QRect(100, 800 - (320 + margin + 456), 640, 320 + margin + 456), 640},
        {"taller than the screen fills its height from 0", window, false, 0, QSize(640, 480),
         QRect(100, 0, 640, 800), 640},
        {"the right edge comes back onto the screen", QRect(900, 300, 440, 320), false, 0, QSize(640, 100),
         QRect(640, 300 - (margin + 126), 640, 320 + margin + 126), 640},
        {"wider than the screen fills its width from 0", window, false, 0, QSize(1920, 100),
         QRect(0, 300 - (margin + 126), 1280, 320 + margin + 126), 1920},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RAPlayerBox::Frames frames =
            RAPlayerBox::playerFrames(c.window, c.boxVisible, c.boxHeight, margin, c.natural, bar, screen);
        EXPECT_EQ(frames.window, c.expected);
        // Box and view heights follow from the picture alone and are not cut with the window: a
        // picture 480 high gives a box of 528 and a view of 506 while the window is held at 800.
        EXPECT_EQ(frames.boxHeight, margin + c.natural.height() + bar);
        EXPECT_EQ(frames.viewHeight, c.natural.height() + bar);
        EXPECT_EQ(frames.movieWidth, c.movieWidth);
    }
}

// Fractions are dropped, not rounded, so 59.99 stays at 59 seconds. 3725.9 is one hour, two
// minutes and five seconds. A negative time reads as zero, and the hours may take more than two
// digits: 360000 / 3600 = 100.
TEST(RAMovieTimes, WholeSecondsAsHoursMinutesSeconds)
{
    const struct {
        double seconds;
        const char *text;
    } cases[] = {{3725.9, "01:02:05"}, {59.99, "00:00:59"}, {0, "00:00:00"},
                 {-1, "00:00:00"},     {60, "00:01:00"},    {360000, "100:00:00"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(RAMovie::timeAsString(c.seconds), QLatin1String(c.text));
    }
}

class RAPlayerBoxTest : public MediaTest {
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        // Nothing finished goes to the library or starts playing unless a test says so.
        RASettings::setValue(QLatin1String(RASettings::itunesAdd), false);
        RASettings::setValue(QLatin1String(RASettings::autoPlay), false);
        // The shared controller needs its list view, window and player before a test adds or plays
        // an item, so the wiring comes before the window is shown.
        m_window = std::make_unique<DownloadsWindow>();
        m_box = new RAPlayerBox(m_window.get());
        RAItemController *controller = RAItemController::sharedInstance();
        controller->setListView(m_window->listView());
        controller->setWindow(m_window.get());
        controller->setPlayer(m_box);
        m_window->setGeometry(100, 100, 440, 320);
        m_window->show();
        // A failure here skips the test body, but TearDown still runs. The start geometry is read
        // after this wait, so later comparisons use what the window really got and not what was
        // asked for.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        m_start = m_window->geometry();
    }
    void TearDown() override
    {
        // cleanUp() ends the shared controller, so the next test's SetUp gets a fresh one. The box
        // is examined after that but before m_window is reset, because it was built on that
        // window.
        RAItemController *controller = RAItemController::sharedInstance();
        controller->cleanUp();
        // Termination hides the player.
        EXPECT_TRUE(m_box->isHidden());
        EXPECT_FALSE(m_box->isMovieLoaded());
        m_window.reset();
    }

    static RAItemController *controller() { return RAItemController::sharedInstance(); }
    // Waits for the movie's own position, given in seconds, to reach the time. A movie that is
    // loaded but stuck therefore fails, however much real time has passed.
    bool playingFor(int milliseconds)
    {
        return waitUntil(
            [&] { return m_box->movie() && m_box->movie()->currentPlayTime() * 1000 >= milliseconds; },
            patience);
    }

    std::unique_ptr<DownloadsWindow> m_window;
    // Not deleted by the fixture, and not to be used once m_window is reset.
    RAPlayerBox *m_box = nullptr;
    // The geometry before anything played, which hiding the player is expected to bring back.
    QRect m_start;
};

TEST_F(RAPlayerBoxTest, ASoundPlaysInTheBoxAndHidingGivesTheHeightBack)
{
    RAItem *sound = finishedItem(QStringLiteral("tone.wav"));
    EXPECT_FALSE(m_box->hidePlayerAction()->isEnabled());
    controller()->playItem(sound);
    ASSERT_EQ(controller()->itemInPlay(), sound);
    EXPECT_FALSE(m_box->isHidden());
    EXPECT_TRUE(m_box->hidePlayerAction()->isEnabled());
    // Widget coordinates grow downwards, so a window that gets taller at its bottom keeps its top
    // left corner. In playerFrames, where y grows upwards, the same growth lowers y.
    EXPECT_EQ(m_window->geometry(), QRect(m_start.topLeft(), QSize(440, 320 + margin + bar)));
    EXPECT_EQ(m_box->height(), margin + bar);
    EXPECT_EQ(m_box->sizeField()->text(), QStringLiteral("tone.wav (0 x 0)"));
    EXPECT_EQ(m_box->durationField()->text(), QStringLiteral("(00:00:02)"));
    EXPECT_EQ(m_box->timeField()->text(), QStringLiteral("00:00:00"));

    // The position reports keep the time text current.
    ASSERT_TRUE(waitUntil([&] { return m_box->timeField()->text() == QLatin1String("00:00:01"); }, patience));
    EXPECT_TRUE(controller()->isPlaying());
    EXPECT_GT(m_box->movieView()->positionSlider()->value(), 0);

    // Pausing in the controller bar: still loaded and shown, no longer playing.
    QTest::mouseClick(m_box->movieView()->playButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !controller()->isPlaying(); }, patience));
    EXPECT_TRUE(m_box->isMovieLoaded());
    EXPECT_FALSE(m_box->isHidden());
    QTest::mouseClick(m_box->movieView()->playButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return controller()->isPlaying(); }, patience));

    // The whole rectangle can be compared after hiding because a sound did not widen the window.
    m_box->hidePlayerAction()->trigger();
    EXPECT_TRUE(m_box->isHidden());
    EXPECT_FALSE(m_box->isMovieLoaded());
    EXPECT_FALSE(controller()->isPlaying());
    EXPECT_EQ(controller()->itemInPlay(), nullptr);
    EXPECT_EQ(m_window->geometry(), m_start);
    EXPECT_FALSE(m_box->hidePlayerAction()->isEnabled());
}

TEST_F(RAPlayerBoxTest, AWideMovieSetsTheWidthAndTheNextMovieTakesThePlaceOfIts)
{
    RAItem *wide = finishedItem(QStringLiteral("wide.webm"));
    RAItem *narrow = finishedItem(QStringLiteral("narrow.webm"));
    controller()->playItem(wide);
    ASSERT_EQ(controller()->itemInPlay(), wide);
    // 320 + 22 + 272 + 26 = 640 high. The check follows playItem() without a wait, so the
    // picture's size must be known by the time that call returns, whereas the first picture itself
    // may arrive later.
    EXPECT_EQ(m_window->geometry(), QRect(m_start.topLeft(), QSize(640, 320 + margin + 272 + bar)));
    EXPECT_EQ(m_box->movieView()->pictureArea()->height(), 272);
    EXPECT_EQ(m_box->width(), 640);
    EXPECT_EQ(m_box->sizeField()->text(), QStringLiteral("wide.webm (640 x 272)"));
    // Pictures arrive in the view.
    ASSERT_TRUE(waitUntil([&] { return !m_box->movie()->posterImage().isNull(); }, patience));
    EXPECT_EQ(m_box->movie()->posterImage().size(), QSize(640, 272));
    EXPECT_EQ(m_box->movie()->movieFileName(), QStringLiteral("wide.webm"));
    EXPECT_TRUE(playingFor(200));

    // Zooming makes room for the picture's width too.
    const QRect playing = m_window->geometry();
    // The first zoom keeps the 640 the picture needs; the second goes back to the rectangle saved
    // above.
    m_window->zoom();
    EXPECT_EQ(m_window->geometry().width(), 640);
    m_window->zoom();
    EXPECT_EQ(m_window->geometry(), playing);

    // A picture narrower than 320 keeps the width the window has now; the old box height goes first.
    controller()->playItem(narrow);
    ASSERT_EQ(controller()->itemInPlay(), narrow);
    // The wide movie's box gives back 320 and the new one takes 22 + 200 + 26 = 248, so the window
    // is 568 high. Without giving back first it would grow with each movie.
    EXPECT_EQ(m_window->geometry(), QRect(m_start.topLeft(), QSize(640, 320 + margin + 200 + bar)));
    EXPECT_EQ(m_box->sizeField()->text(), QStringLiteral("narrow.webm (300 x 200)"));

    controller()->hidePlayer();
    // Height and corner are compared without the width, since the wide movie had changed it from
    // the 440 of the start.
    EXPECT_EQ(m_window->geometry().height(), 320);
    EXPECT_EQ(m_window->geometry().topLeft(), m_start.topLeft());
}

TEST_F(RAPlayerBoxTest, AFileThatCannotPlayGetsTheSheetEvenAPdf)
{
    // A sound plays first so that the failing file has something to clear away: a shown box, a
    // taller window and an item in play.
    RAItem *sound = finishedItem(QStringLiteral("tone.ogg"));
    controller()->playItem(sound);
    ASSERT_FALSE(m_box->isHidden());
    RAItem *pdf = finishedItem(QStringLiteral("doc.pdf"));
    controller()->playItem(pdf);

    EXPECT_EQ(controller()->itemInPlay(), nullptr);
    EXPECT_TRUE(m_box->isHidden());
    EXPECT_EQ(m_window->geometry(), m_start);
    QMessageBox *sheet = m_box->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), m_window.get());
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Unsupported Filetype"));
    EXPECT_EQ(sheet->text(), QStringLiteral("This is not a movie or sound file. Do you want to open the file "
                                            "using the Finder's default application?"));
    QStringList buttons;
    for (QAbstractButton *button : sheet->buttons())
        buttons.append(button->text());
    // The order of a message box's buttons depends on the platform, so the texts are sorted before
    // they are compared.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("No"), QStringLiteral("Yes")}));
    EXPECT_EQ(sheet->defaultButton()->text(), QStringLiteral("Yes"));

    // "No" only closes the sheet.
    for (QAbstractButton *button : sheet->buttons())
        if (button->text() == QLatin1String("No"))
            QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return m_box->sheet() == nullptr; }, patience));
    EXPECT_TRUE(m_box->isHidden());
    // Failing to play does not drop the item; it stays in the list and is played again below.
    EXPECT_TRUE(controller()->items().contains(pdf));

    // "Yes" hands the file to the desktop's opener (here a stand-in that writes down its arguments).
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString opened = bin.path() + QStringLiteral("/opened");
    const QString opener = bin.path() + QStringLiteral("/xdg-open");
    // arg() fills in %1 and leaves %s alone. printf repeats its format for each argument, so one
    // argument gives "path|" and two would give "a|b|". The final comparison thus proves that the
    // opener got exactly one argument, the plain path.
    ASSERT_TRUE(testsupport::writeFile(
        opener, QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1'\n").arg(opened).toUtf8()));
    ASSERT_TRUE(QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    // The folder goes in front so that this xdg-open is found before an installed one.
    qputenv("PATH", bin.path().toLocal8Bit() + ':' + path);
    controller()->playItem(pdf);
    ASSERT_NE(m_box->sheet(), nullptr);
    QTest::mouseClick(m_box->sheet()->defaultButton(), Qt::LeftButton);
    // The shell creates the file before printf fills it, so the wait is for content, not
    // existence. The result is asserted after PATH is restored, because a failing ASSERT leaves
    // the test at once.
    const bool ran = waitUntil([&] { return QFileInfo(opened).size() > 0; }, patience);
    qputenv("PATH", path);
    ASSERT_TRUE(ran);
    EXPECT_EQ(testsupport::readFile(opened), (pdf->filePath() + QLatin1Char('|')).toUtf8());
}

TEST_F(RAPlayerBoxTest, RemovingThePlayingItemHidesThePlayer)
{
    RAItem *other = finishedItem(QStringLiteral("tone.ogg"));
    RAItem *sound = finishedItem(QStringLiteral("tone.wav"));
    controller()->playItem(sound);
    ASSERT_EQ(controller()->itemInPlay(), sound);
    // Removing an item that is not in play must leave the player alone; this comes first, while
    // the sound is still loaded.
    controller()->removeItem(other);
    EXPECT_FALSE(m_box->isHidden());
    controller()->removeItem(sound);
    EXPECT_TRUE(m_box->isHidden());
    EXPECT_FALSE(m_box->isMovieLoaded());
    EXPECT_EQ(controller()->itemInPlay(), nullptr);
    EXPECT_EQ(m_window->geometry(), m_start);
}

TEST_F(RAPlayerBoxTest, RowsAndNotificationsPlayAndTerminationHidesThePlayer)
{
    RAItem *first = finishedItem(QStringLiteral("tone.ogg"));
    RAItem *second = finishedItem(QStringLiteral("clip.webm"));
    // Rows follow the order in which the items were added, so index 0 is the ogg and index 1 the
    // clip.
    ViewListItem *row = m_window->listView()->listItemAtIndex(0);
    ASSERT_NE(row, nullptr);
    QTest::mouseDClick(row, Qt::LeftButton, Qt::NoModifier, QPoint(20, 25));
    EXPECT_EQ(controller()->itemInPlay(), first);
    EXPECT_FALSE(m_box->isHidden());

    QTest::mouseClick(m_window->listView()->listItemAtIndex(1)->playButtonView(), Qt::LeftButton);
    EXPECT_EQ(controller()->itemInPlay(), second);
    EXPECT_EQ(m_box->sizeField()->text(), QStringLiteral("clip.webm (320 x 240)"));

    // A click on a finished download's notification brings the window forward and plays it.
    m_window->hide();
    RAController application(nullptr);
    // The item is found by its file URL. The clip is in play before this call, so seeing the first
    // item afterwards proves that the click started it.
    application.notificationClicked(first->fileURL());
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_EQ(controller()->itemInPlay(), first);
    // TearDown terminates the controller and checks the player is hidden and unloaded.
}

TEST_F(RAPlayerBoxTest, AFinishedDownloadStartsPlayingWhenTheLibraryDoesNotTakeIt)
{
    testsupport::Nginx server;
    ASSERT_TRUE(server.start(media->folder()));
    RASettings::setValue(QLatin1String(RASettings::autoPlay), true);
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    // The library is switched on but takes audio alone, so the video clip is left to automatic
    // playing. The settings are stored before the download is added, so they hold whenever it
    // finishes.
    RASettings::setValue(QLatin1String(RASettings::itunesAudioOnly), true);
    const QString url = server.url(QStringLiteral("/clip.webm"));
    controller()->addItem({{QStringLiteral("url"), url},
                           {QStringLiteral("itemID"), QStringLiteral("clip")},
                           {QStringLiteral("action"), true}});
    RAItem *item = controller()->findItemForURL(url);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(waitUntil([&] { return controller()->itemInPlay() == item; }, patience));
    EXPECT_TRUE(item->wasDownloaded());
    EXPECT_FALSE(m_box->isHidden());
    EXPECT_TRUE(waitUntil([&] { return controller()->isPlaying(); }, patience));
}

// The library taking a finished download removes its row from the window while the download's own
// finish report is still running.
TEST_F(RAPlayerBoxTest, AnImportedDownloadLeavesTheList)
{
    QTemporaryDir library;
    ASSERT_TRUE(library.isValid());
    testsupport::Nginx server;
    ASSERT_TRUE(server.start(media->folder()));
    RASettings::setValue(QLatin1String(MediaLibrary::folderKey), library.path());
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    RASettings::setValue(QLatin1String(RASettings::autoPlay), true);
    const QString url = server.url(QStringLiteral("/tone.ogg"));
    controller()->addItem({{QStringLiteral("url"), url},
                           {QStringLiteral("itemID"), QStringLiteral("tone")},
                           {QStringLiteral("action"), true}});
    // The row is there as soon as addItem() returns, which makes the later count of zero a real
    // removal. The item is looked up by URL each time and no pointer is kept, since it leaves the
    // list during the wait.
    ASSERT_EQ(m_window->listView()->numberOfListItems(), 1);
    ASSERT_TRUE(waitUntil([&] { return controller()->findItemForURL(url) == nullptr; }, patience));
    EXPECT_EQ(m_window->listView()->numberOfListItems(), 0);
    EXPECT_TRUE(QFileInfo::exists(library.path() + QStringLiteral("/tone.ogg")));
    // Automatic playing is on here as well, so a hidden box shows that a file taken by the library
    // is not played.
    EXPECT_TRUE(m_box->isHidden());
}

} // namespace
