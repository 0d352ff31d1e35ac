// Sleep, wake and power-off of the machine, from logind on the system bus
// (org.freedesktop.login1.Manager: PrepareForSleep(true) = will sleep, PrepareForSleep(false) = did wake,
// PrepareForShutdown(true) = will power off).
//
// Main thread only. While running, it holds a logind "delay" inhibitor for sleep, so the system waits
// until the downloads are stopped: the lock is released after `willSleep` has been handled and taken
// again after wake. Without a system bus or logind nothing is reported.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

class SystemPowerEvents : public QObject {
    Q_OBJECT
public:
    explicit SystemPowerEvents(QDBusConnection connection = QDBusConnection::systemBus(),
                               QObject *parent = nullptr);
    ~SystemPowerEvents() override;

    // Starts listening; false without a system bus.
    bool start();
    void stop();

Q_SIGNALS:
    void willSleep();
    void didWake();
    void willPowerOff();

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);
    void onPrepareForShutdown(bool shuttingDown);

private:
    void takeSleepLock();

    QDBusConnection m_connection;
    QDBusUnixFileDescriptor m_sleepLock;
    bool m_running = false;
};
