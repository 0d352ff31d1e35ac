/*
 * Checks the helpers that select, read, rebuild and empty menus, and those that hide, find and
 * detach child widgets. Menus are built by makeMenu, reached by position through item and sub, put
 * into a state with turnOn and read back with states, without being shown. Which items are on is
 * held in the QAction objects, so the order of steps within a test matters: later expectations
 * build on what earlier calls left behind. The string-based slot connections need a class with a
 * meta-object, hence Receiver and the moc include after the namespace.
 */
#include "common/widgets/WidgetUtilities.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A menu of items, each with an optional submenu, built from titles; everything is owned by the menu.
std::unique_ptr<QMenu> makeMenu(const QList<std::pair<QString, QStringList>> &items)
{
    auto menu = std::make_unique<QMenu>();
    for (const auto &[title, subTitles] : items) {
        if (subTitles.isEmpty()) {
            menu->addAction(title);
        } else {
            QMenu *submenu = menu->addMenu(title);
            for (const QString &subTitle : subTitles) {
                submenu->addAction(subTitle);
            }
        }
    }
    return menu;
}

QAction *item(QMenu *menu, int index)
{
    return menu->actions().at(index);
}

// Gives null for an item without a submenu, so callers must pass the index of an item that was
// built with sub-titles.
QMenu *sub(QMenu *menu, int index)
{
    return QMenu::menuInAction(item(menu, index));
}

void turnOn(QAction *action)
{
    // Only a checkable action can be checked, and a freshly added menu item is not checkable, so
    // this comes first.
    action->setCheckable(true);
    action->setChecked(true);
}

// One entry per top-level item, in menu order. Submenus are not entered, so their states need a
// call of their own.
QList<bool> states(QMenu *menu)
{
    QList<bool> result;
    for (const QAction *action : menu->actions()) {
        result.append(action->isChecked());
    }
    return result;
}

TEST(Menus, SelectAtIndexFallsBackToTheFirstItem)
{
    const auto menu = makeMenu({{"a", {}}, {"b", {}}, {"c", {}}});
    // The order of the indexes matters: 1 and 2 leave another item on, so the cases that fall back
    // to 0 also show that the earlier choice is cleared.
    for (const auto &[index, expected] : {std::pair{1, 1}, {2, 2}, {-1, 0}, {3, 0}, {100, 0}, {0, 0}}) {
        SCOPED_TRACE(index);
        rivo::selectMenuItemAtIndex(index, menu.get());
        EXPECT_EQ(rivo::getSelectedMenuItem(menu.get()), expected);
        EXPECT_EQ(states(menu.get()).count(true), 1);
    }
    // With no first item to fall back to, the call has to leave the menu as it is.
    const auto empty = makeMenu({});
    rivo::selectMenuItemAtIndex(0, empty.get());
    EXPECT_TRUE(empty->actions().isEmpty());
}

TEST(Menus, SelectedItemAndTitle)
{
    const auto menu = makeMenu({{"a", {}}, {"b", {}}, {"c", {}}});
    // Index 0 stands both for the first item and for nothing being on. The null title is what
    // tells the two apart.
    EXPECT_EQ(rivo::getSelectedMenuItem(menu.get()), 0);
    EXPECT_TRUE(rivo::getSelectedMenuItemTitle(menu.get()).isNull());

    rivo::selectMenuItemWithTitle("c", menu.get());
    EXPECT_EQ(rivo::getSelectedMenuItem(menu.get()), 2);
    EXPECT_EQ(rivo::getSelectedMenuItemTitle(menu.get()), "c");

    // A title that matches nothing still switches off the earlier choice "c", so the old selection
    // is lost.
    rivo::selectMenuItemWithTitle("C", menu.get()); // titles compare case-sensitively
    EXPECT_EQ(states(menu.get()), QList<bool>({false, false, false}));

    turnOn(item(menu.get(), 1));
    turnOn(item(menu.get(), 2));
    // With two items on, the first in menu order gives the title.
    EXPECT_EQ(rivo::getSelectedMenuItemTitle(menu.get()), "b");
    rivo::uncheckMenu(menu.get());
    EXPECT_EQ(states(menu.get()), QList<bool>({false, false, false}));
}

