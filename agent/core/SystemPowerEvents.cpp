#include "SystemPowerEvents.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

SystemPowerEvents::SystemPowerEvents(QDBusConnection connection, QObject *parent)
    : QObject(parent), m_connection(std::move(connection))
{}

SystemPowerEvents::~SystemPowerEvents()
{
    stop();
}

bool SystemPowerEvents::start()
{
    if (m_running)
        return true;
    if (!m_connection.isConnected())
        return false;
    m_running = m_connection.connect(service, path, manager, QStringLiteral("PrepareForSleep"), this,
                                     SLOT(onPrepareForSleep(bool))) &&
                m_connection.connect(service, path, manager, QStringLiteral("PrepareForShutdown"), this,
                                     SLOT(onPrepareForShutdown(bool)));
    if (m_running)
        takeSleepLock();
    return m_running;
}

void SystemPowerEvents::stop()
{
    if (!m_running)
        return;
    m_connection.disconnect(service, path, manager, QStringLiteral("PrepareForSleep"), this,
                            SLOT(onPrepareForSleep(bool)));
    m_connection.disconnect(service, path, manager, QStringLiteral("PrepareForShutdown"), this,
                            SLOT(onPrepareForShutdown(bool)));
    m_sleepLock = QDBusUnixFileDescriptor();
    m_running = false;
}

void SystemPowerEvents::takeSleepLock()
{
    if (m_sleepLock.isValid())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, manager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("rivoAgent") << QStringLiteral("Stopping downloads")
         << QStringLiteral("delay");
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        // A lock that arrives after stop() or a second time is dropped again at once.
        if (m_running && reply.isValid() && !m_sleepLock.isValid())
            m_sleepLock = reply.value();
        finished->deleteLater();
    });
}

void SystemPowerEvents::onPrepareForSleep(bool sleeping)
{
    if (sleeping) {
        Q_EMIT willSleep();
        m_sleepLock = QDBusUnixFileDescriptor();
    } else {
        Q_EMIT didWake();
        if (m_running)
            takeSleepLock();
    }
}

void SystemPowerEvents::onPrepareForShutdown(bool shuttingDown)
{
    if (shuttingDown)
        Q_EMIT willPowerOff();
}
