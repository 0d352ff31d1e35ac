// The single owner of the agent's queue: the ordered items, the keys of every enclosure ever accepted,
// the feed reader's messages, which downloads run, the queue and seen-keys files, sleep and wake.
//
// Main thread only. One instance (`sharedInstance`); `cleanUp` saves and destroys it. The controller owns
// its items (QObject children). It does not own the list view, the window or the player it is given; they
// must outlive it or be detached (set to none) first.
#pragma once

#include "RAListView.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>

#include <memory>

class DistributedNotificationCenter;
class RAItem;
class RAPlayerPanel;
class SystemPowerEvents;
class UsageConditions;
namespace rivo {
struct Session;
}

class RAItemController : public QObject {
    Q_OBJECT
    Q_PROPERTY(int itemCount READ itemCount WRITE setItemCount NOTIFY itemCountChanged)
public:
    static RAItemController *sharedInstance();
    static bool instanceExists();
    ~RAItemController() override;

    void setListView(RAListView *listView) { m_listView = listView; }
    RAListView *listView() const { return m_listView; }
    void setWindow(RADownloadsWindow *window) { m_window = window; }
    RADownloadsWindow *window() const { return m_window; }
    void setPlayer(RAPlayerPanel *player) { m_player = player; }
    RAPlayerPanel *player() const { return m_player; }

    // Registers for the feed reader's messages and the system's sleep and wake.
    void awakeFromNib();
    void loadItems();
    // Writes the queue and the seen keys now. A failure is logged and keeps the old files; the next
    // change tries again.
    void saveItems();
    // Saves within `saveDelayMilliseconds` of the first change not yet saved, so a burst of changes is
    // written once. `cleanUp` saves whatever is pending.
    void setNeedsSave();
    bool savePending() const { return m_saveTimer.isActive(); }
    static constexpr int saveDelayMilliseconds = 250;
    // One hand-over; `userInfo` is the message's dictionary (empty for a message without one).
    void addItem(const QVariantMap &userInfo);
    // A .torrent file the user chose or dropped, as an explicit request through the hand-over's rules
    // (duplicates, seen keys): copied into the download folder (unless it lies there already) and queued
    // as a torrent item whose .torrent is in place. False, with the reason in `error`, when the file is
    // no .torrent that can be read or the copy fails; an item already queued for it is selected.
    bool addLocalTorrent(const QString &path, QString *error = nullptr);
    // The largest .torrent file taken from the desktop (16 MiB): metainfo is a few hundred KiB at most.
    static constexpr qint64 largestLocalTorrent = 16 * 1024 * 1024;
    RAItem *findItemForURL(const QString &url) const;
    void startDownloads(bool force);
    void removeItem(RAItem *item);
    void removeItems(const QList<RAItem *> &items);
    // Whether any item transfers something, as its newest snapshot says (see RAItem::lastSeenActive):
    // cheap enough for the tray's every tick.
    bool isActive();
    const QList<RAItem *> &items() const { return m_items; }
    const QStringList &cache() const { return m_cache; }
    rivo::Session *torrentController() const { return m_torrentController; }
    // Sleep, wake and power-off as the controller hears them (none before awakeFromNib).
    SystemPowerEvents *powerEvents() const { return m_power; }
    int itemCount() const { return m_itemCount; }
    void setItemCount(int count);

    void selectAll();
    void showWindow();
    void revealWindow();
    void revealItem();
    // Plays a finished item's file in the player (a double click, Return, the row's play button, a
    // notification click, auto-play); a file the player cannot play is offered to the desktop's default
    // application, an item without a playable file is shown in the file manager.
    void playItem(RAItem *item);
    // An item is in the player, the player shows and the movie runs (not paused).
    bool isPlaying() const;
    // Stops and unloads the movie and hides the player, when a movie is loaded.
    void hidePlayer();
    bool isPlayerVisible() const;
    RAItem *itemInPlay() const { return m_itemInPlay; }

