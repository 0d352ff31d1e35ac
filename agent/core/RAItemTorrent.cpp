// The torrent life of an item: its torrent opened in the item controller's engine from the persisted
// "torrentInfo", started, paused and closed, and its status snapshot turned into the row's texts at
// every refresh.
//
// Every operation that looks at the torrent's state takes a fresh snapshot into `fStat` first, settling
// a torrent that is done stopping on the way, so the 0.7 s refresh is what lets a stopped torrent go.
#include "RAItem.h"

#include "RAItemController.h"
#include "RANotificationHub.h"
#include "RASettings.h"
#include "RATorrentEngine.h"

#include "common/Utilities.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <tuple>

namespace {

const QString torrentPathKey = QStringLiteral("TorrentPath");
const QString downloadFolderKey = QStringLiteral("DownloadFolder");
const QString pausedKey = QStringLiteral("Paused");

constexpr QChar upArrow(0x21E1);
constexpr QChar downArrow(0x21E3);

QString translated(const char *text)
{
    return QCoreApplication::translate("RAItem", text);
}

// A localised text with its "%d", "%s" and "%@" filled in order from `values`. A translation whose
// placeholders do not match gets the missing ones empty, never a crash.
QString filled(const char *text, const QStringList &values)
{
    const QString format = translated(text);
    QString result;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c != QLatin1Char('%') || i + 1 == format.size()) {
            result += c;
            continue;
        }
        const QChar kind = format.at(i + 1);
        if (kind == QLatin1Char('d') || kind == QLatin1Char('s') || kind == QLatin1Char('@')) {
            result += values.value(next++);
            ++i;
        } else if (kind == QLatin1Char('%')) {
            result += c;
            ++i;
        } else {
            result += c;
        }
    }
    return result;
}

QString plural(int count)
{
    return count != 1 ? QStringLiteral("s") : QString();
}

// "%.2fGb", "%.1fMb" or "%.1fKb" of an amount in kilobytes.
QString kilobytesText(float k)
{
    if (k > 1048576.0f)
        return QString::asprintf("%.2fGb", static_cast<double>(k / 1048576.0f));
    if (k > 1024.0f)
        return QString::asprintf("%.1fMb", static_cast<double>(k / 1024.0f));
    return QString::asprintf("%.1fKb", static_cast<double>(k));
}

QString uploadedText(std::uint64_t uploaded)
{
    const float u = static_cast<float>(uploaded) / 1024.0f;
    if (u > 1048576.0f)
        return QString::asprintf("%.2fGb uploaded", static_cast<double>(u / 1048576.0f));
    if (u > 1024.0f)
        return QString::asprintf("%.1fMb uploaded", static_cast<double>(u / 1024.0f));
    return QString::asprintf("%.0fKb uploaded", static_cast<double>(u));
}

// A rate after its arrow: no decimals above 1 KiB/s, two up to it.
QString rateText(QChar arrow, float rate, const char *tail)
{
    const QString number = rate > 1.0f ? QString::asprintf("%.0fKb/s", static_cast<double>(rate))
                                       : QString::asprintf("%.2fKb/s", static_cast<double>(rate));
    return arrow + number + QLatin1String(tail);
}

QString errorLine(const rivo::TorrentStatus &stat)
{
    return filled("Error: %@", {QString::fromStdString(stat.errorText)});
}

// Why an open gave no torrent, for the row: the engine's code said as a user reads it.
QString openFailureText(int error)
{
    switch (error) {
    case RATorrentEngine::OpenNotATorrent:
        return translated("Not a valid torrent file");
    case RATorrentEngine::OpenAlreadyOpen:
        return translated("This torrent is already open");
    case RATorrentEngine::OpenNoMemory:
        return translated("Not enough memory to open this torrent");
    default:
        return translated("The torrent could not be opened");
    }
}