TEST(Menus, UncheckMenuLeavesSubmenusAlone)
{
    const auto menu = makeMenu({{"a", {"x", "y"}}});
    turnOn(item(menu.get(), 0));
    turnOn(item(sub(menu.get(), 0), 1));
    rivo::uncheckMenu(menu.get());
    EXPECT_FALSE(item(menu.get(), 0)->isChecked());
    EXPECT_TRUE(item(sub(menu.get(), 0), 1)->isChecked());
}

TEST(Menus, SelectionFromMenuStopsAtTheFirstItemThatIsOn)
{
    const auto menu = makeMenu({{"plain", {}}, {"a", {"x", "y"}}, {"b", {"z"}}});
    // A value no menu index can have, so that an output the call never wrote can be told from one
    // set to 0.
    int index = -7;
    int subIndex = -7;
    rivo::getSelectionFromMenu(menu.get(), &index, &subIndex);
    EXPECT_EQ(index, -7);
    EXPECT_EQ(subIndex, -7);

    turnOn(item(menu.get(), 1));
    turnOn(item(menu.get(), 2));
    turnOn(item(sub(menu.get(), 2), 0));
    rivo::getSelectionFromMenu(menu.get(), &index, &subIndex);
    // Item 2 and its submenu item are on as well, but the search ends at item 1 and does not look
    // further for a complete pair.
    EXPECT_EQ(index, 1);
    EXPECT_EQ(subIndex, -7) << "the first item that is on has nothing on in its submenu";

    turnOn(item(sub(menu.get(), 1), 1));
    rivo::getSelectionFromMenu(menu.get(), &index, &subIndex);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(subIndex, 1);

    // An item without a submenu counts as one with an empty submenu.
    rivo::uncheckMenu(menu.get());
    turnOn(item(menu.get(), 0));
    index = subIndex = -7;
    rivo::getSelectionFromMenu(menu.get(), &index, &subIndex);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(subIndex, -7);
}

TEST(Menus, SelectedTitlesGoOnUntilASubmenuItemIsOn)
{
    const auto menu = makeMenu({{"a", {"x"}}, {"plain", {}}, {"b", {"y", "z"}}, {"c", {"w"}}});
    QString title = "unset";
    QString subTitle = "unset";
    // Items "a", "plain" and "c" are on with nothing on in a submenu, so each overwrites the title
    // before it and "c" remains. The sub-title is never written and keeps its starting text.
    turnOn(item(menu.get(), 0));
    turnOn(item(menu.get(), 1));
    turnOn(item(menu.get(), 3));
    rivo::getSelectedTitlesFromMenu(menu.get(), &title, &subTitle);
    EXPECT_EQ(title, "c") << "without a submenu item on, the last item that is on wins";
    EXPECT_EQ(subTitle, "unset");

    turnOn(item(menu.get(), 2));
    turnOn(item(sub(menu.get(), 2), 1));
    // "c" now has a submenu item on too, yet the search ends at "b" with "z", the first pair that
    // is complete.
    turnOn(item(sub(menu.get(), 3), 0));
    rivo::getSelectedTitlesFromMenu(menu.get(), &title, &subTitle);
    EXPECT_EQ(title, "b");
    EXPECT_EQ(subTitle, "z");
}

