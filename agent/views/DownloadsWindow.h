// The downloads window: the list of item rows in its scroll view, the clear button and the count text
// under it, the window's menus (select all, show the item in the feed reader, zoom, close) and its five
// keys (DownloadsWindowKeys.cpp). Closing only hides it; the agent keeps running in the tray.
//
// Main thread only. Owns its widgets; reaches the item controller through its shared instance, only
// while one exists.
#pragma once

#include "RAListView.h"

#include <QHash>
#include <QFileDialog>
#include <QInputDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QRect>

#include <functional>

class QAction;
class QLabel;
class QMimeData;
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
    QAction *addAddressAction() const { return m_addAddress; }
    QAction *openTorrentAction() const { return m_openTorrent; }
    QAction *preferencesAction() const { return m_preferences; }

    // File > Add Address…: an http(s) address (of an enclosure or a .torrent) handed to the item
    // controller's intake as the user's explicit request. False for text that is no such address; the
    // window then says so.
    bool addAddress(const QString &text);
    // File > Open Torrent…: a local .torrent file queued through the item controller. False when it
    // cannot be; the window then says why.
    bool openTorrentFile(const QString &path);
    // What a drop onto the window holds: local .torrent files and web addresses (as links or as text,
    // one a line). Answers how many were taken.
    int addDropped(const QMimeData *data);
    // Whether a drop of `data` could add anything.
    static bool canTakeDrop(const QMimeData *data);
    // The dialogs the two menu items open (none while they are closed); they do not block.
    QInputDialog *addressDialog() const { return m_addressDialog; }
    QFileDialog *torrentDialog() const { return m_torrentDialog; }
    // Asks whether the download `name` may run on the metered network; `answer` gets the reply once
    // the user gives it (the window does not wait).
    void askAboutMeteredDownload(const QString &name, std::function<void(bool)> answer);
    QMessageBox *meteredQuestion() const { return m_meteredQuestion; }
    // The last refusal the window showed, for the tests.
    QString lastRefusal() const { return m_lastRefusal; }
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
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateCount(int count);
    void chooseAddress();
    void chooseTorrentFile();
    void showRefusal(const QString &text);
    void installHotKeys();

    ViewListView *m_listView;
    RAScrollView *m_scrollView;
    QPushButton *m_clearButton;
    QLabel *m_countField;
    QAction *m_selectAll;
    QAction *m_revealItem;
    QAction *m_zoom;
    QAction *m_close;
    QAction *m_addAddress;
    QAction *m_openTorrent;
    // Closed dialogs delete themselves, and the pointers follow.
    QPointer<QInputDialog> m_addressDialog;
    QPointer<QFileDialog> m_torrentDialog;
    QPointer<QMessageBox> m_meteredQuestion;
    QString m_lastRefusal;
    QAction *m_preferences;
    QAction *m_quit;
    QRect m_userFrame;
    QRect m_zoomedFrame;
    QHash<int, QShortcut *> m_hotKeys;
};
