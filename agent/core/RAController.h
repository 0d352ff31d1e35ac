// The agent application's delegate: the launch and termination order, the tray status item with its
// turning cog, and a desktop notification for every finished download.
//
// Main thread only. Does not own the status item it is given (the views do). Owns its notification
// client and the animation timer. The item controller is reached through its shared instance and only
// while that exists, so nothing here brings a destroyed one back.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

class DesktopNotifications;
class RAItem;
class RAStatusItem;

class RAController : public QObject {
    Q_OBJECT
public:
    explicit RAController(RAStatusItem *statusItem, QObject *parent = nullptr);
    ~RAController() override;

    // Shows the status item with the plain cog, loads the 20 animation frames and arms the first tick.
    void awakeFromNib();
    // Listens for finished downloads and notification clicks, then loads the queue.
    void applicationWillFinishLaunching();
    // Shows the downloads window when the queue is not empty (always when there is no tray to reach the
    // agent through) and treats power-off as termination.
    void applicationDidFinishLaunching();
    // Stops the downloads, saves the queue and closes the engine. Runs once per process: whichever of
    // power-off and termination comes first does the work, a later call does nothing.
    void applicationWillTerminate();
    bool hasTerminated() const { return m_terminated; }
    void openPrefs();

    // One animation tick; arms the next one 0.1 seconds later.
    void cogAnimation();
    // The frame index and direction that the next animating tick uses (shared by the whole process).
    static int animationFrame();
    static bool animationRunsUp();

    void desktopNotify(RAItem *item);
    // A click on a notification whose context is `context` (an item's address).
    void notificationClicked(const QString &context);
    DesktopNotifications *notifications() const { return m_notifications; }

Q_SIGNALS:
    // The preferences window should open.
    void preferencesRequested();

private:
    RAStatusItem *m_statusItem;
    QStringList m_cogsArray;
    QTimer m_cogTimer;
    DesktopNotifications *m_notifications = nullptr;
    QMetaObject::Connection m_finishedConnection;
    bool m_terminated = false;
};
