/*
 * Fills menus and combo boxes from lists, and reads or sets which menu item is selected. The
 * selection lives nowhere but in the check marks of the actions: the select functions clear the
 * old marks before setting new ones, and the get functions look for the first action that is both
 * checkable and checked. The setup functions trim the old entries first, optionally sparing the
 * first one, and then append. The widget helpers look at direct children only, never deeper.
 */
#include "common/widgets/WidgetUtilities.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QWidget>

#include <memory>

namespace rivo {

namespace {

QMenu *submenuOf(const QAction *item)
{
    return QMenu::menuInAction(item);
}

bool isOn(const QAction *item)
{
    return item->isCheckable() && item->isChecked();
}

void turnOn(QAction *item)
{
    // Actions are not checkable by default, and isOn ignores a mark on one that is not.
    item->setCheckable(true);
    item->setChecked(true);
}

// Items are removed from the end; what this library created (parented to the menu) is destroyed with them.
void trimMenu(QMenu *menu, bool keepFirst)
{
    const qsizetype keep = keepFirst ? 1 : 0;
    while (menu->actions().size() > keep) {
        QAction *item = menu->actions().last();
        menu->removeAction(item);
        // A submenu owns the action that represents it, so deleting the submenu deletes item too;
        // item is deleted directly only in the other branch. Anything with a different parent is
        // just taken out of the menu and stays with its owner.
        QMenu *submenu = submenuOf(item);
        if (submenu != nullptr && submenu->parent() == menu) {
            std::unique_ptr<QMenu> owned(submenu);
        } else if (item->parent() == menu) {
            std::unique_ptr<QAction> owned(item);
        }
    }
}

void addMenuItem(QMenu *menu, const QString &title, QObject *receiver, const char *member)
{
    QAction *item = menu->addAction(title);
    if (receiver != nullptr && member != nullptr) {
        // The string form of connect needs member to come from the SLOT or SIGNAL macro, which
        // adds a prefix that Qt checks. Without a receiver or member the item stays unconnected.
        QObject::connect(item, SIGNAL(triggered(bool)), receiver, member);
    }
}

} // namespace

void toggleSubViewVisibility(QWidget *view, bool hidden)
{
    // Deeper descendants need no call of their own, as they disappear and reappear with their
    // parent.
    for (QWidget *subview : view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        subview->setHidden(hidden);
    }
}

QList<QWidget *> removeSubViews(QWidget *container)
{
    const QList<QWidget *> subviews = container->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *subview : subviews) {
        // Without a parent the widget is hidden and no longer deleted along with the container, so
        // the caller must delete or reparent it.
        subview->setParent(nullptr);
    }
    return subviews;
}

QLineEdit *getFirstTextField(QWidget *view)
{
    for (QWidget *subview : view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        auto *field = qobject_cast<QLineEdit *>(subview);
        // Read-only fields are passed over; the result is null when no editable one is a direct
        // child.
        if (field != nullptr && !field->isReadOnly()) {
            return field;
        }
    }
    return nullptr;
}

// Writes only what it finds, so callers should preset both outputs. With the third item checked
// and the first entry of its submenu checked, they become 2 and 0. The search ends at the first
// checked item, even if its submenu has no mark.
void getSelectionFromMenu(QMenu *menu, int *index, int *subIndex)
{
    const QList<QAction *> items = menu->actions();
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (!isOn(items[i])) {
            continue;
        }
        if (index != nullptr) {
            *index = static_cast<int>(i);
        }
        if (const QMenu *submenu = submenuOf(items[i])) {
            const QList<QAction *> subItems = submenu->actions();
            for (qsizetype j = 0; j < subItems.size(); ++j) {
                if (isOn(subItems[j])) {
                    if (subIndex != nullptr) {
                        *subIndex = static_cast<int>(j);
                    }
                    break;
                }
            }
        }
        return;
    }
}

void getSelectedTitlesFromMenu(QMenu *menu, QString *title, QString *subTitle)
{
    for (const QAction *item : menu->actions()) {
        if (!isOn(item)) {
            continue;
        }
        if (title != nullptr) {
            *title = item->text();
        }
        // Unlike getSelectionFromMenu, the walk goes on when a checked item has no checked
        // subitem, so a later checked item can overwrite title.
        if (const QMenu *submenu = submenuOf(item)) {
            for (const QAction *subItem : submenu->actions()) {
                if (isOn(subItem)) {
                    if (subTitle != nullptr) {
                        *subTitle = subItem->text();
                    }
                    return;
                }
            }
        }
    }
}