QString pathExtension(const QString &text)
{
    QString last = text;
    while (last.endsWith(QLatin1Char('/')))
        last.chop(1);
    last = last.mid(last.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? last.mid(dot + 1) : QString();
}

// Whether two snapshots are the same in every field, so that anything the row shows of one it shows
// of the other. A field added to the snapshot belongs here as well.
bool sameStatus(const rivo::TorrentStatus &a, const rivo::TorrentStatus &b)
{
    auto fields = [](const rivo::TorrentStatus &s) {
        return std::tie(s.status, s.error, s.errorText, s.trackerUnreachable, s.hasTracker, s.tracker.host,
                        s.tracker.port, s.tracker.announcePath, s.progress, s.downloadRate, s.uploadRate,
                        s.etaSeconds, s.peersTotal, s.peersBySource[0], s.peersBySource[1],
                        s.peersBySource[2], s.peersBySource[3], s.peersSendingToUs, s.peersGettingFromUs,
                        s.seeders, s.leechers, s.completedCount, s.left, s.downloaded, s.uploaded,
                        s.swarmRate, s.ratio, s.startTime, s.lastTransferTime);
    };
    return fields(a) == fields(b);
}

rivo::Session *controllerEngine()
{
    return RAItemController::instanceExists() ? RAItemController::sharedInstance()->torrentController()
                                              : nullptr;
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
    if (!fHandle)
        return false;
    refreshTorrentStatus();
    return (fStat->status & rivo::TR_STATUS_ACTIVE) != 0 || fStat->uploadRate > 0;
}

bool RAItem::isSeeding()
{
    if (!fHandle)
        return false;
    refreshTorrentStatus();
    return (fStat->status & rivo::STATE_SEEDING) != 0;
}

int RAItem::uploadLimitForEngine()
{
    // 0 in the preferences is no limit, which the engine spells -1.
    const int limit = RASettings::intValue(QLatin1String(RASettings::uploadLimit));
    return limit > 0 ? limit : -1;
}

void RAItem::initNewTorrent()
{
    m_torrentInfo = QJsonObject{{torrentPathKey, m_torrentPath},
                                {downloadFolderKey, RASettings::downloadFolderPath()},
                                {pausedKey, QStringLiteral("NO")}};
    initTorrent();
}

void RAItem::initTorrent()
{
    if (!m_torrentInfo || fHandle)
        return;
    const QJsonValue torrent = m_torrentInfo->value(torrentPathKey);
    const QJsonValue folder = m_torrentInfo->value(downloadFolderKey);
    const QJsonValue paused = m_torrentInfo->value(pausedKey);
    const QString folderPath = folder.toString();
    if (!folderPath.isEmpty() && !QFileInfo::exists(folderPath) && !QFileInfo(folderPath).isSymLink())
        QDir().mkdir(folderPath);
    if (!torrent.isString() || !folder.isString() || !paused.isString())
        return;

    RATorrentEngine *engine = RATorrentEngine::shared();
    rivo::Session *handle = controllerEngine();
    int error = 0;
    rivo::Torrent *opened =
        engine && handle ? engine->torrentOpen(handle, torrent.toString(), &error) : nullptr;
    if (!opened) {
        // The row says why and offers its resume button, which opens the file again.
        const QString why =
            engine && handle ? openFailureText(error) : translated("The torrent engine is not running");
        qWarning().noquote() << "Cannot open the torrent" << torrent.toString() << ":" << why;
        if (!hasProgress())
            setProgress(QVariant(0.0f));
        setStatus(why);
        Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
        return;
    }
    fHandle = opened;
    engine->torrentSetUploadLimit(fHandle, uploadLimitForEngine());
    engine->torrentSetFolder(fHandle, folderPath);
    if (paused.toString() == QLatin1String("NO"))
        startTorrent();
    else
        setStatus(translated("Paused"));
    fInfo = engine->torrentGetInfo(fHandle);
    refreshTorrentStatus();
    // The row's stop/resume button follows the torrent now running (or paused).
    Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
}

void RAItem::createTorrentInfo()
{
    if (!fHandle)
        return;
    RATorrentEngine *engine = RATorrentEngine::shared();
    refreshTorrentStatus();
    m_torrentInfo =
        QJsonObject{{torrentPathKey, QFile::decodeName(QByteArray::fromStdString(fInfo->torrentPath))},
                    {downloadFolderKey, engine->torrentGetFolder(fHandle)},
                    {pausedKey, torrentIsActive() || m_autoPause != AutoPause::None ? QStringLiteral("NO")
                                                                                   : QStringLiteral("YES")}};
}

void RAItem::startTorrent()
{
    if (!fHandle)
        return;
    RATorrentEngine *engine = RATorrentEngine::shared();
    refreshTorrentStatus();
    if (fStat->status & rivo::TR_STATUS_INACTIVE)
        engine->torrentStart(fHandle);
}

void RAItem::pauseTorrent()
{
    if (!fHandle)
        return;
    RATorrentEngine *engine = RATorrentEngine::shared();
    refreshTorrentStatus();
    if (fStat->status & rivo::TR_STATUS_ACTIVE)
        engine->torrentStop(fHandle);
}

void RAItem::resumeTorrent()
{
    // The user's resume: whatever the agent paused it for, it runs now.
    m_autoPause = AutoPause::None;
    if (!fHandle) {
        initNewTorrent();
        return;
    }
    // The snapshot the row was drawn from decides: a stop that has not yet reached the engine's
    // inactive state is not restarted under the user's hand.
    if (fStat && (fStat->status & rivo::STATE_INACTIVE))
        RATorrentEngine::shared()->torrentStart(fHandle);
}

void RAItem::closeTorrent()
{
    if (!fHandle)
        return;
    RATorrentEngine::shared()->torrentClose(fHandle);
    // Nothing of a closed torrent may be read again.
    fHandle = nullptr;
    fInfo.reset();
    fStat.reset();
    m_torrentRow.reset();
}

void RAItem::removeTorrent()
{
    if (fHandle) {
        pauseTorrent();
        closeTorrent();
    }
    // The content stays where it was downloaded; only the .torrent file goes with the item.
    if (!m_torrentPath.isNull() && QFileInfo(m_torrentPath).isFile())
        QFile::remove(m_torrentPath);
}

void RAItem::updateTorrent()
{
    if (!fHandle)
        return;
    RATorrentEngine *engine = RATorrentEngine::shared();
    refreshTorrentStatus();
    if ((fStat->status & rivo::STATE_SEEDING) && m_filePath.isNull()) {
        // Complete just now: the content becomes the item's file, announced and handed on once.
        m_filePath =
            engine->torrentGetFolder(fHandle) + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(fInfo->name));
        generateSizeInfo();
        setProgress(QVariant());
        Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
        Q_EMIT RANotificationHub::instance()->desktopNotification(this);
        postProcess();
        // A restart must find the content already announced.
        Q_EMIT needsSave(this);
    }
    torrentProgressed();
}

