// The inter-application messages between the feed reader and the agent: broadcast signals on the
// D-Bus session bus, object path /org/rivo/DistributedNotification, interface
// org.rivo.DistributedNotification, member = the message name, arguments (s object, a{sv} userInfo).
//
// Main thread only. Messages whose object is not "rivoAgent", or whose arguments have other types, are
// dropped with a log line before anyone sees them. Without a session bus nothing arrives and posting
// does nothing.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

class QDBusMessage;

namespace RAMessages {
inline constexpr const char *path = "/org/rivo/DistributedNotification";
inline constexpr const char *interface = "org.rivo.DistributedNotification";
inline constexpr const char *object = "rivoAgent";
inline constexpr const char *newEnclosure = "RANewEnclosureMessage";
inline constexpr const char *quit = "RArivoQuitMessage";
inline constexpr const char *revealItem = "RARevealItemMessage";
} // namespace RAMessages

class DistributedNotificationCenter : public QObject {
    Q_OBJECT
public:
    explicit DistributedNotificationCenter(QDBusConnection connection = QDBusConnection::sessionBus(),
                                           QObject *parent = nullptr);

    // Starts delivering `name` through `received`. False when the bus refused.
    bool observe(const QString &name);
    void stopObserving();
    // Broadcasts `name` with the object "rivoAgent".
    bool post(const QString &name, const QVariantMap &userInfo);

Q_SIGNALS:
    void received(const QString &name, const QVariantMap &userInfo);

private Q_SLOTS:
    void onMessage(const QDBusMessage &message);

private:
    QDBusConnection m_connection;
    QStringList m_observed;
};
