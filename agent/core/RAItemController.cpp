#include "RAItemController.h"

#include "DistributedNotificationCenter.h"
#include "JsonFile.h"
#include "QueueSalvage.h"
#include "RAItem.h"
#include "RANotificationHub.h"
#include "RASettings.h"
#include "RATorrentEngine.h"
#include "SystemPowerEvents.h"
#include "UsageConditions.h"

#include "common/Folders.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutexLocker>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

namespace {

std::unique_ptr<RAItemController> &instanceSlot()
{
    static std::unique_ptr<RAItemController> instance;
    return instance;
}

QMutex &instanceLock()
{
    static QMutex lock;
    return lock;
}

bool isNumber(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::SChar:
    case QMetaType::Char:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool isString(const QVariant &value)
{
    return value.metaType().id() == QMetaType::QString;
}

// A boolean from any value that answers one: a boolean, a number (not zero) or a text that starts
// with Y, T or a digit from 1 to 9 after blanks, a sign and zeros.
bool booleanValue(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::Bool)
        return value.toBool();
    if (isNumber(value))
        return value.toDouble() != 0;
    const QString text = value.toString();
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        ++i;
    while (i < text.size() && text.at(i) == QLatin1Char('0'))
        ++i;
    if (i >= text.size())
        return false;
    const QChar c = text.at(i).toUpper();
    return c == QLatin1Char('Y') || c == QLatin1Char('T') || (c >= QLatin1Char('1') && c <= QLatin1Char('9'));
}

} // namespace

RAItemController *RAItemController::sharedInstance()
{
    QMutexLocker locker(&instanceLock());
    std::unique_ptr<RAItemController> &slot = instanceSlot();
    if (!slot)
        slot.reset(new RAItemController);
    return slot.get();
}

bool RAItemController::instanceExists()
{
    QMutexLocker locker(&instanceLock());
    return instanceSlot() != nullptr;
}

RAItemController::RAItemController()
{
    m_updateTimer.setSingleShot(true);
    connect(&m_updateTimer, &QTimer::timeout, this, &RAItemController::updateTorrentDisplay);
    m_rowTimer.setSingleShot(true);
    m_rowTimer.setInterval(0);
    connect(&m_rowTimer, &QTimer::timeout, this, [this] {
        m_handOversThisTurn = 0;
        buildRows(rowBatch);
    });
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(saveDelayMilliseconds);
    connect(&m_saveTimer, &QTimer::timeout, this, &RAItemController::saveItems);
}

RAItemController::~RAItemController() = default;

QString RAItemController::queueFilePath()
{
    return rivo::applicationSupportFolder() + QStringLiteral("/enclosures");
}

QString RAItemController::cacheFilePath()
{
    return rivo::cacheFolder(QStringLiteral("rivoAgent")) + QStringLiteral("/enclosures.cache");
}

void RAItemController::awakeFromNib()
{
    m_itemInPlay = nullptr;
    if (!m_messages) {
        m_messages = new DistributedNotificationCenter(QDBusConnection::sessionBus(), this);
        connect(m_messages, &DistributedNotificationCenter::received, this, &RAItemController::onMessage);
        if (!m_messages->observe(QLatin1String(RAMessages::newEnclosure)) ||
            !m_messages->observe(QLatin1String(RAMessages::quit)))
            qWarning() << "No session bus: the feed reader's messages will not arrive";
        else
            qInfo() << "Listening for the feed reader's messages";
    }
    if (!m_power) {
        m_power = new SystemPowerEvents(QDBusConnection::systemBus(), this);
        connect(m_power, &SystemPowerEvents::willSleep, this, &RAItemController::systemWillSleep);
        connect(m_power, &SystemPowerEvents::didWake, this, &RAItemController::systemDidWake);
        m_power->start();
    }
    if (!m_usage) {
        m_usage = new UsageConditions(QDBusConnection::systemBus(), this);
        connect(m_usage, &UsageConditions::changed, this, &RAItemController::applyUsageConditions);
        m_usage->start();
    }
}

