// One row of the downloads list following its item without being told, its buttons and rollover
// hints, its title and background; and the small views around the list.
#include "ViewListItem.h"
#include "DownloadsWindow.h"
#include "NumToStringTransformer.h"
#include "RAImageButton.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RANotificationHub.h"
#include "RAProgressIndicator.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "ViewListView.h"

#include <QEnterEvent>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class ViewListItemTest : public testing::Test {
protected:
    void SetUp() override
    {
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), m_folder.path());
        RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
        controller = RAItemController::sharedInstance();
        window = std::make_unique<DownloadsWindow>();
        window->awakeFromNib();
        controller->setListView(window->listView());
        controller->setWindow(window.get());
        window->resize(460, 300);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // A server that takes requests and never answers keeps a started download running.
        ASSERT_TRUE(m_silent.start());
    }
    void TearDown() override
    {
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        window.reset();
    }

    RAItem *add(const QString &name, const QVariantMap &extra = {})
    {
        QVariantMap handOver{{QStringLiteral("url"), m_silent.url(name)}, {QStringLiteral("itemID"), name}};
        handOver.insert(extra);
        controller->addItem(handOver);
        return controller->items().last();
    }
    ViewListItem *row(int index) const { return window->listView()->listItemAtIndex(index); }
    static bool shown(QWidget *widget) { return !widget->isHidden(); }

    QTemporaryDir m_folder;
    testsupport::SilentServer m_silent;
    RAItemController *controller = nullptr;
    std::unique_ptr<DownloadsWindow> window;
};

TEST_F(ViewListItemTest, RowFollowsProgressStatusSizeAndDetailWithoutBeingTold)
{
    // Already complete in the download folder: a finished item.
    QFile done(m_folder.path() + QStringLiteral("/done.mp3"));
    ASSERT_TRUE(done.open(QIODevice::WriteOnly));
    done.write(QByteArray(3000, 'x'));
    done.close();
    RAItem *item = add(QStringLiteral("done.mp3"), {{QStringLiteral("length"), 3000}});
    ViewListItem *view = row(0);
    EXPECT_TRUE(shown(view->subtitleField()) && shown(view->playButtonView()));
    EXPECT_FALSE(shown(view->progressBar()) || shown(view->stopResumeButton()));
    EXPECT_TRUE(view->subtitleField()->text().startsWith(QStringLiteral("2.9Kb ")));

    item->setProgress(QVariant(40.0f));
    EXPECT_TRUE(shown(view->progressBar()) && shown(view->stopResumeButton()));
    EXPECT_FALSE(shown(view->subtitleField()) || shown(view->playButtonView()));
    EXPECT_EQ(view->progressBar()->value(), 40);
    item->setStatus(QStringLiteral("1.2Mb of 3.0Mb"));
    EXPECT_EQ(view->statusField()->text(), QStringLiteral("1.2Mb of 3.0Mb"));

    item->setProgress(QVariant());
    item->setSizeInfoString(QStringLiteral("3.0Mb Music document"));
    EXPECT_TRUE(shown(view->subtitleField()) && shown(view->playButtonView()));
    EXPECT_FALSE(shown(view->progressBar()) || shown(view->stopResumeButton()));
    EXPECT_EQ(view->subtitleField()->text(), QStringLiteral("3.0Mb Music document"));

    EXPECT_TRUE(view->toolTip().isEmpty());
    item->setDetail(QStringLiteral("Served by 127.0.0.1"));
    EXPECT_EQ(view->toolTip(), QStringLiteral("Served by 127.0.0.1"));
    item->setDetail(QString());
    EXPECT_TRUE(view->toolTip().isEmpty());
}

TEST_F(ViewListItemTest, StopAndResumeButtonDrivesTheDownloadAndFollowsOnlyItsOwnItem)
{
    RAItem *item = add(QStringLiteral("a.bin"));
    RAItem *other = add(QStringLiteral("b.bin"));
    RAImageButton *button = row(0)->stopResumeButton();
    ASSERT_EQ(button->image(), QStringLiteral("dlResume"));
    EXPECT_EQ(button->alternateImage(), QStringLiteral("dlResumePressed"));
    EXPECT_EQ(button->size(), QSize(14, 14));

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(item->isDownloading());
    EXPECT_EQ(button->image(), QStringLiteral("dlStop"));
    EXPECT_EQ(button->alternateImage(), QStringLiteral("dlStopPressed"));
    EXPECT_EQ(button->tag(), 0);

    // Another item's state change leaves this row alone.
    Q_EMIT RANotificationHub::instance()->downloadStateChange(other);
    EXPECT_EQ(button->image(), QStringLiteral("dlStop"));
    EXPECT_EQ(row(1)->stopResumeButton()->image(), QStringLiteral("dlResume"));

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(item->isDownloading());
    EXPECT_EQ(button->image(), QStringLiteral("dlResume"));
    EXPECT_EQ(button->tag(), 1);
}

