// The downloads list on a real window (offscreen) fed by the real item controller: selection by
// mouse and keys, removal with Delete and the clear button, the empty list, sizes.
#include "ViewListView.h"
#include "DownloadsWindow.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAScrollView.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "ViewListItem.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QList<int> indexes(std::initializer_list<int> list)
{
    return QList<int>(list);
}

std::string describe(const QList<int> &list)
{
    QStringList parts;
    for (int index : list)
        parts.append(QString::number(index));
    return "{" + parts.join(QLatin1Char(',')).toStdString() + "}";
}

class ViewListViewTest : public testing::Test {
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
        window->bindCount();
        window->resize(420, 560);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->cleanUp();
        window.reset();
    }

    ViewListView *list() const { return window->listView(); }

    // Queued, never started: nothing here goes to the network.
    void addRows(int count)
    {
        for (int n = 0; n < count; ++n) {
            const int id = static_cast<int>(controller->items().size());
            controller->addItem(
                {{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/file%1.mp3").arg(id)},
                 {QStringLiteral("itemID"), QString::number(id)}});
        }
        ASSERT_EQ(list()->numberOfListItems(), static_cast<int>(controller->items().size()));
    }

    // A click where a user clicks to select: the row's icon, which passes the click on.
    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::mouseClick(list()->listItemAtIndex(row), Qt::LeftButton, modifiers, QPoint(20, 25));
    }
    void select(const QList<int> &rows)
    {
        list()->deselectListItems();
        for (int row : rows)
            list()->selectListItem(list()->listItemAtIndex(row));
    }
    QList<int> selected() const
    {
        QList<int> rows;
        for (int index = 0; index < list()->numberOfListItems(); ++index)
            if (list()->listItemAtIndex(index)->isSelected())
                rows.append(index);
        return rows;
    }
    bool clearEnabled() const { return window->clearButton()->isEnabled(); }

    QTemporaryDir m_folder;
    RAItemController *controller = nullptr;
    std::unique_ptr<DownloadsWindow> window;
};

TEST_F(ViewListViewTest, ClicksSelectOneToggleWithCtrlAndExtendWithShift)
{
    addRows(9);
    struct Case {
        const char *name;
        QList<int> before;
        int clicked;
        Qt::KeyboardModifiers modifiers;
        QList<int> after;
    };
    const Case cases[] = {
        {"plain click replaces the selection", indexes({1, 3}), 4, Qt::NoModifier, indexes({4})},
        {"shift from the nearest selection above", indexes({2, 8}), 5, Qt::ShiftModifier,
         indexes({2, 3, 4, 5})},
        {"shift towards a selection below", indexes({8}), 5, Qt::ShiftModifier, indexes({5, 6, 7, 8})},
        {"shift with nothing selected", indexes({}), 5, Qt::ShiftModifier, indexes({5})},
        {"shift wins over ctrl", indexes({2}), 4, Qt::ShiftModifier | Qt::ControlModifier,
         indexes({2, 3, 4})},
        {"ctrl adds a row", indexes({1}), 3, Qt::ControlModifier, indexes({1, 3})},
        {"ctrl removes a row", indexes({1, 3}), 3, Qt::ControlModifier, indexes({1})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        select(c.before);
        click(c.clicked, c.modifiers);
        EXPECT_EQ(selected(), c.after) << describe(selected());
        EXPECT_TRUE(clearEnabled());
        EXPECT_TRUE(list()->hasFocus());
    }

    select({2});
    click(2, Qt::ControlModifier);
    EXPECT_TRUE(selected().isEmpty());
    EXPECT_FALSE(clearEnabled());

    // The title takes only clicks on its link; beside it the row is selected as anywhere else.
    QWidget *title = list()->listItemAtIndex(6)->titleField();
    QTest::mouseClick(title, Qt::LeftButton, Qt::NoModifier, QPoint(title->width() - 5, title->height() / 2));
    EXPECT_EQ(selected(), indexes({6}));
}

TEST_F(ViewListViewTest, DoubleClickSelectsOnlyThatRowAndPlaysItWhateverTheModifiers)
{
    addRows(4);
    QSignalSpy played(controller, &RAItemController::playRequested);
    select({0, 1});
    QTest::mouseDClick(list()->listItemAtIndex(3), Qt::LeftButton, Qt::ShiftModifier, QPoint(20, 25));
    EXPECT_EQ(selected(), indexes({3}));
    ASSERT_EQ(played.count(), 1);
    EXPECT_EQ(played.at(0).at(0).value<RAItem *>(), controller->items().at(3));
}

TEST_F(ViewListViewTest, ArrowsMoveTheSelectionAndWrapOnlyDownwardsReturnPlaysTheLastSelected)
{
    addRows(5);
    struct Case {
        const char *name;
        QList<int> before;
        Qt::Key key;
        QList<int> after;
    };
    const Case cases[] = {
        {"down with nothing selected", indexes({}), Qt::Key_Down, indexes({0})},
        {"down moves one row", indexes({1}), Qt::Key_Down, indexes({2})},
        {"down on the last row wraps to the first", indexes({4}), Qt::Key_Down, indexes({0})},
        {"down below the first of several", indexes({1, 3}), Qt::Key_Down, indexes({2})},
        {"up with nothing selected", indexes({}), Qt::Key_Up, indexes({4})},
        {"up on the first row stays there", indexes({0}), Qt::Key_Up, indexes({0})},
        {"up above the last of several", indexes({1, 4}), Qt::Key_Up, indexes({3})},
    };
    list()->setFocus();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        select(c.before);
        QTest::keyClick(list(), c.key);
        EXPECT_EQ(selected(), c.after) << describe(selected());
    }

    QSignalSpy played(controller, &RAItemController::playRequested);
    select({});
    QTest::keyClick(list(), Qt::Key_Return);
    EXPECT_EQ(played.count(), 0);
    select({1, 3});
    QTest::keyClick(list(), Qt::Key_Enter);
    ASSERT_EQ(played.count(), 1);
    EXPECT_EQ(played.at(0).at(0).value<RAItem *>(), controller->items().at(3));

    // Keys the list does not use travel on to the window.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(list(), &other);
    EXPECT_FALSE(other.isAccepted());
}