void RAItemController::applyRateLimits()
{
    const int download = RASettings::intValue(QLatin1String(RASettings::downloadLimit));
    RADownloader::setRateLimit(download > 0 ? static_cast<qint64>(download) * 1024 : 0);
    RATorrentEngine *engine = RATorrentEngine::shared();
    if (!engine)
        return;
    const int upload = RAItem::uploadLimitForEngine();
    if (m_torrentController)
        engine->engineSetRateLimits(m_torrentController, download > 0 ? download : -1, upload);
    for (RAItem *item : std::as_const(m_items))
        if (item->fHandle)
            engine->torrentSetUploadLimit(item->fHandle, upload);
}

bool RAItemController::downloadsHeldByMeteredNetwork() const
{
    return m_usage && m_usage->isMetered() && RASettings::boolValue(QLatin1String(RASettings::pauseOnMetered));
}

bool RAItemController::seedingHeldByBattery() const
{
    return m_usage && m_usage->isOnBattery() &&
           RASettings::boolValue(QLatin1String(RASettings::pauseSeedingOnBattery));
}

QString RAItemController::pauseReason() const
{
    QStringList reasons;
    if (downloadsHeldByMeteredNetwork())
        reasons.append(QCoreApplication::translate("RAItemController", "Downloads paused on a metered connection"));
    if (seedingHeldByBattery())
        reasons.append(QCoreApplication::translate("RAItemController", "Seeding paused on battery"));
    return reasons.join(QLatin1String("; "));
}

void RAItemController::applyUsageConditions()
{
    const bool metered = downloadsHeldByMeteredNetwork();
    const bool battery = seedingHeldByBattery();
    // A yes counts for this metered spell only.
    if (!metered)
        m_meteredAllowed.clear();
    bool resumed = false;
    const QList<RAItem *> queue = m_items;
    for (RAItem *item : queue) {
        if (!m_itemSet.contains(item))
            continue;
        using Reason = RAItem::AutoPause;
        Reason wanted = Reason::None;
        if (item->fHandle) {
            // A complete torrent only seeds: the battery stops that, as a metered network stops any.
            const bool complete = !item->filePath().isNull();
            wanted = metered ? Reason::Metered : battery && complete ? Reason::Battery : Reason::None;
        } else if (metered && !item->wasDownloaded() && !m_meteredAllowed.contains(item)) {
            wanted = Reason::Metered;
        }
        if (wanted != Reason::None) {
            const bool downloading = !item->fHandle && item->isDownloading();
            if (item->autoPause() != wanted && item->pauseFor(wanted) && downloading)
                m_resumeAfterPause.insert(item);
        } else if (item->autoPause() != Reason::None) {
            resumed = item->resumeFromAutoPause() || resumed;
        }
    }
    if (resumed) {
        setNeedsSave();
        // The downloads the pause stopped run again first, as free slots allow; then any that waited.
        const int max = RASettings::intValue(QLatin1String(RASettings::maxDownloads));
        int running = 0;
        for (RAItem *item : std::as_const(m_items))
            if (!item->isTorrent() && item->isDownloading())
                ++running;
        for (RAItem *item : queue) {
            if (!m_resumeAfterPause.remove(item) || !m_itemSet.contains(item) || running >= max ||
                item->autoPause() != RAItem::AutoPause::None || item->isDownloading() || item->hasFailed() ||
                item->wasDownloaded())
                continue;
            if (item->downloadEnclosure())
                ++running;
        }
    }
    if (!metered)
        startDownloads(false);
}

void RAItemController::onMessage(const QString &name, const QVariantMap &userInfo)
{
    if (name == QLatin1String(RAMessages::newEnclosure))
        addItem(userInfo);
    else if (name == QLatin1String(RAMessages::quit))
        quitIfYouCan();
}

void RAItemController::adopt(RAItem *item)
{
    item->setParent(this);
    m_items.append(item);
    m_itemSet.insert(item);
    if (!item->itemID().isEmpty() && !m_itemsByID.contains(item->itemID()))
        m_itemsByID.insert(item->itemID(), item);
    if (!m_itemsByURL.contains(item->fileURL()))
        m_itemsByURL.insert(item->fileURL(), item);
    connect(item, &RAItem::needsSave, this, &RAItemController::setNeedsSave);
    connect(item, &RAItem::needsNextDownload, this, [this] { startDownloads(false); });
}