TEST_F(ViewListItemTest, AFailedDownloadWaitsOnItsRowForTheResumeButton)
{
    testsupport::FaultServer server([](const QByteArray &, int) {
        return QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    ASSERT_TRUE(server.listen());
    controller->addItem({{QStringLiteral("url"), server.url(QStringLiteral("/gone.mp3"))},
                         {QStringLiteral("itemID"), QStringLiteral("gone")},
                         {QStringLiteral("action"), true}});
    RAItem *item = controller->items().last();
    ViewListItem *view = row(0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return item->hasFailed(); }, 20000));
    // The failure reads like a stop: the bar, the resume button and the reason, no size line or play.
    EXPECT_TRUE(shown(view->progressBar()) && shown(view->stopResumeButton()));
    EXPECT_FALSE(shown(view->subtitleField()) || shown(view->playButtonView()));
    EXPECT_EQ(view->stopResumeButton()->image(), QStringLiteral("dlResume"));
    EXPECT_EQ(view->statusField()->text(), QStringLiteral("Download failed: The server answered 404 Not Found"));
    // Nothing tries again by itself, not even a wake with autoDownload on: only the button does.
    controller->startDownloads(true);
    RASettings::setValue(QLatin1String(RASettings::autoDownload), true);
    controller->systemDidWake();
    RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
    EXPECT_FALSE(item->isDownloading());
    EXPECT_EQ(server.requests().size(), 1);
    QTest::mouseClick(view->stopResumeButton(), Qt::LeftButton);
    EXPECT_TRUE(item->isDownloading());
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requests().size() == 2 && item->hasFailed(); }, 20000));
}

TEST_F(ViewListItemTest, RolloverHintsNeedTheKeyWindowAndEndWhenTheMouseLeaves)
{
    RAItem *item = add(QStringLiteral("a.bin"));
    item->setStatus(QStringLiteral("waiting"));
    ViewListItem *view = row(0);
    ASSERT_NE(view->stopTag(), 0);
    ASSERT_NE(view->infoTag(), 0);
    RAImageButton *button = view->stopResumeButton();
    auto enter = [&](QWidget *target) {
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)));
        QCoreApplication::sendEvent(target, &event);
    };
    auto leave = [&](QWidget *target) {
        QEvent event(QEvent::Leave);
        QCoreApplication::sendEvent(target, &event);
    };

    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    enter(button);
    EXPECT_EQ(button->image(), QStringLiteral("dlResume"));
    EXPECT_EQ(view->statusField()->text(), QStringLiteral("waiting"));
    leave(button);

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    enter(button);
    EXPECT_EQ(button->image(), QStringLiteral("dlResumeRollover"));
    EXPECT_EQ(view->statusField()->text(), QStringLiteral("Start or resume downloading"));
    // The hint holds while the mouse rests, whatever the item reports meanwhile.
    item->setStatus(QStringLiteral("still waiting"));
    EXPECT_EQ(view->statusField()->text(), QStringLiteral("Start or resume downloading"));
    leave(button);
    EXPECT_EQ(button->image(), QStringLiteral("dlResume"));
    EXPECT_EQ(view->statusField()->text(), QStringLiteral("still waiting"));

    enter(view->infoButtonView());
    EXPECT_EQ(view->infoButtonView()->image(), QStringLiteral("dlRevealRollover"));
    EXPECT_EQ(view->statusField()->text(), QStringLiteral("Show in Finder"));
    leave(view->infoButtonView());
    EXPECT_EQ(view->infoButtonView()->image(), QStringLiteral("dlReveal"));

    // Without tracking areas (the list stopped tracking) nothing changes.
    window->listView()->stopCursorTracking();
    EXPECT_EQ(view->stopTag(), 0);
    enter(button);
    EXPECT_EQ(button->image(), QStringLiteral("dlResume"));
}

TEST_F(ViewListItemTest, TitleLinksToTheWebPageOnlyAndNeverRendersTheNameAsMarkup)
{
    struct Case {
        const char *name;
        QString permalink;
        QString link;
    };
    const Case cases[] = {
        {"escaped, keeping # and %", QStringLiteral("http://example.org/a page#part%20two"),
         QStringLiteral("http://example.org/a%20page#part%20two")},
        {"https", QStringLiteral("https://example.org/p"), QStringLiteral("https://example.org/p")},
        {"no permalink", QString(), QString()},
        {"not a web page", QStringLiteral("file:///etc/passwd"), QString()},
        {"not a web page either", QStringLiteral("javascript:alert(1)"), QString()},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        add(QStringLiteral("t%1.mp3").arg(index), {{QStringLiteral("permalink"), c.permalink}});
        EXPECT_EQ(row(index)->titleLink(), c.link);
        EXPECT_EQ(row(index)->titleText(), QStringLiteral("t%1.mp3").arg(index));
        ++index;
    }

    add(QStringLiteral("%3Cb%3Ebold%3C%2Fb%3E.mp3"));
    EXPECT_FALSE(row(index)->titleField()->text().contains(QStringLiteral("<b>")));

    // A finished download renames the title after the file it became.
    RAItem *item = controller->items().at(0);
    item->setFilePath(m_folder.path() + QStringLiteral("/Episode 1.mp3"));
    Q_EMIT RANotificationHub::instance()->updateItemTitle(item);
    EXPECT_EQ(row(0)->titleText(), QStringLiteral("Episode 1.mp3"));
    // A transfer under way (after a restart too) carries the name it lands under, not its working file's.
    item->setFilePath(m_folder.path() + QStringLiteral("/Episode 2.mp3.partial"));
    Q_EMIT RANotificationHub::instance()->updateItemTitle(item);
    EXPECT_EQ(row(0)->titleText(), QStringLiteral("Episode 2.mp3"));
}

