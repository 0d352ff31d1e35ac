// The agent's in-process notifications, each carrying the item it is about.
//
// Main thread only. One hub per process (`instance`), owned by the application object once one
// exists; views and the application controller connect to its signals.
#pragma once

#include <QObject>

class RAItem;

class RANotificationHub : public QObject {
    Q_OBJECT
public:
    static RANotificationHub *instance();

Q_SIGNALS:
    // A download started, stopped, finished or failed, or the item was loaded.
    void downloadStateChange(RAItem *item);
    // At the end of every finish report: the row rebuilds its title from the final file name.
    void updateItemTitle(RAItem *item);
    // A download finished; the application controller shows the desktop notification.
    void desktopNotification(RAItem *item);

private:
    using QObject::QObject;
};
