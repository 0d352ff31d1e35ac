// The torrent state an item keeps. The engine calls join when the engine does; until an item holds an
// open torrent (`fHandle`), these answer for an item without one.
#include "RAItem.h"

#include "RASettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The extension of the last component of a path or address text ("" when it has none).
QString pathExtension(const QString &text)
{
    QString last = text;
    while (last.endsWith(QLatin1Char('/')))
        last.chop(1);
    last = last.mid(last.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? last.mid(dot + 1) : QString();
}

} // namespace

bool RAItem::isTorrent() const
{
    if (fHandle)
        return true;
    QString ext = pathExtension(m_fileURL);
    if (ext.isEmpty() && !m_filePath.isNull())
        ext = pathExtension(m_filePath);
    return ext.endsWith(QLatin1String("torrent")) || !m_torrentPath.isNull();
}

bool RAItem::torrentIsActive()
{
    return false;
}

bool RAItem::isSeeding()
{
    return false;
}

void RAItem::initNewTorrent()
{
    m_torrentInfo = QJsonObject{{QStringLiteral("TorrentPath"), m_torrentPath},
                                {QStringLiteral("DownloadFolder"), RASettings::downloadFolderPath()},
                                {QStringLiteral("Paused"), QStringLiteral("NO")}};
    initTorrent();
}

void RAItem::initTorrent()
{
    if (!m_torrentInfo)
        return;
    const QString torrent = m_torrentInfo->value(QLatin1String("TorrentPath")).toString();
    const QString folder = m_torrentInfo->value(QLatin1String("DownloadFolder")).toString();
    const QString paused = m_torrentInfo->value(QLatin1String("Paused")).toString();
    if (!folder.isEmpty() && !QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink())
        QDir().mkdir(folder);
    if (torrent.isEmpty() || folder.isEmpty() || paused.isEmpty())
        return;
}

void RAItem::createTorrentInfo() {}

void RAItem::startTorrent() {}

void RAItem::pauseTorrent() {}

void RAItem::resumeTorrent()
{
    if (!fHandle)
        initNewTorrent();
}

void RAItem::closeTorrent() {}

void RAItem::removeTorrent()
{
    if (!m_torrentPath.isNull() && QFileInfo(m_torrentPath).isFile())
        QFile::remove(m_torrentPath);
}

void RAItem::updateTorrent() {}
