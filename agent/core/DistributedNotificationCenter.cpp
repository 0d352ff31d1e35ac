#include "DistributedNotificationCenter.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDebug>

DistributedNotificationCenter::DistributedNotificationCenter(QDBusConnection connection, QObject *parent)
    : QObject(parent), m_connection(std::move(connection))
{}

bool DistributedNotificationCenter::observe(const QString &name)
{
    if (!m_connection.isConnected())
        return false;
    const bool connected =
        m_connection.connect(QString(), QLatin1String(RAMessages::path), QLatin1String(RAMessages::interface),
                             name, this, SLOT(onMessage(QDBusMessage)));
    if (connected)
        m_observed.append(name);
    return connected;
}

void DistributedNotificationCenter::stopObserving()
{
    for (const QString &name : std::as_const(m_observed))
        m_connection.disconnect(QString(), QLatin1String(RAMessages::path),
                                QLatin1String(RAMessages::interface), name, this,
                                SLOT(onMessage(QDBusMessage)));
    m_observed.clear();
}

bool DistributedNotificationCenter::post(const QString &name, const QVariantMap &userInfo)
{
    QDBusMessage message = QDBusMessage::createSignal(QLatin1String(RAMessages::path),
                                                      QLatin1String(RAMessages::interface), name);
    message << QString::fromLatin1(RAMessages::object) << QVariant::fromValue(userInfo);
    return m_connection.isConnected() && m_connection.send(message);
}

void DistributedNotificationCenter::onMessage(const QDBusMessage &message)
{
    const QString name = message.member();
    if (message.signature() != QLatin1String("sa{sv}")) {
        qWarning().noquote() << "Ignored" << name << "with arguments of type" << message.signature()
                             << "(expected sa{sv})";
        return;
    }
    const QList<QVariant> arguments = message.arguments();
    if (arguments.at(0).toString() != QLatin1String(RAMessages::object))
        return;
    const QVariantMap userInfo = qdbus_cast<QVariantMap>(arguments.at(1));
    Q_EMIT received(name, userInfo);
}
