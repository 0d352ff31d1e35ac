// The desktop notification service: org.freedesktop.Notifications on the session bus. A notification
// carries a context string; clicking it reports that context.
//
// Main thread only. Calls are asynchronous, so a slow or missing service never blocks the agent;
// without a service posting has no effect. Clicks are taken only from the owner of the service name,
// and only for notifications this object posted.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifications(QDBusConnection connection = QDBusConnection::sessionBus(),
                                  QObject *parent = nullptr);

    // `priority` from -2 (very low) to 2 (emergency), 0 being normal; a sticky notification stays until
    // the user closes it. `context` comes back through `clicked`.
    void notify(const QString &title, const QString &description, int priority, bool sticky,
                const QString &context);

    // Whether the service has answered for the notification with this id, so a click on it is taken.
    bool isPosted(uint id) const { return m_contexts.contains(id); }

    // The urgency hint for a priority: 0 low, 1 normal, 2 critical.
    static uchar urgencyForPriority(int priority);

Q_SIGNALS:
    void clicked(const QString &context);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    void remember(uint id, const QString &context);

    QDBusConnection m_connection;
    QHash<uint, QString> m_contexts;
    // Oldest first, so a service that never reports closing cannot make the table grow without end.
    QList<uint> m_order;
};
