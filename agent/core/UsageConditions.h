// Whether the network the machine uses is metered (NetworkManager's `Metered`: yes and guess-yes count,
// unknown, no and guess-no do not) and whether it runs on battery (UPower's `OnBattery`), both read from
// the system bus and followed as they change.
//
// Main thread only. Without a system bus, NetworkManager or UPower the answer is "not metered" and "on
// mains", so the agent behaves as it would without them.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class UsageConditions : public QObject {
    Q_OBJECT
public:
    explicit UsageConditions(QDBusConnection connection = QDBusConnection::systemBus(), QObject *parent = nullptr);

    // Listens for changes and reads the current values; false without a system bus.
    bool start();
    bool isMetered() const { return m_metered; }
    bool isOnBattery() const { return m_onBattery; }
    // NetworkManager's NMMetered values: 1 yes and 3 guess-yes are metered.
    static bool meteredFromValue(uint value) { return value == 1 || value == 3; }

Q_SIGNALS:
    // Either condition changed.
    void changed();

private Q_SLOTS:
    void onNetworkProperties(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void onPowerProperties(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    void readProperty(const QString &service, const QString &path, const QString &interface, const QString &name);
    void setMetered(bool metered);
    void setOnBattery(bool onBattery);

    QDBusConnection m_connection;
    bool m_metered = false;
    bool m_onBattery = false;
};