TEST_F(ViewListViewTest, DeleteRemovesTheSelectedRowsAndTheirItemsThenSelectsTheRowThatMovedUp)
{
    addRows(5);
    const QList<RAItem *> items = controller->items();
    list()->setFocus();
    select({1, 2});
    QTest::keyClick(list(), Qt::Key_Delete);
    EXPECT_EQ(controller->items(), (QList<RAItem *>{items.at(0), items.at(3), items.at(4)}));
    ASSERT_EQ(list()->numberOfListItems(), 3);
    EXPECT_EQ(list()->identifierOfListItemAtIndex(1), items.at(3));
    EXPECT_EQ(selected(), indexes({1}));
    EXPECT_TRUE(clearEnabled());
    EXPECT_EQ(window->countField()->text(), QStringLiteral("3 downloads"));

    // The last row goes: nothing takes its place, so nothing stays selected.
    select({2});
    QTest::mouseClick(window->clearButton(), Qt::LeftButton);
    EXPECT_EQ(controller->items(), (QList<RAItem *>{items.at(0), items.at(3)}));
    EXPECT_TRUE(selected().isEmpty());
    EXPECT_FALSE(clearEnabled());

    // Nothing selected: nothing removed, the clear button stays off.
    select({});
    QTest::keyClick(list(), Qt::Key_Backspace);
    EXPECT_EQ(controller->items().size(), 2);
    EXPECT_FALSE(clearEnabled());

    // The rows follow the removal down to the top of the list, with the stripes in step.
    EXPECT_EQ(list()->listItemAtIndex(0)->geometry(), QRect(0, 0, list()->width(), 50));
    EXPECT_EQ(list()->listItemAtIndex(1)->geometry(), QRect(0, 50, list()->width(), 50));
}

TEST_F(ViewListViewTest, ClickOnTheEmptyAreaBelowTheRowsDeselectsEverything)
{
    addRows(3);
    select({0, 2});
    ASSERT_TRUE(clearEnabled());
    QWidget *viewport = window->scrollView()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(100, 3 * 50 + 40));
    EXPECT_TRUE(selected().isEmpty());
    EXPECT_FALSE(clearEnabled());
}