void RAItemController::readCache()
{
    m_cache.clear();
    m_cacheSet.clear();
    const QString path = cacheFilePath();
    QJsonDocument document;
    QString error;
    QByteArray bytes;
    const JsonFile::ReadResult result = JsonFile::read(path, &document, &error, &bytes);
    if (result == JsonFile::ReadResult::Missing)
        return;
    QJsonArray keys = document.array();
    if (result == JsonFile::ReadResult::Unreadable || !document.isArray()) {
        if (result == JsonFile::ReadResult::Read)
            error = QStringLiteral("not a list");
        // Seen keys keep removed items from coming back, so every key still legible is worth keeping.
        keys = {};
        static const QRegularExpression quoted(QStringLiteral("\"(?:[^\"\\\\\\x00-\\x1f]|\\\\.)*\""));
        for (const QRegularExpressionMatch &match : quoted.globalMatch(QString::fromUtf8(bytes))) {
            const QJsonDocument one = QJsonDocument::fromJson("[" + match.captured(0).toUtf8() + "]");
            if (one.isArray() && one.array().at(0).isString())
                keys.append(one.array().at(0));
        }
        const QString aside = JsonFile::copyAside(path);
        qWarning().noquote() << "Cannot read the seen-keys file" << path << "(" + error + "); kept the"
                             << keys.size() << "keys still legible; a copy is at"
                             << (aside.isEmpty() ? QStringLiteral("nowhere (the copy failed)") : aside);
    }
    for (const QJsonValue &key : std::as_const(keys)) {
        if (key.isString())
            rememberKey(key.toString());
        else
            qWarning() << "Skipped a seen key that is not a string in" << path;
    }
}

void RAItemController::rememberKey(const QString &key)
{
    if (!m_cacheSet.contains(key)) {
        m_cacheSet.insert(key);
        m_cache.append(key);
    }
}

void RAItemController::readQueue()
{
    const QString path = queueFilePath();
    QJsonDocument document;
    QString error;
    QByteArray bytes;
    const JsonFile::ReadResult result = JsonFile::read(path, &document, &error, &bytes);
    if (result == JsonFile::ReadResult::Missing)
        return;
    QList<QJsonObject> records;
    int skipped = 0;
    QStringList damagedKeys;
    if (result == JsonFile::ReadResult::Read && document.isArray()) {
        const QJsonArray array = document.array();
        for (qsizetype index = 0; index < array.size(); ++index) {
            if (array.at(index).isObject()) {
                records.append(array.at(index).toObject());
            } else {
                ++skipped;
                qWarning().noquote() << "Skipped queue record" << index << "in" << path
                                     << "because it is not a dictionary";
            }
        }
    } else {
        if (result == JsonFile::ReadResult::Read)
            error = QStringLiteral("not a list");
        const QueueSalvage::Result salvaged = QueueSalvage::salvage(bytes);
        records = salvaged.records;
        skipped = std::max(1, salvaged.skipped);
        damagedKeys = salvaged.damagedKeys;
        qWarning().noquote() << "Cannot read the queue file" << path << "(" + error + "); salvaged"
                             << records.size() << "records, skipped" << salvaged.skipped << "damaged parts";
    }
    for (const QJsonObject &record : std::as_const(records)) {
        auto item = std::make_unique<RAItem>();
        QString problem;
        QStringList dropped;
        item->initWithCoder(record, &problem, &dropped);
        if (!dropped.isEmpty())
            ++skipped;
        // Without an address or a file nothing is left to show, fetch or play.
        if (item->fileURL().isEmpty() && !record.value(QLatin1String("filePath")).isString() &&
            !record.value(QLatin1String("torrentPath")).isString()) {
            qWarning().noquote() << "Skipped a queue record in" << path << "because it names no address or file"
                                 << (problem.isEmpty() ? QString() : QStringLiteral("(") + problem + QLatin1Char(')'));
            continue;
        }
        if (!dropped.isEmpty())
            qWarning().noquote() << "Left out of the queue record for" << RAItem::loggableURL(item->fileURL())
                                 << "in" << path << ":" << dropped.join(QStringLiteral(", "));
        // A queued item counts as seen even when the seen keys were lost or saved behind the queue.
        rememberKey(item->itemID() + item->fileURL());
        adopt(item.release());
    }
    if (skipped > 0) {
        const QString aside = JsonFile::copyAside(path);
        qWarning().noquote() << "The queue file" << path << "had damaged parts; a copy of it is at"
                             << (aside.isEmpty() ? QStringLiteral("nowhere (the copy failed)") : aside);
    }
    // A damaged record's item is gone from the queue; forgetting its key lets the feed reader hand it
    // over again.
    for (const QString &key : std::as_const(damagedKeys)) {
        if (m_cacheSet.remove(key)) {
            m_cache.removeAll(key);
            qInfo().noquote() << "Forgot the seen key of a damaged queue record so it can be handed over again:"
                              << RAItem::loggableURL(key);
        }
    }
    if (skipped > 0 || !damagedKeys.isEmpty())
        setNeedsSave();
}