TEST(Menus, SelectWithTitlesTurnsOnBothOrNothing)
{
    const auto menu = makeMenu({{"Music", {"Rock", "Jazz"}}, {"plain", {}}, {"Video", {"News"}}});
    // Something is on at both levels beforehand, to show that a search which fails still clears
    // the whole menu first.
    turnOn(item(menu.get(), 1));
    turnOn(item(sub(menu.get(), 2), 0));

    EXPECT_EQ(rivo::selectMenuItemWithTitles("Music", "Blues", menu.get()), nullptr);
    EXPECT_EQ(states(menu.get()), QList<bool>({false, false, false}));
    EXPECT_EQ(states(sub(menu.get(), 2)), QList<bool>({false})) << "every submenu has been set off";

    QAction *jazz = rivo::selectMenuItemWithTitles("Music", "Jazz", menu.get());
    ASSERT_EQ(jazz, item(sub(menu.get(), 0), 1));
    EXPECT_EQ(states(menu.get()), QList<bool>({true, false, false}));
    EXPECT_EQ(states(sub(menu.get(), 0)), QList<bool>({false, true}));

    // The sub-title exists under "Music", but without a matching title nothing is turned on, and
    // the earlier "Jazz" is cleared as well.
    EXPECT_EQ(rivo::selectMenuItemWithTitles("Nope", "Jazz", menu.get()), nullptr);
    EXPECT_EQ(states(sub(menu.get(), 0)), QList<bool>({false, false}));
}

TEST(Menus, SelectWithTitlesRemembersTheLastMatches)
{
    // Two items share a title; only the first has the sub-title. The later item is turned on together with
    // the submenu item remembered from the earlier one.
    const auto menu = makeMenu({{"Same", {"Sub", "Sub"}}, {"Same", {"Other"}}});
    // Within the first submenu "Sub" occurs twice and the second one, index 1, is returned: a
    // later match replaces an earlier one at both levels.
    QAction *found = rivo::selectMenuItemWithTitles("Same", "Sub", menu.get());
    EXPECT_EQ(found, item(sub(menu.get(), 0), 1));
    EXPECT_EQ(states(menu.get()), QList<bool>({false, true}));
    EXPECT_EQ(states(sub(menu.get(), 0)), QList<bool>({false, true}));
}

TEST(Menus, RemoveMenuKeepsAtMostTheFirstItem)
{
    const auto one = makeMenu({{"only", {}}});
    rivo::removeMenu(one.get(), true);
    EXPECT_EQ(one->actions().size(), 1);
    rivo::removeMenu(one.get(), false);
    EXPECT_TRUE(one->actions().isEmpty());

    const auto menu = makeMenu({{"first", {}}, {"sub", {"x"}}, {"last", {}}});
    // A QPointer turns null when its object is destroyed, so the check below can tell deletion
    // from mere removal without touching freed memory.
    QPointer<QMenu> submenu = sub(menu.get(), 1);
    rivo::removeMenu(menu.get(), true);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(item(menu.get(), 0)->text(), "first");
    EXPECT_TRUE(submenu.isNull()) << "a submenu the menu owned goes with its item";

    // An item that belongs to someone else is only taken out of the menu.
    QAction foreign("foreign");
    menu->addAction(&foreign);
    rivo::removeMenu(menu.get(), false);
    EXPECT_TRUE(menu->actions().isEmpty());
    // Reading the text after the call shows that the action, which lives on the stack here, was
    // not deleted with the menu's own items.
    EXPECT_EQ(foreign.text(), "foreign");
}

// SLOT() looks the slot up by name in the meta-object, so this has to be a QObject with Q_OBJECT
// and a declared slot; a lambda would not do.
class Receiver : public QObject {
    Q_OBJECT
public:
    int calls = 0;
public Q_SLOTS:
    void chosen() { ++calls; }
};

