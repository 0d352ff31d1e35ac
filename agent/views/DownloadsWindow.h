// The downloads window: the list of item rows in its scroll view, the clear button and the count text
// under it, the window's menus (select all, show the item in the feed reader, zoom, close) and its five
// keys (DownloadsWindowKeys.cpp). Closing only hides it; the agent keeps running in the tray.
//
// Main thread only. Owns its widgets; reaches the item controller through its shared instance, only
// while one exists.
#pragma once

#include "RAListView.h"

#include <QHash>
#include <QMainWindow>
#include <QRect>

class QAction;
class QLabel;
class QShortcut;
class QPushButton;
class RAScrollView;
class ViewListView;

class DownloadsWindow : public QMainWindow, public RADownloadsWindow {
    Q_OBJECT
public:
    explicit DownloadsWindow(QWidget *parent = nullptr);

    ViewListView *listView() const { return m_listView; }
    RAScrollView *scrollView() const { return m_scrollView; }
    QPushButton *clearButton() const { return m_clearButton; }
    QLabel *countField() const { return m_countField; }

    // The soft grey background and the white content view behind the list.
    void awakeFromNib();
    // Follows the item controller's count from now on.
    void bindCount();

    bool isWindowVisible() const override;
    void orderFront() override;
    void makeKeyAndOrderFront() override;
    void hideWindow() override;

    // Whether a menu action may be chosen now.
    bool validateMenuItem(const QAction *action) const;
    void validateMenus();
    QAction *selectAllAction() const { return m_selectAll; }
    QAction *revealItemAction() const { return m_revealItem; }
    QAction *zoomAction() const { return m_zoom; }
    QAction *preferencesAction() const { return m_preferences; }
    QAction *quitAction() const { return m_quit; }

    // Toggles between the frame the rows need and the frame the user gave the window.
    void zoom();
    // The frame the rows need, in screen coordinates with y growing upwards: `defaultFrame` is the
    // screen's usable area, `frame` the window's, `scrollHeight` the scroll view's height. A player
    // wider than 240 sets the width instead.
    static QRect standardFrame(const QRect &defaultFrame, const QRect &frame, int scrollHeight,
                               int requiredHeight, qreal requiredWidth, int playerWidth = 0);

    // The key of `number` (1 close, 2 quit, 4 reveal item, 5 select all), or none. Number 3, hide
    // player, is the player's Hide Player action in this window (RAPlayerBox).
    QShortcut *hotKey(int number) const { return m_hotKeys.value(number); }

    // The setting that keeps the window's size and position between runs.
    static constexpr const char *geometryKey = "downloadsWindowGeometry";

Q_SIGNALS:
    // Ctrl+Shift+Q or File > Quit: the application should terminate.
    void quitRequested();
    // File > Preferences…: the preferences window should open.
    void preferencesRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateCount(int count);
    void installHotKeys();

    ViewListView *m_listView;
    RAScrollView *m_scrollView;
    QPushButton *m_clearButton;
    QLabel *m_countField;
    QAction *m_selectAll;
    QAction *m_revealItem;
    QAction *m_zoom;
    QAction *m_close;
    QAction *m_preferences;
    QAction *m_quit;
    QRect m_userFrame;
    QRect m_zoomedFrame;
    QHash<int, QShortcut *> m_hotKeys;
};