void RAItemController::loadItems()
{
    applyRateLimits();
    openTorrentEngine();
    readCache();
    readQueue();
    const int max = RASettings::intValue(QLatin1String(RASettings::maxDownloads));
    const bool autoDownload = RASettings::boolValue(QLatin1String(RASettings::autoDownload)) &&
                              !downloadsHeldByMeteredNetwork();
    int started = 0;
    for (RAItem *item : std::as_const(m_items)) {
        if (item->torrentInfo()) {
            item->initTorrent();
        } else if (item->refuseNonWebAddress()) {
            // Shown again on its row; it was logged when it was handed over.
        } else if (autoDownload && !item->wasDownloaded() && !item->hasFailed() && !item->resumeData()) {
            if (started >= max)
                item->showWaiting();
            else if (item->downloadEnclosure())
                ++started;
        } else if (autoDownload && started < max && !item->wasDownloaded()) {
            if (item->downloadEnclosure())
                ++started;
        }
        if (m_listView)
            m_rowsToBuild.append(item);
        Q_EMIT RANotificationHub::instance()->downloadStateChange(item);
    }
    // Torrents saved as running opened so; what the network or the battery holds back stops again.
    if (m_usage)
        applyUsageConditions();
    calculateCount();
    // A long queue gets its rows a batch at a time between events, so the bus and the window answer
    // while they are built; the first batch is there at once.
    buildRows(rowBatch);
    m_updateTimer.start(600);
}

void RAItemController::buildRows(qsizetype limit)
{
    qsizetype built = 0;
    while (!m_rowsToBuild.isEmpty() && built < limit) {
        RAItem *item = m_rowsToBuild.takeFirst();
        if (m_listView && m_itemSet.contains(item)) {
            m_listView->addItemWithInfo(item);
            if (item == m_rowToReveal) {
                m_listView->revealListItemFor(item);
                m_rowToReveal = nullptr;
            }
        }
        ++built;
    }
    if (!m_rowsToBuild.isEmpty())
        m_rowTimer.start();
}

void RAItemController::buildAllRows()
{
    m_rowTimer.stop();
    buildRows(m_rowsToBuild.size());
}

void RAItemController::updateTorrentDisplay()
{
    for (RAItem *item : std::as_const(m_items))
        item->updateTorrent();
    m_updateTimer.start(700);
}

void RAItemController::setNeedsSave()
{
    // Not restarted by later changes: a burst is written within the delay of its first change.
    if (!m_saveTimer.isActive())
        m_saveTimer.start();
}

void RAItemController::saveItems()
{
    QMutexLocker locker(&m_saveLock);
    m_saveTimer.stop();
    QJsonArray records;
    for (RAItem *item : std::as_const(m_items)) {
        item->createTorrentInfo();
        records.append(item->encodeWithCoder());
    }
    // The queue before the seen keys: a kill between the two leaves an item queued but not seen, which
    // the queue itself keeps from being added twice; the other order would lose the item for good.
    QString error;
    bool saved = JsonFile::write(queueFilePath(), QJsonDocument(records), &error);
    if (!saved) {
        qWarning().noquote() << "Cannot save the queue to" << queueFilePath() << ":" << error
                             << "; the old file is kept and the next change tries again";
    } else if (!JsonFile::write(cacheFilePath(), QJsonDocument(QJsonArray::fromStringList(m_cache)), &error)) {
        saved = false;
        qWarning().noquote() << "Cannot save the seen keys to" << cacheFilePath() << ":" << error
                             << "; the old file is kept and the next change tries again";
    }
    if (saved && m_lastSaveFailed)
        qInfo().noquote() << "Saved the queue again to" << queueFilePath();
    m_lastSaveFailed = !saved;
}