const rivo::TorrentStatus &RAItem::refreshTorrentStatus()
{
    RATorrentEngine *engine = RATorrentEngine::shared();
    engine->torrentSettle(fHandle);
    fStat = engine->torrentStat(fHandle);
    return *fStat;
}

void RAItem::torrentProgressed()
{
    if (!fStat || !fInfo)
        return;
    const rivo::TorrentStatus &stat = *fStat;
    const rivo::TorrentInfo &info = *fInfo;
    if (m_torrentRow && m_torrentRow->autoPause == m_autoPause && m_torrentRow->totalBytes == info.totalBytes &&
        m_torrentRow->pieceCount == info.pieceCount && sameStatus(m_torrentRow->stat, stat)) {
        // The same texts as last time, through the same setters: whatever changed them since is undone
        // as a fresh build would undo it. The running state and the logged error cannot have changed.
        setDetail(m_torrentRow->detail);
        setProgress(m_torrentRow->progress);
        setStatus(m_torrentRow->status);
        return;
    }

    QString detail;
    if (stat.hasTracker) {
        detail += filled("Address: %s:%d\n",
                         {QString::fromStdString(stat.tracker.host), QString::number(stat.tracker.port)});
        detail += filled("Announce: %@\n", {QString::fromStdString(stat.tracker.announcePath)});
    }
    detail += filled("Size: %@\n", {rivo::stringForFileSize(info.totalBytes)});
    detail += filled("Pieces: %d", {QString::number(info.pieceCount)});
    setDetail(detail);

    // The engine may stop a torrent itself (a full disk): the row learns it from the state, shows the
    // engine's reason and offers resume instead of stop.
    const bool running = (stat.status & (rivo::STATE_QUEUED_FOR_CHECK | rivo::STATE_CHECKING | rivo::STATE_DOWNLOADING)) != 0;
    const QString error = stat.error != 0 ? errorLine(stat) : QString();
    if (error != m_torrentError) {
        m_torrentError = error;
        if (!error.isEmpty())
            qWarning().noquote() << "Torrent" << QFileInfo(m_torrentPath).fileName() << ":" << error;
    }

    QString text;
    if (stat.status & rivo::STATE_SEEDING) {
        if (hasProgress())
            setProgress(QVariant());
        if (stat.error != 0)
            text = errorLine(stat);
        else if (stat.peersTotal == 0)
            text = translated("Seeding");
        else
            text =
                filled("Seeding to %d peer%s", {QString::number(stat.peersTotal), plural(stat.peersTotal)});
        text += QStringLiteral(" (") + upArrow +
                QString::asprintf("%.0fKb/s, ", static_cast<double>(stat.uploadRate));
        text += uploadedText(stat.uploaded) + QLatin1Char(')');
    } else {
        setProgress(QVariant(100.0f * stat.progress));
        if ((stat.status & rivo::TR_STATUS_INACTIVE) && stat.error != 0) {
            text = errorLine(stat);
        } else if (stat.status & rivo::STATE_INACTIVE) {
            text = m_autoPause != AutoPause::None ? autoPauseText(m_autoPause) : translated("Paused");
        } else if (stat.status & rivo::STATE_CHECKING) {
            text = translated("Checking torrent...");
        } else if (stat.status & rivo::STATE_DOWNLOADING) {
            const float total = static_cast<float>(info.totalBytes) / 1024.0f;
            const float received = stat.progress * total;
            text = kilobytesText(received) + QStringLiteral(" of ") + kilobytesText(total) +
                   QStringLiteral(" (");
            if (stat.error != 0)
                text += errorLine(stat);
            else if (stat.peersTotal == 0)
                text += translated("0 peers");
            else if (stat.peersTotal == stat.peersGettingFromUs)
                text += filled("%d peer%s", {QString::number(stat.peersTotal), plural(stat.peersTotal)});
            else
                text +=
                    filled("%d of %d peer%s", {QString::number(stat.peersSendingToUs),
                                               QString::number(stat.peersTotal), plural(stat.peersTotal)});
            if (stat.downloadRate > 0) {
                text += QStringLiteral(", ") + rateText(downArrow, stat.downloadRate, " ") +
                        rateText(upArrow, stat.uploadRate, ")");
            } else {
                text += QLatin1Char(')');
            }
            if (stat.etaSeconds > 0)
                text += timeLeftText(stat.etaSeconds);
        }
    }
    // Queued, stopping and stopped show an empty line, which must not clear the detail with it.
    if (text.isNull())
        text = QStringLiteral("");
    setStatus(text);
    if (!m_torrentRow)
        m_torrentRow.emplace();
    m_torrentRow->stat = stat;
    m_torrentRow->totalBytes = info.totalBytes;
    m_torrentRow->pieceCount = info.pieceCount;
    m_torrentRow->autoPause = m_autoPause;
    m_torrentRow->detail = detail;
    m_torrentRow->progress = (stat.status & rivo::STATE_SEEDING) ? QVariant() : QVariant(100.0f * stat.progress);
    m_torrentRow->status = text;
    if (running != m_torrentRunning) {
        m_torrentRunning = running;
        Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
    }
}
