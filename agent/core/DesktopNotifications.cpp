#include "DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
constexpr qsizetype rememberedNotifications = 256;
} // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection connection, QObject *parent)
    : QObject(parent), m_connection(std::move(connection))
{
    if (!m_connection.isConnected())
        return;
    // Naming the service makes the bus deliver only what its current owner sends.
    m_connection.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                         SLOT(onActionInvoked(uint, QString)));
    m_connection.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                         SLOT(onNotificationClosed(uint, uint)));
}

uchar DesktopNotifications::urgencyForPriority(int priority)
{
    if (priority < 0)
        return 0;
    return priority == 0 ? 1 : 2;
}

void DesktopNotifications::notify(const QString &title, const QString &description, int priority, bool sticky,
                                  const QString &context)
{
    if (!m_connection.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    const QStringList actions{QStringLiteral("default"), QCoreApplication::translate("RAController", "Show")};
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(urgencyForPriority(priority))}};
    call << QStringLiteral("rivoAgent") << uint(0) << QString() << title << description << actions << hints
         << int(sticky ? 0 : -1);
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, context](QDBusPendingCallWatcher *done) {
                const QDBusPendingReply<uint> reply = *done;
                if (reply.isValid())
                    remember(reply.value(), context);
                done->deleteLater();
            });
}

void DesktopNotifications::remember(uint id, const QString &context)
{
    if (!m_contexts.contains(id))
        m_order.append(id);
    m_contexts.insert(id, context);
    while (m_order.size() > rememberedNotifications)
        m_contexts.remove(m_order.takeFirst());
}

void DesktopNotifications::onActionInvoked(uint id, const QString &actionKey)
{
    const auto found = m_contexts.constFind(id);
    if (found == m_contexts.constEnd() || actionKey != QLatin1String("default"))
        return;
    Q_EMIT clicked(*found);
}

void DesktopNotifications::onNotificationClosed(uint id, uint)
{
    if (m_contexts.remove(id))
        m_order.removeOne(id);
}