QString RAItemController::handOverProblem(const QVariantMap &userInfo)
{
    for (const char *key : {"itemID", "subID", "source", "permalink", "url", "type", "username"}) {
        const auto found = userInfo.find(QLatin1String(key));
        if (found != userInfo.end() && !isString(*found))
            return QStringLiteral("\"%1\" is not a string").arg(QLatin1String(key));
    }
    // No feed has addresses or titles this long; taking one would only stall the queue behind it.
    for (auto entry = userInfo.begin(); entry != userInfo.end(); ++entry)
        if (isString(*entry) && entry->toString().size() > longestHandOverString)
            return QStringLiteral("\"%1\" is %2 characters long, more than the %3 a hand-over may have")
                .arg(entry.key())
                .arg(entry->toString().size())
                .arg(longestHandOverString);
    const auto length = userInfo.find(QStringLiteral("length"));
    if (length != userInfo.end() && !isString(*length) && !isNumber(*length))
        return QStringLiteral("\"length\" is neither a string nor a number");
    const auto action = userInfo.find(QStringLiteral("action"));
    if (action != userInfo.end() && action->metaType().id() != QMetaType::Bool && !isNumber(*action) &&
        !isString(*action))
        return QStringLiteral("\"action\" is not a boolean");
    const QString url = userInfo.value(QStringLiteral("url")).toString();
    if (url.isEmpty())
        return QStringLiteral("it has no \"url\"");
    if (RAItem::localNameForURL(url).isEmpty())
        return QStringLiteral("its \"url\" names no file");
    return {};
}

void RAItemController::addItem(const QVariantMap &userInfo)
{
    if (userInfo.isEmpty()) {
        revealWindow();
        return;
    }
    const QString problem = handOverProblem(userInfo);
    if (!problem.isEmpty()) {
        qWarning().noquote() << "Refused a hand-over because" << problem;
        return;
    }
    const bool action = booleanValue(userInfo.value(QStringLiteral("action")));
    const QString itemID = userInfo.value(QStringLiteral("itemID")).toString();
    const QString url = userInfo.value(QStringLiteral("url")).toString();

    // Items without an identifier are told apart by their address alone.
    RAItem *queued = itemID.isEmpty() ? nullptr : m_itemsByID.value(itemID);
    if (!queued)
        queued = m_itemsByURL.value(url);
    if (queued) {
        buildAllRows();
        if (m_listView) {
            m_listView->deselectListItems();
            m_listView->selectListItemFor(queued);
        }
        // The user's second click on an item that waits means "start it"; a running or finished
        // one stays as it is, and the log says why nothing happened.
        if (action && (queued->isTorrent() || queued->isDownloading() || queued->wasDownloaded()))
            qInfo().noquote() << "Asked again for" << RAItem::loggableURL(url) << "which is"
                              << (queued->wasDownloaded() ? "downloaded already"
                                  : queued->isTorrent()   ? "a torrent in the queue"
                                                          : "downloading");
        if (action && !queued->isTorrent() && !queued->isDownloading() && !queued->wasDownloaded() &&
            queued->hasWebAddress()) {
            m_requested.insert(queued);
            startDownloads(false);
            setNeedsSave();
            revealWindow();
        }
        return;
    }
    const QString key = itemID + url;
    if (m_cacheSet.contains(key)) {
        if (!action)
            return;
    } else {
        rememberKey(key);
    }

    auto *item = new RAItem(this);
    item->initWithDictionary(userInfo);
    adopt(item);
    if (m_listView) {
        // A burst of hand-overs gets its rows between events, so the bus and the window keep answering.
        m_rowToReveal = item;
        if (!m_rowsToBuild.isEmpty() || ++m_handOversThisTurn > rowBatch / 5) {
            m_rowsToBuild.append(item);
        } else {
            m_listView->addItemWithInfo(item);
            m_listView->revealListItemFor(item);
            m_rowToReveal = nullptr;
        }
        if (!m_rowTimer.isActive())
            m_rowTimer.start();
    }
    if (item->refuseNonWebAddress()) {
        qWarning().noquote() << "Refused a hand-over of" << RAItem::loggableURL(url) << "because its scheme"
                             << QUrl(url).scheme() << "is not http or https";
    } else if (!item->torrentPath().isNull()) {
        item->initNewTorrent();
    } else if (action && item->hasProgress()) {
        // Remembered until it starts: with every slot taken it goes first when one comes free.
        m_requested.insert(item);
    }
    startDownloads(action);
    setNeedsSave();
    calculateCount();
    if (action)
        revealWindow();
    else if (m_window && !m_window->isWindowVisible())
        showWindow();
}