TEST(Menus, SetupMenusReplaceTheItemsAndConnectTheAction)
{
    const auto menu = makeMenu({{"All", {}}, {"old", {}}});
    Receiver receiver;
    // With true the first item, "All", is kept and the new titles follow it; "old" is removed.
    rivo::setupMenu({"one", "two"}, menu.get(), true, &receiver, SLOT(chosen()));
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(item(menu.get(), 0)->text(), "All");
    EXPECT_EQ(item(menu.get(), 1)->text(), "one");
    EXPECT_EQ(item(menu.get(), 2)->text(), "two");
    EXPECT_TRUE(item(menu.get(), 2)->shortcut().isEmpty());
    item(menu.get(), 2)->trigger();
    EXPECT_EQ(receiver.calls, 1);

    const QList<QVariantMap> records = {
        {{"name", "Rock"}}, {{"name", "Jazz"}, {"other", "x"}}, {{"other", "y"}}};
    rivo::setupMenuWithKey(records, "name", menu.get(), false, &receiver, SLOT(chosen()));
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(item(menu.get(), 0)->text(), "Rock");
    EXPECT_EQ(item(menu.get(), 1)->text(), "Jazz");
    // The third record lacks the key, yet it gets an item with empty text, so positions in the
    // menu still match positions in the list.
    EXPECT_EQ(item(menu.get(), 2)->text(), "");
    item(menu.get(), 0)->trigger();
    EXPECT_EQ(receiver.calls, 2);

    // No titles and no kept item just empty the menu, and a null receiver and slot are accepted
    // for that.
    rivo::setupMenu({}, menu.get(), false, nullptr, nullptr);
    EXPECT_TRUE(menu->actions().isEmpty());
}

TEST(Menus, SetupPopUpMenuWithKey)
{
    QComboBox popUp;
    popUp.addItems({"Keep", "drop", "drop"});
    const QList<QVariantMap> records = {{{"title", "A"}}, {{"title", "B"}}};
    rivo::setupPopUpMenuWithKey(records, "title", &popUp, true);
    ASSERT_EQ(popUp.count(), 3);
    EXPECT_EQ(popUp.itemText(0), "Keep");
    EXPECT_EQ(popUp.itemText(1), "A");
    EXPECT_EQ(popUp.itemText(2), "B");
    rivo::setupPopUpMenuWithKey(records, "title", &popUp, false);
    ASSERT_EQ(popUp.count(), 2);
    EXPECT_EQ(popUp.itemText(0), "A");
}

TEST(Views, VisibilityOfDirectSubviews)
{
    QWidget view;
    auto *child = new QLabel("child", &view);
    auto *grandChild = new QLabel("grand child", child);
    rivo::toggleSubViewVisibility(&view, true);
    EXPECT_TRUE(child->isHidden());
    // isHidden tells a widget's own state, not that of its parents, so the grandchild shows
    // whether the call went below the direct children.
    EXPECT_FALSE(grandChild->isHidden());
    rivo::toggleSubViewVisibility(&view, false);
    EXPECT_FALSE(child->isHidden());
}

TEST(Views, FirstEditableTextField)
{
    QWidget view;
    new QLabel("label", &view);
    auto *readOnly = new QLineEdit(&view);
    readOnly->setReadOnly(true);
    auto *container = new QWidget(&view);
    new QLineEdit(container); // not a direct subview
    // Null at this point: the one direct line edit is read-only and the editable one sits a level
    // deeper.
    EXPECT_EQ(rivo::getFirstTextField(&view), nullptr);
    auto *editable = new QLineEdit(&view);
    new QLineEdit(&view);
    EXPECT_EQ(rivo::getFirstTextField(&view), editable);
}

TEST(Views, RemovedSubviewsStayAliveForTheCaller)
{
    QWidget container;
    auto *first = new QLabel("first", &container);
    auto *second = new QLineEdit(&container);
    QList<QWidget *> removed = rivo::removeSubViews(&container);
    // The removed widgets have no parent left to delete them, so the caller becomes their owner.
    // The vector frees them at the end of the test, after the last use of first and second.
    std::vector<std::unique_ptr<QWidget>> owned(removed.begin(), removed.end());
    EXPECT_EQ(removed, QList<QWidget *>({first, second}));
    EXPECT_TRUE(container.findChildren<QWidget *>().isEmpty());
    EXPECT_EQ(first->parent(), nullptr);
    EXPECT_EQ(first->text(), "first");
}

} // namespace

#include "WidgetUtilitiesTest.moc"
