#include "AgentBus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

AgentBus::AgentBus(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus)) {}

AgentBus::Claim AgentBus::claim()
{
    if (!m_bus.isConnected() || !m_bus.interface()) {
        m_error = m_bus.lastError().message();
        return Claim::NoBus;
    }
    // Exported before the name is taken, so the first caller that finds the name finds the method too.
    if (!m_bus.registerObject(QLatin1String(objectPath), this, QDBusConnection::ExportScriptableSlots))
        m_error = QStringLiteral("cannot export %1").arg(QLatin1String(objectPath));
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = m_bus.interface()->registerService(
        QLatin1String(serviceName), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        m_error = reply.error().message();
        return Claim::NoBus;
    }
    if (reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return Claim::Owned;
    m_bus.unregisterObject(QLatin1String(objectPath));
    return Claim::TakenByAnother;
}

bool AgentBus::askOwnerToShowWindow(QString *error)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(serviceName), QLatin1String(objectPath), QLatin1String(interfaceName),
        QStringLiteral("ShowWindow"));
    const QDBusMessage answer = m_bus.call(call, QDBus::Block, 5000);
    if (answer.type() == QDBusMessage::ErrorMessage) {
        if (error)
            *error = answer.errorMessage();
        return false;
    }
    return true;
}

void AgentBus::ShowWindow()
{
    Q_EMIT showWindowRequested();
}