TEST_F(ViewListViewTest, SizesAndTheEmptyListsStripes)
{
    EXPECT_EQ(list()->requiredHeight(), 50);
    EXPECT_EQ(list()->requiredWidth(), 240);
    addRows(3);
    EXPECT_EQ(list()->requiredHeight(), 150);
    EXPECT_EQ(list()->height(), 150);
    EXPECT_EQ(list()->width(), window->scrollView()->viewport()->width());
    EXPECT_EQ(list()->requiredWidth(), 240);

    const auto stripes = ViewListView::stripesForRect(QRect(0, 0, 300, 120));
    const QList<QPair<QRect, bool>> expected{
        {QRect(0, 0, 300, 50), true}, {QRect(0, 50, 300, 50), false}, {QRect(0, 100, 300, 20), true}};
    EXPECT_EQ(stripes, expected);

    // An empty list shows the first stripe in the list's background colour.
    select({0, 1, 2});
    list()->clear();
    ASSERT_EQ(list()->numberOfListItems(), 0);
    const QImage empty = list()->grab().toImage();
    EXPECT_EQ(empty.pixelColor(10, 10).rgb(), list()->backgroundColor().rgb());
    EXPECT_EQ(empty.height(), 50);
}

TEST_F(ViewListViewTest, ScrollerAppearsOnlyWhenTheRowsDoNotFitAndSelectionScrollsIntoView)
{
    RAScrollView *scroll = window->scrollView();
    addRows(3);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    addRows(9);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // A new hand-over's row is scrolled into view as it arrives.
    EXPECT_TRUE(list()->documentVisibleRect().contains(list()->listItemAtIndex(11)->geometry()));
    scroll->verticalScrollBar()->setValue(0);
    // The rows stay as wide as what the scroll view shows beside its scroller.
    EXPECT_EQ(list()->listItemAtIndex(0)->width(), scroll->viewport()->width());

    list()->setFocus();
    select({});
    QTest::keyClick(list(), Qt::Key_Up);
    EXPECT_EQ(selected(), indexes({11}));
    EXPECT_TRUE(list()->documentVisibleRect().contains(list()->listItemAtIndex(11)->geometry()));
    ASSERT_GT(scroll->verticalScrollBar()->value(), 0);

    // A window made shorter starts again at the top.
    window->resize(window->width(), window->height() - 100);
    QCoreApplication::processEvents();
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);

    select({0, 1, 2, 3, 4, 5, 6, 7, 8});
    list()->clear();
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(ViewListViewTest, MenusFollowTheListAndClosingOnlyHides)
{
    EXPECT_FALSE(window->validateMenuItem(window->selectAllAction()));
    EXPECT_FALSE(window->validateMenuItem(window->revealItemAction()));
    addRows(2);
    EXPECT_TRUE(window->selectAllAction()->isEnabled());
    EXPECT_FALSE(window->revealItemAction()->isEnabled());
    window->selectAllAction()->trigger();
    EXPECT_EQ(selected(), indexes({0, 1}));
    EXPECT_TRUE(window->revealItemAction()->isEnabled());
    EXPECT_TRUE(window->validateMenuItem(window->zoomAction()));

    QPointer<DownloadsWindow> alive(window.get());
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(alive);
}

TEST(DownloadsWindowZoomTest, TheZoomedFrameKeepsTheTopEdgeAndStaysOnTheScreen)
{
    struct Case {
        const char *name;
        QRect screen;
        QRect frame;
        int scrollHeight;
        int requiredHeight;
        qreal requiredWidth;
        QRect expected;
    };
    const Case cases[] = {
        {"grows downwards to fit the rows", QRect(0, 0, 1440, 900), QRect(100, 300, 400, 300), 250, 400, 420,
         QRect(100, 150, 420, 450)},
        {"shrinks to the rows", QRect(0, 0, 1440, 900), QRect(100, 300, 400, 300), 250, 100, 240,
         QRect(100, 450, 240, 150)},
        {"moved left to fit the width", QRect(0, 0, 1440, 900), QRect(1200, 300, 400, 300), 250, 250, 420,
         QRect(1000, 300, 420, 300)},
        {"wider than the screen starts at 0", QRect(0, 0, 1440, 900), QRect(100, 300, 400, 300), 250, 250,
         2000, QRect(0, 300, 1440, 300)},
        {"taller than the screen starts at 0", QRect(0, 0, 1440, 900), QRect(100, 700, 400, 300), 250, 1200,
         300, QRect(100, 0, 300, 900)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DownloadsWindow::standardFrame(c.screen, c.frame, c.scrollHeight, c.requiredHeight,
                                                 c.requiredWidth),
                  c.expected);
    }
}

} // namespace