void uncheckMenu(QMenu *menu)
{
    // Accepting null lets selectMenuItemWithTitles pass on the submenu of an item that has none.
    if (menu == nullptr) {
        return;
    }
    for (QAction *item : menu->actions()) {
        // setChecked does not emit triggered, so slots connected by addMenuItem do not run here.
        item->setChecked(false);
    }
}

void selectMenuItemWithTitle(const QString &title, QMenu *menu)
{
    uncheckMenu(menu);
    for (QAction *item : menu->actions()) {
        // The first of several equal titles wins; without a match nothing stays checked.
        if (item->text() == title) {
            turnOn(item);
            return;
        }
    }
}

QAction *selectMenuItemWithTitles(const QString &title, const QString &subTitle, QMenu *menu)
{
    uncheckMenu(menu);
    QAction *chosenItem = nullptr;
    QAction *chosenSubItem = nullptr;
    for (QAction *item : menu->actions()) {
        QMenu *submenu = submenuOf(item);
        // Marks are cleared in every submenu, not just the chosen one, so no old subitem stays
        // checked under another item.
        uncheckMenu(submenu);
        if (item->text() != title) {
            continue;
        }
        chosenItem = item;
        if (submenu != nullptr) {
            for (QAction *subItem : submenu->actions()) {
                if (subItem->text() == subTitle) {
                    chosenSubItem = subItem;
                }
            }
        }
    }
    // Both titles must match before anything is checked; otherwise the menu is left without marks
    // and the result is null.
    if (chosenItem != nullptr && chosenSubItem != nullptr) {
        turnOn(chosenItem);
        turnOn(chosenSubItem);
    }
    return chosenSubItem;
}

void selectMenuItemAtIndex(int index, QMenu *menu)
{
    uncheckMenu(menu);
    const QList<QAction *> items = menu->actions();
    if (items.isEmpty()) {
        return;
    }
    // An index out of range selects the first item, so a menu with items does not end up without a
    // selection.
    if (index < 0 || index >= items.size()) {
        index = 0;
    }
    turnOn(items[index]);
}

QString getSelectedMenuItemTitle(QMenu *menu)
{
    for (const QAction *item : menu->actions()) {
        if (isOn(item)) {
            return item->text();
        }
    }
    return QString();
}

int getSelectedMenuItem(QMenu *menu)
{
    const QList<QAction *> items = menu->actions();
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (isOn(items[i])) {
            return static_cast<int>(i);
        }
    }
    // 0 also stands for no selection, so callers cannot tell that from the first item being
    // checked.
    return 0;
}

void removeMenu(QMenu *menu, bool keepFirst)
{
    trimMenu(menu, keepFirst);
}

void setupPopUpMenuWithKey(const QList<QVariantMap> &records, const QString &key, QComboBox *popUp,
                           bool keepFirst)
{
    const int keep = keepFirst ? 1 : 0;
    // Removing from the end leaves entry 0 for last, which is the one keepFirst spares.
    while (popUp->count() > keep) {
        popUp->removeItem(popUp->count() - 1);
    }
    for (const QVariantMap &record : records) {
        // A record without the key still adds an entry, with empty text, so entries keep the order
        // and number of the records.
        popUp->addItem(record.value(key).toString());
    }
}

void setupMenuWithKey(const QList<QVariantMap> &records, const QString &key, QMenu *menu, bool keepFirst,
                      QObject *receiver, const char *member)
{
    // Trimming comes before adding, as it would otherwise remove the new items. With keepFirst and
    // an existing first item, record 0 lands at index 1.
    trimMenu(menu, keepFirst);
    for (const QVariantMap &record : records) {
        addMenuItem(menu, record.value(key).toString(), receiver, member);
    }
}

void setupMenu(const QStringList &titles, QMenu *menu, bool keepFirst, QObject *receiver, const char *member)
{
    trimMenu(menu, keepFirst);
    for (const QString &title : titles) {
        addMenuItem(menu, title, receiver, member);
    }
}

} // namespace rivo