bool RAItemController::addLocalTorrent(const QString &path, QString *error)
{
    auto refuse = [&](const QString &why) {
        qWarning().noquote() << "Cannot add the torrent file" << path << ":" << why;
        if (error)
            *error = why;
        return false;
    };
    const QFileInfo source(path);
    if (!source.isFile() || source.suffix().toLower() != QLatin1String("torrent"))
        return refuse(QCoreApplication::translate("RAItem", "Not a valid torrent file"));
    if (source.size() > largestLocalTorrent)
        return refuse(QCoreApplication::translate("RAItem", "Not a valid torrent file"));
    const QString url = QUrl::fromLocalFile(source.absoluteFilePath()).toString(QUrl::FullyEncoded);
    if (RAItem *queued = m_itemsByURL.value(url)) {
        buildAllRows();
        if (m_listView) {
            m_listView->deselectListItems();
            m_listView->selectListItemFor(queued);
        }
        revealWindow();
        return true;
    }
    const QString folder = RASettings::downloadFolderPath();
    QString target = source.absoluteFilePath();
    if (QFileInfo(source.absolutePath()).canonicalFilePath() != QFileInfo(folder).canonicalFilePath()) {
        // A name of its own in the download folder: the user's file stays where it was, and another
        // .torrent of the same name there is never overwritten.
        target.clear();
        for (int n = 0; n < 10000 && target.isEmpty(); ++n) {
            const QString candidate = folder + QLatin1Char('/') + RAItem::numberedName(source.fileName(), n, 255);
            const QFileInfo existing(candidate);
            if (!existing.exists() && !existing.isSymLink())
                target = candidate;
        }
        if (target.isEmpty() || !QFile::copy(source.absoluteFilePath(), target)) {
            QFile::remove(target);
            return refuse(QCoreApplication::translate("RAItem", "Cannot write %1: %2")
                              .arg(target, QStringLiteral("the copy failed")));
        }
    }
    rememberKey(url);
    auto *item = new RAItem(this);
    item->initWithDictionary({{QStringLiteral("url"), url}});
    item->setFilePath(QString());
    item->setTorrentPath(target);
    item->setProgress(QVariant());
    adopt(item);
    if (m_listView) {
        buildAllRows();
        m_listView->addItemWithInfo(item);
        m_listView->revealListItemFor(item);
    }
    item->initNewTorrent();
    setNeedsSave();
    calculateCount();
    revealWindow();
    return true;
}

RAItem *RAItemController::findItemForURL(const QString &url) const
{
    return m_itemsByURL.value(url);
}

void RAItemController::forgetLookups(RAItem *item)
{
    // Another queued item with the same identifier or address (a queue file can hold such) takes over.
    auto replace = [&](QHash<QString, RAItem *> &lookup, const QString &key, auto keyOf) {
        if (lookup.value(key) != item)
            return;
        lookup.remove(key);
        for (RAItem *other : std::as_const(m_items))
            if (keyOf(other) == key) {
                lookup.insert(key, other);
                return;
            }
    };
    if (!item->itemID().isEmpty())
        replace(m_itemsByID, item->itemID(), [](RAItem *other) { return other->itemID(); });
    replace(m_itemsByURL, item->fileURL(), [](RAItem *other) { return other->fileURL(); });
}

