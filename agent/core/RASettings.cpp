#include "RASettings.h"

#include <QDir>
#include <QFileInfo>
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
    const QString xdg = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // The home folder itself is what Qt answers when no XDG download folder is configured.
    if (!xdg.isEmpty() && xdg != QDir::homePath() && QFileInfo(xdg).isDir() && xdg.toUtf8().size() <= 1024)
        return xdg;
    return QDir::homePath() + QStringLiteral("/Desktop");
}

} // namespace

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

QVariant value(const QString &key)
{
    store().sync();
    const QVariant stored = store().value(key);
    return stored.isValid() ? stored : initialValue(key);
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
}

QString downloadFolderPath()
{
    QString folder = stringValue(QLatin1String(downloadFolder));
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/Desktop");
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
