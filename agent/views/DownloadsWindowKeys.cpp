// The downloads window's keys, with Ctrl for the other desktop's command key: close, quit, reveal item
// and select all here; hide player is the key of the player's Hide Player action in the same window,
// so each key has one holder. They are shortcuts of this window, so they act only while it is the
// active window and other windows keep their keys; they do not repeat while held, so one press acts
// once. The menu items that do the same show the key but hold none themselves, or each press would be
// ambiguous and do nothing.
#include "DownloadsWindow.h"

#include "RAItemController.h"

#include <QAction>
#include <QShortcut>

#include <functional>

namespace {

void withItemController(void (RAItemController::*action)())
{
    if (RAItemController::instanceExists())
        (RAItemController::sharedInstance()->*action)();
}

} // namespace

void DownloadsWindow::installHotKeys()
{
    struct HotKey {
        int number;
        QKeyCombination keys;
        std::function<void()> action;
        QAction *menuItem;
    };
    const HotKey table[] = {
        {1, Qt::CTRL | Qt::Key_W, [this] { close(); }, m_close},
        {2, Qt::CTRL | Qt::SHIFT | Qt::Key_Q, [this] { Q_EMIT quitRequested(); }, m_quit},
        {4, Qt::CTRL | Qt::SHIFT | Qt::Key_R, [] { withItemController(&RAItemController::revealItem); },
         m_revealItem},
        {5, Qt::CTRL | Qt::Key_A, [] { withItemController(&RAItemController::selectAll); }, m_selectAll},
    };
    for (const HotKey &hotKey : table) {
        auto *shortcut = new QShortcut(QKeySequence(hotKey.keys), this);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setAutoRepeat(false);
        connect(shortcut, &QShortcut::activated, this, hotKey.action);
        m_hotKeys.insert(hotKey.number, shortcut);
        // A tab in a menu item's text starts the key column of the menu.
        if (hotKey.menuItem)
            hotKey.menuItem->setText(hotKey.menuItem->text() + QLatin1Char('\t') +
                                     shortcut->key().toString(QKeySequence::NativeText));
    }
}
