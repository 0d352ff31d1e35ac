#include "RASettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>

namespace RASettings {

namespace {

// The settings file is Qt's own INI text, written through a format of ours only so that a write that
// fails is seen: QSettings writes through a buffered QSaveFile whose commit can succeed after the last
// flush failed on a full disk, leaving an empty file in place of the settings. Reading and writing the
// text go through Qt's INI code on a scratch file beside the settings, so the file stays what Qt reads.
QString scratchPath(const QIODevice &device)
{
    const auto *file = qobject_cast<const QFileDevice *>(&device);
    const QString folder = file ? QFileInfo(file->fileName()).path() : QDir::tempPath();
    return folder + QStringLiteral("/.rivoAgent-settings-") + QString::number(QCoreApplication::applicationPid());
}

bool readIni(QIODevice &device, QSettings::SettingsMap &map)
{
    const QString scratch = scratchPath(device) + QStringLiteral(".read");
    {
        QFile copy(scratch);
        const QByteArray bytes = device.readAll();
        if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate) || copy.write(bytes) != bytes.size()) {
            copy.remove();
            return false;
        }
    }
    bool ok = false;
    {
        QSettings ini(scratch, QSettings::IniFormat);
        ok = ini.status() == QSettings::NoError;
        const QStringList keys = ini.allKeys();
        for (const QString &key : keys)
            map.insert(key, ini.value(key));
    }
    QFile::remove(scratch);
    return ok;
}

bool writeIni(QIODevice &device, const QSettings::SettingsMap &map)
{
    const QString scratch = scratchPath(device) + QStringLiteral(".write");
    QFile::remove(scratch);
    bool ok = false;
    {
        QSettings ini(scratch, QSettings::IniFormat);
        for (auto entry = map.begin(); entry != map.end(); ++entry)
            ini.setValue(entry.key(), entry.value());
        ini.sync();
        ok = ini.status() == QSettings::NoError;
    }
    QFile text(scratch);
    const QByteArray bytes = ok && text.open(QIODevice::ReadOnly) ? text.readAll() : QByteArray();
    text.close();
    QFile::remove(scratch);
    // An empty map makes no file at all.
    ok = ok && (!bytes.isEmpty() || map.isEmpty());
    auto *file = qobject_cast<QFileDevice *>(&device);
    // The flush is where a full disk shows; failing here keeps the old file.
    return ok && device.write(bytes) == bytes.size() && (!file || file->flush());
}

QSettings::Format checkedFormat()
{
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("conf"), readIni, writeIni, Qt::CaseSensitive);
    return format;
}

QSettings &store()
{
    // One object per thread keeps reads cheap; QSettings re-reads the file when another process changes it.
    thread_local QSettings settings(checkedFormat(), QSettings::UserScope, QStringLiteral("rivo"),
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
    if (key == QLatin1String(downloadLimit) || key == QLatin1String(uploadLimit))
        return 0;
    if (key == QLatin1String(pulsateIcon) || key == QLatin1String(itunesAudioOnly) ||
        key == QLatin1String(retryFailedDownloads) || key == QLatin1String(pauseOnMetered))
        return true;
    if (key == QLatin1String(natTraversal) || key == QLatin1String(autoDownload) ||
        key == QLatin1String(pauseSeedingOnBattery) ||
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
