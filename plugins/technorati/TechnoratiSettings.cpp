#include "TechnoratiSettings.h"

#include <QSettings>

namespace {

QString setting(const char *key, const char *fallback)
{
    const QSettings settings(QStringLiteral("rivo"), QStringLiteral("technoratiPlugin"));
    const QString value = settings.value(QLatin1String(key)).toString();
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

} // namespace

namespace TechnoratiSettings {

QString feedEndpoint()
{
    QString endpoint = setting("feedEndpoint", "https://feeds.technorati.example/");
    // The paths are appended straight after it, and editing removes it as a whole.
    if (!endpoint.endsWith(QLatin1Char('/')))
        endpoint += QLatin1Char('/');
    return endpoint;
}

QString homePage()
{
    return setting("homePage", "https://technorati.example/");
}

QString exampleURL()
{
    return setting("exampleURL", "https://www.example.org/");
}

QString exampleUsername()
{
    return setting("exampleUsername", "example");
}

} // namespace TechnoratiSettings
