#include "RISettings.h"

#include <QHostAddress>
#include <QSettings>

namespace RISettings {

namespace {

QString defaultValue(const QString &key)
{
    if (key == QLatin1String(bundleIdentifier))
        return QStringLiteral("org.rivo.rivo");
    if (key == QLatin1String(defaultInstallPath))
        return QStringLiteral("/opt/rivo.app");
    if (key == QLatin1String(elevationCommand))
        return QStringLiteral("pkexec");
    return {};
}

} // namespace

QString stringValue(const char *key)
{
    const QString name = QLatin1String(key);
    QSettings settings(QStringLiteral("rivo"), QStringLiteral("rivoUpdater"));
    if (!settings.contains(name))
        return defaultValue(name);
    return settings.value(name).toString();
}

QString fileName()
{
    return QSettings(QStringLiteral("rivo"), QStringLiteral("rivoUpdater")).fileName();
}

QString archiveAddress()
{
    QString folder = stringValue(archiveURL);
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder + QStringLiteral("rivo.zip");
}

bool isTrustedTransport(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

} // namespace RISettings
