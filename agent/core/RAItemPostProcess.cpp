// What a finished download does with its media: hand it to the media library (after which the agent's
// own copy goes) or play it, as the settings say.
#include "RAItem.h"

#include "MediaLibrary.h"
#include "MediaProbe.h"
#include "RAItemController.h"
#include "RASettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

bool setting(const char *key)
{
    return RASettings::boolValue(QLatin1String(key));
}

} // namespace

void RAItem::postProcess()
{
    // Neither the library nor the player takes anything: the file is not probed, a media discovery that
    // holds the main thread for each finished item (hundreds at once when a queue of torrents completes).
    if (!setting(RASettings::itunesAdd) && !setting(RASettings::autoPlay))
        return;
    const QString file = playableFile();
    if (!file.isEmpty())
        iTunesAction(file, mediaType(file));
}

QString RAItem::playableFile() const
{
    if (m_filePath.isEmpty())
        return {};
    const QFileInfo info(m_filePath);
    if (!info.exists())
        return {};
    if (!info.isDir())
        return m_filePath;
    // A folder of several files: the first the player knows, in the order the folder lists them.
    const QStringList entries =
        QDir(m_filePath)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &entry : entries)
        if (MediaProbe::isMediaFileType(QFileInfo(entry).suffix()))
            return m_filePath + QLatin1Char('/') + entry;
    return {};
}

int RAItem::mediaType(const QString &path)
{
    return MediaProbe::mediaType(path);
}

void RAItem::iTunesAction(const QString &path, int type)
{
    if (type == MediaProbe::NotMedia)
        return;
    const bool add = setting(RASettings::itunesAdd) &&
                     (type == MediaProbe::Sound || !setting(RASettings::itunesAudioOnly));
    RAItemController *controller = RAItemController::sharedInstance();
    if (!add) {
        if (setting(RASettings::autoPlay) && !controller->isPlaying())
            controller->playItem(this);
        return;
    }
    // The two switches work in opposite senses: the playlist when its switch is on, the genre when its
    // switch is off.
    const QString playlist = setting(RASettings::itunesPlaylistAdd)
                                 ? RASettings::stringValue(QLatin1String(RASettings::itunesPlaylist))
                                 : QString();
    const QString genre = !setting(RASettings::itunesGenreSet)
                              ? RASettings::stringValue(QLatin1String(RASettings::itunesGenre))
                              : QString();
    const MediaLibrary::AddResult added = MediaLibrary::addFile(path, playlist, genre);
    if (!added.ok) {
        qWarning().noquote() << "Cannot add" << path << "to the media library:" << added.error;
        return;
    }
    // Torrent content is still being seeded: it always stays.
    if (isTorrent() || added.keptPath == path)
        return;
    // The library's copy is complete on disk by now, so ours can go.
    if (!QFile::remove(path)) {
        qWarning().noquote() << "The media library has its copy, but" << path << "could not be deleted";
        return;
    }
    controller->removeItem(this);
}
