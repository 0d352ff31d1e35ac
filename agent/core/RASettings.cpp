#include "RASettings.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>

namespace RASettings {

namespace {

QSettings &store()
{
    // One object per thread keeps reads cheap; QSettings re-reads the file when another process changes it.
    thread_local QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("rivo"),
                                    QStringLiteral("rivoAgent"));
    return settings;
}

QString initialDownloadFolder()
{
    return xdgDownloadFolder();
}

} // namespace

QString xdgDownloadFolder()
{
    const QString xdg = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    // The home folder itself is what Qt answers when no XDG download folder is configured.
    if (!xdg.isEmpty() && xdg != QDir::homePath() && xdg.toUtf8().size() <= 1024)
        return xdg;
    return QDir::homePath() + QStringLiteral("/Downloads");
}

QVariant initialValue(const QString &key)
{
    if (key == QLatin1String(downloadFolder))
        return initialDownloadFolder();
    if (key == QLatin1String(maxDownloads))
        return 4;
    if (key == QLatin1String(torrentPort))
        return 9090;
    if (key == QLatin1String(pulsateIcon) || key == QLatin1String(itunesAudioOnly))
        return true;
    if (key == QLatin1String(natTraversal) || key == QLatin1String(autoDownload) ||
        key == QLatin1String(autoPlay) || key == QLatin1String(itunesAdd) ||
        key == QLatin1String(itunesPlaylistAdd) || key == QLatin1String(itunesGenreSet))
        return false;
    if (key == QLatin1String(itunesPlaylist) || key == QLatin1String(itunesGenre))
        return QString();
    if (key == QLatin1String(productWebPage))
        return QStringLiteral("https://rivo.example.org/");
    return {};
}

namespace {

// Each bad value is logged once, not at every read.
void warnOnce(const QString &what)
{
    static QSet<QString> said;
    if (said.contains(what))
        return;
    said.insert(what);
    qWarning().noquote() << what;
}

// The range of the numeric settings; a value outside it could stop the agent working (no download
// could start with maxDownloads 0, no port 99999999 can be listened on).
bool inRange(const QString &key, int number)
{
    if (key == QLatin1String(torrentPort))
        return number >= 1 && number <= 65535;
    if (key == QLatin1String(maxDownloads))
        return number >= 1 && number <= 1000;
    return true;
}

// The stored value as the type of the key's initial value, or invalid when it cannot be read as one.
QVariant checked(const QString &key, const QVariant &stored, const QVariant &initial)
{
    switch (initial.typeId()) {
    case QMetaType::Int: {
        bool number = false;
        const int value = stored.toString().trimmed().toInt(&number);
        return number && inRange(key, value) ? QVariant(value) : QVariant();
    }
    case QMetaType::Bool: {
        if (stored.typeId() == QMetaType::Bool)
            return stored;
        const QString text = stored.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes"))
            return true;
        if (text == QLatin1String("false") || text == QLatin1String("0") || text == QLatin1String("no"))
            return false;
        return {};
    }
    case QMetaType::QString:
        return stored.canConvert<QString>() ? QVariant(stored.toString()) : QVariant();
    default:
        return stored;
    }
}

} // namespace

QVariant value(const QString &key)
{
    store().sync();
    if (store().status() == QSettings::FormatError)
        warnOnce(QStringLiteral("Cannot read the settings file %1; every setting has its default value")
                     .arg(store().fileName()));
    const QVariant stored = store().value(key);
    const QVariant initial = initialValue(key);
    if (!stored.isValid() || !initial.isValid())
        return stored.isValid() ? stored : initial;
    const QVariant value = checked(key, stored, initial);
    if (value.isValid())
        return value;
    warnOnce(QStringLiteral("The setting %1=%2 is not valid; using %3 instead")
                 .arg(key, stored.toString(), initial.toString()));
    return initial;
}

bool boolValue(const QString &key)
{
    return value(key).toBool();
}

int intValue(const QString &key)
{
    return value(key).toInt();
}

QString stringValue(const QString &key)
{
    return value(key).toString();
}

void setValue(const QString &key, const QVariant &newValue)
{
    store().setValue(key, newValue);
    store().sync();
    if (store().status() != QSettings::NoError)
        qWarning().noquote() << "Cannot save the setting" << key << "to" << store().fileName();
}

QString downloadFolderPath()
{
    QString folder = stringValue(QLatin1String(downloadFolder));
    if (folder.isEmpty())
        folder = xdgDownloadFolder();
    if (folder.startsWith(QLatin1String("~/")) || folder == QLatin1String("~"))
        folder = QDir::homePath() + folder.mid(1);
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    QFileInfo info(folder);
    if (!info.exists() && !info.isSymLink())
        QDir().mkdir(folder);
    return folder;
}

} // namespace RASettings
