/*
 * Keeps two flags, metered network and battery power, in step with properties on the system bus.
 * start() subscribes to both services and then reads each property once with a blocking call;
 * later values arrive through the two slots. Both routes end in the same setters, which emit
 * changed() only when a flag really flips.
 */
#include "UsageConditions.h"

#include <QDBusMessage>
#include <QDBusVariant>

namespace {

const QString networkService = QStringLiteral("org.freedesktop.NetworkManager");
const QString networkPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString networkInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString powerService = QStringLiteral("org.freedesktop.UPower");
const QString powerPath = QStringLiteral("/org/freedesktop/UPower");
const QString powerInterface = QStringLiteral("org.freedesktop.UPower");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString meteredName = QStringLiteral("Metered");
const QString onBatteryName = QStringLiteral("OnBattery");

} // namespace

UsageConditions::UsageConditions(QDBusConnection connection, QObject *parent)
    : QObject(parent), m_connection(std::move(connection))
{}

bool UsageConditions::start()
{
    if (!m_connection.isConnected())
        return false;
    // Subscribing comes before reading, so a change that happens between the two steps still
    // arrives as a signal.
    m_connection.connect(networkService, networkPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
                         this, SLOT(onNetworkProperties(QString, QVariantMap, QStringList)));
    m_connection.connect(powerService, powerPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                         SLOT(onPowerProperties(QString, QVariantMap, QStringList)));
    readProperty(networkService, networkPath, networkInterface, meteredName);
    readProperty(powerService, powerPath, powerInterface, onBatteryName);
    return true;
}

void UsageConditions::readProperty(const QString &service, const QString &path, const QString &interface,
                                   const QString &name)
{
    // Read once at start, so that nothing automatic starts before the answer; a missing service answers
    // with an error at once, a hung one is given up on soon.
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, propertiesInterface, QStringLiteral("Get"));
    call << interface << name;
    // Blocks the calling thread for at most 2000 ms; with two reads, start() can take about four
    // seconds if both services hang.
    const QDBusMessage reply = m_connection.call(call, QDBus::Block, 2000);
    // An error or timeout leaves the flag as it was, which at start means false.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return;
    // Get wraps its answer in a D-Bus variant, so the value is unwrapped twice.
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    // Any name other than Metered is taken as OnBattery, so a third property needs its own branch.
    if (name == meteredName)
        setMetered(meteredFromValue(value.toUInt()));
    else
        setOnBattery(value.toBool());
}

void UsageConditions::onNetworkProperties(const QString &interface, const QVariantMap &changed, const QStringList &)
{
    // PropertiesChanged carries the interface it concerns and only some properties, so both are
    // checked first.
    if (interface == networkInterface && changed.contains(meteredName))
        setMetered(meteredFromValue(changed.value(meteredName).toUInt()));
}

void UsageConditions::onPowerProperties(const QString &interface, const QVariantMap &changed, const QStringList &)
{
    if (interface == powerInterface && changed.contains(onBatteryName))
        setOnBattery(changed.value(onBatteryName).toBool());
}

void UsageConditions::setMetered(bool metered)
{
    if (metered == m_metered)
        return;
    // Stored before the signal, so a slot that calls isMetered() sees the new value. A move from 1
    // to 3 stays true and emits nothing.
    m_metered = metered;
    Q_EMIT changed();
}

void UsageConditions::setOnBattery(bool onBattery)
{
    if (onBattery == m_onBattery)
        return;
    m_onBattery = onBattery;
    Q_EMIT changed();
}