    // Metered network and battery (none before awakeFromNib): pauses what the preferences say should
    // wait, and runs again what they paused once the reason is gone. Called on every change of the
    // conditions and of the two preferences.
    UsageConditions *usageConditions() const { return m_usage; }
    void applyUsageConditions();
    // Whether new automatic downloads wait for an unmetered network.
    bool downloadsHeldByMeteredNetwork() const;
    bool seedingHeldByBattery() const;
    // Asks the user whether `item`, an explicit request, may download on a metered network; the answer
    // comes later through `answer` (true: it runs). Without a question set, the request is the answer.
    using MeteredQuestion = std::function<void(RAItem *item, std::function<void(bool)> answer)>;
    void setMeteredQuestion(MeteredQuestion question) { m_meteredQuestion = std::move(question); }
    // Why downloads or seeding are paused now, for the tray's tool tip; empty when nothing is.
    QString pauseReason() const;

    // The download and upload limits of the preferences, applied at once to HTTP transfers and to
    // every open torrent.
    void applyRateLimits();

    void systemWillSleep();
    void systemDidWake();
    void quitIfYouCan();
    // Stops downloads (keeping their resume data), saves the queue and destroys the shared instance.
    void cleanUp();
    // The torrent engine (`torrentController`) with the port and mapping settings; opened by loadItems,
    // closed by cleanUp once every torrent is closed. Nothing happens without an engine in this build.
    void openTorrentEngine();
    void closeTorrentEngine();

    // Where the queue and seen-keys files live.
    static QString queueFilePath();
    static QString cacheFilePath();
    // Why a hand-over dictionary is refused, or empty when its values have the types the hand-over allows.
    static QString handOverProblem(const QVariantMap &userInfo);
    // The longest text a hand-over value may be, in UTF-16 units (64 KiB).
    static constexpr qsizetype longestHandOverString = 64 * 1024;

Q_SIGNALS:
    void itemCountChanged();
    // The quit request found nothing unfinished: the application should terminate.
    void terminateRequested();
    // A play request for a queued item arrived (before the player acts on it).
    void playRequested(RAItem *item);

private:
    RAItemController();
    void adopt(RAItem *item);
    void calculateCount();
    void updateTorrentDisplay();
    void onMessage(const QString &name, const QVariantMap &userInfo);
    void readCache();
    void readQueue();
    void rememberKey(const QString &key);
    // Adds the rows of up to `limit` items still waiting for one; the rest follow from the event loop.
    void buildRows(qsizetype limit);
    // Adds every row still missing, so the list matches the queue before anything looks at it.
    void buildAllRows();
    void forgetLookups(RAItem *item);
    static constexpr qsizetype rowBatch = 100;
    void stopPlaying();
    void hideMovieView();

    RAListView *m_listView = nullptr;
    RADownloadsWindow *m_window = nullptr;
    RAPlayerPanel *m_player = nullptr;
    QList<RAItem *> m_items;
    // Items handed over with "action" that found every slot taken, or asked for again while waiting.
    QSet<RAItem *> m_requested;
    // Downloads a metered network stopped, run again first when it is gone.
    QSet<RAItem *> m_resumeAfterPause;
    // Explicit requests let run on the metered network, and those waiting for the user's answer.
    QSet<RAItem *> m_meteredAllowed;
    QSet<RAItem *> m_meteredAsked;
    MeteredQuestion m_meteredQuestion;
    // The seen keys in the order they came (as the file keeps them) and as a set for lookups.
    QStringList m_cache;
    QSet<QString> m_cacheSet;
    // The same items as m_items, for lookups.
    QSet<RAItem *> m_itemSet;
    // The first queued item of each identifier and of each address, for telling hand-overs apart.
    QHash<QString, RAItem *> m_itemsByID;
    QHash<QString, RAItem *> m_itemsByURL;
    int m_handOversThisTurn = 0;
    // The newest hand-over, scrolled into view once its row is built.
    RAItem *m_rowToReveal = nullptr;
    QTimer m_saveTimer;
    // Items loaded at start whose rows are not built yet, in queue order.
    QList<RAItem *> m_rowsToBuild;
    QTimer m_rowTimer;
    bool m_lastSaveFailed = false;
    rivo::Session *m_torrentController = nullptr;
    RAItem *m_itemInPlay = nullptr;
    QTimer m_updateTimer;
    int m_itemCount = 0;
    QMutex m_saveLock;
    DistributedNotificationCenter *m_messages = nullptr;
    SystemPowerEvents *m_power = nullptr;
    UsageConditions *m_usage = nullptr;
};