void RAItemController::startDownloads(bool force)
{
    // Items the user asked for while every slot was taken start as soon as one comes free, whatever
    // `autoDownload` says.
    if (!force && m_requested.isEmpty() && !RASettings::boolValue(QLatin1String(RASettings::autoDownload)))
        return;
    const bool autoDownload = force || RASettings::boolValue(QLatin1String(RASettings::autoDownload));
    const int max = RASettings::intValue(QLatin1String(RASettings::maxDownloads));
    int running = 0;
    // A torrent's own transfer never takes a slot; fetching its .torrent file over HTTP does.
    for (RAItem *item : std::as_const(m_items))
        if (item->torrentPath().isNull() && item->isDownloading())
            ++running;
    // Oldest first: the queue's order is the priority. When a slot came free (no force), the items the
    // user asked for go before the rest.
    const QList<RAItem *> queue = m_items;
    const QList<bool> passes = force ? QList<bool>{false} : QList<bool>{true, false};
    const bool heldByMetered = downloadsHeldByMeteredNetwork();
    for (bool requestedOnly : passes) {
        for (RAItem *item : queue) {
            if (!m_itemSet.contains(item) || !item->torrentPath().isNull() || item->wasDownloaded() ||
                item->isDownloading() || !item->hasWebAddress())
                continue;
            const bool requested = m_requested.contains(item);
            if ((requestedOnly && !requested) || (!requested && !autoDownload))
                continue;
            // Stopped and failed downloads wait for the user's resume button.
            if (!requested && (item->resumeData() || item->hasFailed()))
                continue;
            // On a metered network only what the user asks for runs, and only once the user says so.
            if (!requested && heldByMetered) {
                item->holdFor(RAItem::AutoPause::Metered);
                continue;
            }
            if (requested && heldByMetered && !m_meteredAllowed.contains(item)) {
                if (m_meteredQuestion) {
                    m_requested.remove(item);
                    item->holdFor(RAItem::AutoPause::Metered);
                    if (!m_meteredAsked.contains(item)) {
                        m_meteredAsked.insert(item);
                        QPointer<RAItemController> self(this);
                        QPointer<RAItem> asked(item);
                        m_meteredQuestion(item, [self, asked](bool yes) {
                            if (!self || !asked || !self->m_itemSet.contains(asked))
                                return;
                            self->m_meteredAsked.remove(asked);
                            if (!yes)
                                return;
                            self->m_meteredAllowed.insert(asked);
                            self->m_requested.insert(asked);
                            self->startDownloads(false);
                        });
                    }
                    continue;
                }
                m_meteredAllowed.insert(item);
            }
            if (running >= max) {
                item->showWaiting();
                continue;
            }
            // A request is tried once, with a free slot; one that could not start (its host does not
            // resolve) shows why on its row and is not repeated.
            m_requested.remove(item);
            if (item->downloadEnclosure())
                ++running;
        }
    }
}

void RAItemController::removeItem(RAItem *item)
{
    buildAllRows();
    if (m_listView)
        m_listView->removeListItemWithIdentifier(item);
    removeItems({item});
}

void RAItemController::removeItems(const QList<RAItem *> &items)
{
    buildAllRows();
    for (RAItem *item : items) {
        if (!m_itemSet.contains(item))
            continue;
        item->cleanUp();
        item->removePartial();
        item->removeTorrent();
        if (item == m_itemInPlay)
            hidePlayer();
        m_items.removeOne(item);
        m_itemSet.remove(item);
        m_resumeAfterPause.remove(item);
        m_meteredAllowed.remove(item);
        m_meteredAsked.remove(item);
        forgetLookups(item);
        if (m_rowToReveal == item)
            m_rowToReveal = nullptr;
        m_requested.remove(item);
        item->deleteLater();
    }
    saveItems();
    calculateCount();
}

bool RAItemController::isActive()
{
    // The tray asks ten times a second. Asking the engine about every item each time made a queue of
    // paused torrents, where no item answers yes, cost more than one that seeds; the snapshots the
    // 0.7 s refresh takes answer instead, so a torrent that starts shows at the next refresh at the
    // latest.
    for (RAItem *item : std::as_const(m_items))
        if (item->lastSeenActive())
            return true;
    return false;
}

void RAItemController::setItemCount(int count)
{
    if (count == m_itemCount)
        return;
    m_itemCount = count;
    Q_EMIT itemCountChanged();
}

void RAItemController::calculateCount()
{
    setItemCount(static_cast<int>(m_items.size()));
}