// Without any icon theme every row falls back to the style's file icon, which the rows share.
TEST_F(ViewListItemTest, RowsWithoutAThemeIconStillShowAFileIcon)
{
    const QStringList paths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    const QString fallback = QIcon::fallbackThemeName();
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    QIcon::setThemeSearchPaths({empty.path()});
    QIcon::setThemeName(QStringLiteral("none"));
    QIcon::setFallbackThemeName(QStringLiteral("none"));
    add(QStringLiteral("first.zzz"));
    add(QStringLiteral("second.zzz"));
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(theme);
    QIcon::setFallbackThemeName(fallback);

    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        ASSERT_NE(row(index), nullptr);
        EXPECT_FALSE(row(index)->icon().isNull());
        EXPECT_FALSE(row(index)->icon().pixmap(32, 32).isNull());
    }
    EXPECT_EQ(row(0)->icon().cacheKey(), row(1)->icon().cacheKey());
}

TEST_F(ViewListItemTest, RequiredWidthAndBackgroundByIndexAndSelection)
{
    add(QStringLiteral("a.mp3"));
    add(QStringLiteral("b.mp3"));
    const QString longName =
        QStringLiteral("a-rather-long-name-for-an-enclosure-file-of-some-podcast-episode.mp3");
    add(longName);
    EXPECT_EQ(row(0)->requiredWidth(), 240);
    const qreal titleWidth = QFontMetricsF(row(2)->titleField()->font()).horizontalAdvance(longName);
    ASSERT_GT(titleWidth, 140);
    EXPECT_DOUBLE_EQ(row(2)->requiredWidth(), titleWidth + 100);

    auto background = [&](int index) {
        ViewListItem *view = row(index);
        return view->grab().toImage().pixelColor(view->width() - 3, 3).rgb();
    };
    const QRgb stripe = window->listView()->backgroundColor().rgb();
    EXPECT_EQ(background(0), stripe);
    EXPECT_EQ(background(1), QColor(Qt::white).rgb());
    EXPECT_EQ(background(2), stripe);
    window->listView()->selectListItemAtIndex(2);
    EXPECT_EQ(background(2), ViewListItem::selectedControlColor(row(2)->palette()).rgb());
    EXPECT_NE(background(2), stripe);
}

TEST(RAProgressIndicatorTest, FillIsTenUnitsHighFromTheTopAndAsWideAsTheValue)
{
    struct Case {
        const char *name;
        QSize size;
        double value;
        QRectF fill;
    };
    const Case cases[] = {
        {"nothing at 0", QSize(202, 14), 0, QRectF()},
        {"half", QSize(202, 14), 50, QRectF(1, 0, 100, 10)},
        {"the whole inset width at the maximum", QSize(202, 14), 100, QRectF(1, 0, 200, 10)},
        {"ten high in a taller bar", QSize(102, 30), 100, QRectF(1, 0, 100, 10)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RAProgressIndicator::fillRect(c.size, c.value, 100), c.fill);
    }

    RAProgressIndicator bar;
    bar.resize(202, 14);
    auto blueAt = [&](int x, int y) {
        const QColor color = bar.grab().toImage().pixelColor(x, y);
        return color.blue() > color.red() + 60;
    };
    bar.setValue(0);
    EXPECT_FALSE(blueAt(100, 5));
    bar.setValue(50);
    EXPECT_TRUE(blueAt(50, 5));
    EXPECT_FALSE(blueAt(150, 5));
    EXPECT_FALSE(blueAt(50, 12));
}

TEST(NumToStringTransformerTest, CountsDownloads)
{
    struct Case {
        const char *name;
        QVariant value;
        QVariant text;
    };
    const Case cases[] = {
        {"one", 1, QStringLiteral("1 download")},
        {"one as a fraction", 1.5, QStringLiteral("1 download")},
        {"two", 2, QStringLiteral("2 downloads")},
        {"zero", 0, QStringLiteral("0 downloads")},
        {"null", QVariant(), QVariant()},
        {"not a number", QStringLiteral("3"), QStringLiteral("0 downloads")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NumToStringTransformer::transformedValue(c.value), c.text);
    }
}

} // namespace