void RAItemController::selectAll()
{
    buildAllRows();
    if (m_listView)
        m_listView->selectListItems();
}

void RAItemController::showWindow()
{
    if (m_window && !m_items.isEmpty())
        m_window->orderFront();
}

void RAItemController::revealWindow()
{
    if (m_window)
        m_window->makeKeyAndOrderFront();
}

void RAItemController::revealItem()
{
    buildAllRows();
    if (!m_listView || !m_messages)
        return;
    const int index = m_listView->indexOfSelectedItem(false);
    RAItem *item = index >= 0 ? m_listView->identifierOfListItemAtIndex(index) : nullptr;
    if (!item)
        return;
    if (item->itemID().isEmpty()) {
        qWarning() << "The selected item has no identifier the feed reader could reveal";
        return;
    }
    m_messages->post(QLatin1String(RAMessages::revealItem), {{QStringLiteral("itemID"), item->itemID()}});
}

void RAItemController::systemWillSleep()
{
    for (RAItem *item : std::as_const(m_items))
        item->cancelEnclosure(false);
}

void RAItemController::systemDidWake()
{
    if (!RASettings::boolValue(QLatin1String(RASettings::autoDownload)))
        return;
    const int max = RASettings::intValue(QLatin1String(RASettings::maxDownloads));
    int started = 0;
    const QList<RAItem *> queue = m_items;
    for (RAItem *item : queue) {
        if (item->isTorrent()) {
            const std::optional<QJsonObject> info = item->torrentInfo();
            if (info) {
                const QJsonValue paused = info->value(QLatin1String("Paused"));
                if (paused.isUndefined() || paused.toString() == QLatin1String("NO"))
                    item->startTorrent();
            }
        } else if (!item->wasDownloaded() && !item->hasFailed() && item->hasWebAddress() && started < max) {
            // A failure waits for the user's resume button, and no wake makes it succeed.
            if (!downloadsHeldByMeteredNetwork() && item->downloadEnclosure())
                ++started;
        }
    }
    applyUsageConditions();
}

void RAItemController::quitIfYouCan()
{
    int unfinished = 0;
    int torrents = 0;
    RAItem *first = nullptr;
    for (RAItem *item : std::as_const(m_items)) {
        if (item->isTorrent())
            ++torrents;
        else if (!item->wasDownloaded())
            ++unfinished;
        else
            continue;
        if (!first)
            first = item;
    }
    if (!first) {
        Q_EMIT terminateRequested();
        return;
    }
    // Whoever asked should learn why the agent stays.
    qInfo().noquote() << QStringLiteral("Not quitting as asked: %1 unfinished download(s) and %2 torrent(s) "
                                        "in the queue, the first %3")
                             .arg(unfinished)
                             .arg(torrents)
                             .arg(RAItem::loggableURL(first->fileURL()));
}

void RAItemController::cleanUp()
{
    m_updateTimer.stop();
    m_rowTimer.stop();
    m_rowsToBuild.clear();
    if (m_messages)
        m_messages->stopObserving();
    if (m_power)
        m_power->stop();
    QList<RAItem *> torrents;
    // Open torrents are saved while they still run, so the next start resumes them, and are paused and
    // closed only after the save.
    for (RAItem *item : std::as_const(m_items)) {
        if (item->fHandle)
            torrents.append(item);
        else if (item->isDownloading())
            item->cancelEnclosure(false);
    }
    saveItems();
    for (RAItem *item : std::as_const(torrents))
        if (item->torrentIsActive())
            item->pauseTorrent();
    for (RAItem *item : std::as_const(torrents)) {
        if (item->torrentIsActive())
            QThread::msleep(500);
        item->closeTorrent();
    }
    closeTorrentEngine();
    if (m_window)
        m_window->hideWindow();
    hidePlayer();
    m_itemInPlay = nullptr;
    // The rows go with the queue they show.
    if (m_listView)
        for (RAItem *item : std::as_const(m_items))
            m_listView->removeListItemWithIdentifier(item);
    // Destroys this controller on return: nothing may touch it afterwards.
    std::unique_ptr<RAItemController> doomed;
    {
        QMutexLocker locker(&instanceLock());
        if (instanceSlot().get() == this)
            doomed = std::move(instanceSlot());
    }
}
