/*
 * Builds an item from a feed entry or from a saved JSON record, writes it back as such a record,
 * and reports what its transfer does. Both ways in fill the same members and check them against
 * the disk, so a file that is already there is picked up and a missing one is not. The setters
 * emit their signal on a real change, with null or invalid meaning "unknown" as distinct from
 * empty or zero. Activity is answered from two sources: the downloader while an enclosure is
 * fetched, and the engine's status once the item has a torrent file.
 */
#include "RAItem.h"
#include "RATorrentEngine.h"

#include "RASettings.h"

#include "common/Folders.h"
#include "common/KeyChain.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <cstdlib>

namespace {

// A missing key gives a null string rather than an empty one; encodeWithCoder relies on that
// difference to leave unknown values out of the record.
QString stringOrNone(const QVariantMap &dictionary, const char *key)
{
    const auto found = dictionary.find(QLatin1String(key));
    return found == dictionary.end() ? QString() : found->toString();
}

// The escaped address the local name, the icon and the download come from.
std::optional<QUrl> escapedFileURL(const QString &fileURL)
{
    return rivo::escapedURL(fileURL, QStringLiteral("#%"));
}

bool existsAt(const QString &path)
{
    // QFileInfo::exists follows links and is false for a dangling one, so the second test makes a
    // link whose target is gone still count as present.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

RAItem::RAItem(QObject *parent) : QObject(parent) {}

RAItem::~RAItem()
{
    // A downloader still running when its item goes has nobody to report to.
    if (m_dl)
        m_dl->setDelegate(nullptr);
}

QString RAItem::localNameForURL(const QString &fileURL)
{
    const std::optional<QUrl> url = escapedFileURL(fileURL);
    if (!url)
        return {};
    // Decoding comes before the split, so an encoded slash separates components too. A decoded
    // path "/show/ep 1.mp3/" loses its trailing slash and yields "ep 1.mp3"; a path of slashes
    // alone yields nothing.
    QString path = url->path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString raw = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // Tested on the raw name, because the replacement below turns control characters into "_" and
    // would let such a name through.
    if (raw.contains(QChar(0)))
        return {};
    const QString name = RADownloader::withoutControlCharacters(raw);
    // A name is a name: never a way up, out of or beside the download folder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QChar(0)))
        return {};
    return name;
}

// The address and the length must be set before the disk check at the end, which derives the file
// name from the one and compares the size with the other.
void RAItem::initWithDictionary(const QVariantMap &dictionary)
{
    m_itemID = stringOrNone(dictionary, "itemID");
    m_subID = stringOrNone(dictionary, "subID");
    m_source = stringOrNone(dictionary, "source");
    m_permalink = stringOrNone(dictionary, "permalink");
    m_fileURL = stringOrNone(dictionary, "url");
    const auto length = dictionary.find(QStringLiteral("length"));
    if (length != dictionary.end()) {
        // A length given as text is parsed here, so " 5000 " becomes 5000. Text that is no number
        // becomes a valid 0, not an unknown length.
        if (length->metaType().id() == QMetaType::QString) {
            bool ok = false;
            const double number = length->toString().trimmed().toDouble(&ok);
            setFileLength(QVariant(ok ? number : 0.0));
        } else {
            setFileLength(*length);
        }
    }
    if (dictionary.contains(QStringLiteral("type")))
        m_fileType = stringOrNone(dictionary, "type");
    if (dictionary.contains(QStringLiteral("username")))
        m_username = stringOrNone(dictionary, "username");
    setIconFromPath();

    const QString name = localNameForURL(m_fileURL);
    const QString candidate = RASettings::downloadFolderPath() + QLatin1Char('/') + name;
    const QFileInfo info(candidate);
    bool downloaded = false;
    if (!name.isEmpty() && info.exists() && info.isFile() && !info.isSymLink() && m_fileLength.isValid()) {
        const auto expected = static_cast<qint64>(m_fileLength.toDouble());
        // Sizes may differ by up to 1023 bytes: with 5000000 stated, a file of 5001023 bytes
        // counts as downloaded and one of 5001024 does not.
        downloaded = std::llabs(expected - info.size()) < 1024;
    }
    if (downloaded) {
        if (info.suffix() == QLatin1String("torrent")) {
            m_torrentPath = candidate;
        } else {
            m_filePath = candidate;
            generateSizeInfo();
        }
    } else {
        setProgress(QVariant(0.0f));
    }
}

// Always returns true. Dropped values are reported through `error` and `dropped`, both
// overwritten, and left empty for a clean record.
bool RAItem::initWithCoder(const QJsonObject &given, QString *error, QStringList *dropped)
{
    // A value of the wrong type loses that value alone: the rest of the record still describes a file
    // on disk and a transfer that can go on.
    QJsonObject record = given;
    QStringList bad;
    static const char *stringKeys[] = {"username", "source",      "itemID",  "subID",   "permalink",
                                       "filePath", "torrentPath", "fileURL", "fileType"};
    auto check = [&](const char *key, bool (QJsonValue::*isRight)() const, const char *expected) {
        const QString name = QLatin1String(key);
        // An absent key passes; a JSON null is present with the wrong type, so it is reported and
        // removed. The `has` tests further down then skip it and the member keeps its value.
        if (record.contains(name) && !(record.value(name).*isRight)()) {
            bad.append(QStringLiteral("\"%1\" is not %2").arg(name, QLatin1String(expected)));
            record.remove(name);
        }
    };
    for (const char *key : stringKeys)
        check(key, &QJsonValue::isString, "a string");
    for (const char *key : {"fileLength", "progress"})
        check(key, &QJsonValue::isDouble, "a number");
    for (const char *key : {"torrentInfo", "resumeData"})
        check(key, &QJsonValue::isObject, "a dictionary");
    QJsonObject info = record.value(QLatin1String("torrentInfo")).toObject();
    // Works on a copy, which is what m_torrentInfo receives later. `erase` already returns the
    // next entry, so the iterator is advanced by hand only for entries that stay.
    for (auto entry = info.begin(); entry != info.end();) {
        if (entry->isString()) {
            ++entry;
            continue;
        }
        bad.append(QStringLiteral("\"torrentInfo.%1\" is not a string").arg(entry.key()));
        entry = info.erase(entry);
    }
    if (dropped)
        *dropped = bad;
    if (error)
        *error = bad.join(QStringLiteral(", "));

    auto text = [&](const char *key) { return record.value(QLatin1String(key)).toString(); };
    auto has = [&](const char *key) { return record.contains(QLatin1String(key)); };
    if (has("username"))
        m_username = text("username");
    if (has("source"))
        m_source = text("source");
    if (has("itemID"))
        m_itemID = text("itemID");
    if (has("subID"))
        m_subID = text("subID");
    if (has("permalink"))
        m_permalink = text("permalink");
    if (has("filePath")) {
        if (existsAt(text("filePath"))) {
            m_filePath = text("filePath");
            generateSizeInfo();
        } else {
            setProgress(QVariant(0.0f));
        }
    }
    // Must precede the torrentPath step, which discards this information again when the torrent
    // file is gone.
    if (has("torrentInfo"))
        m_torrentInfo = info;
    if (has("torrentPath")) {
        if (existsAt(text("torrentPath"))) {
            m_torrentPath = text("torrentPath");
        } else {
            m_torrentInfo.reset();
            setProgress(QVariant(0.0f));
        }
    }
    if (has("fileURL"))
        m_fileURL = text("fileURL");
    if (has("fileType"))
        m_fileType = text("fileType");
    if (has("fileLength"))
        setFileLength(record.value(QLatin1String("fileLength")).toVariant());
    if (has("progress"))
        setProgress(QVariant(static_cast<float>(record.value(QLatin1String("progress")).toDouble())));
    // Comes after the saved progress, so that the figure taken from the partial file is the one
    // that remains.
    if (has("resumeData"))
        m_resumeData = record.value(QLatin1String("resumeData")).toObject();
    // After a crash the queue's progress may lag the partial file: the file tells how far it got.
    if (m_resumeData && m_torrentPath.isNull() && m_filePath.endsWith(QLatin1String(".partial")))
        showPartialProgress();
    setIconFromPath();
    return true;
}

// Null strings and invalid numbers are left out, while empty strings and zeros are written, so
// initWithCoder can restore the difference.
QJsonObject RAItem::encodeWithCoder() const
{
    QJsonObject record;
    auto put = [&](const char *key, const QString &value) {
        if (!value.isNull())
            record.insert(QLatin1String(key), value);
    };
    put("username", m_username);
    put("source", m_source);
    put("itemID", m_itemID);
    put("subID", m_subID);
    put("permalink", m_permalink);
    put("filePath", m_filePath);
    put("torrentPath", m_torrentPath);
    if (m_torrentInfo)
        record.insert(QStringLiteral("torrentInfo"), *m_torrentInfo);
    put("fileURL", m_fileURL);
    put("fileType", m_fileType);
    if (m_fileLength.isValid())
        record.insert(QStringLiteral("fileLength"), m_fileLength.toDouble());
    if (m_progress.isValid())
        record.insert(QStringLiteral("progress"), m_progress.toDouble());
    // A running transfer is written as far as it will have got, so a crash does not start it over.
    const QByteArray running = m_dl ? m_dl->runningResumeData() : QByteArray();
    // Before the response arrives the running data is empty, and the resume data kept from earlier
    // is written instead, so a crash in that gap does not lose it.
    if (!running.isEmpty())
        record.insert(QStringLiteral("resumeData"), QJsonDocument::fromJson(running).object());
    else if (m_resumeData)
        record.insert(QStringLiteral("resumeData"), *m_resumeData);
    return record;
}

QString RAItem::password()
{
    // The keychain is asked only when no password is held and there is a username. The source is
    // part of the service name, so it has to be set by then.
    if (!m_password && !m_username.isEmpty()) {
        const QString service = QStringLiteral("rivo : ") + m_source;
        m_password = KeyChain::defaultKeyChain().genericPasswordForService(service, m_username);
    }
    return m_password.value_or(QString());
}

void RAItem::setStatus(const QString &value)
{
    // Qt compares a null and an empty string as equal; the isNull test makes a change from "" to
    // null count. The other string setters do the same.
    if (value != m_status || value.isNull() != m_status.isNull()) {
        m_status = value;
        Q_EMIT statusChanged();
    }
    // Runs even when the status was already null, and after statusChanged, whose listeners still
    // see the old detail.
    if (value.isNull())
        setDetail(QString());
}

void RAItem::setDetail(const QString &value)
{
    if (value == m_detail && value.isNull() == m_detail.isNull())
        return;
    m_detail = value;
    Q_EMIT detailChanged();
}

void RAItem::setSizeInfoString(const QString &value)
{
    if (value == m_sizeInfoString && value.isNull() == m_sizeInfoString.isNull())
        return;
    m_sizeInfoString = value;
    Q_EMIT sizeInfoStringChanged();
}

void RAItem::setFileLength(const QVariant &value)
{
    // QVariant compares numbers by value, so replacing the integer 1000 with the double 1000.0
    // emits nothing.
    if (value == m_fileLength && value.isValid() == m_fileLength.isValid())
        return;
    m_fileLength = value;
    Q_EMIT fileLengthChanged();
}

void RAItem::setProgress(const QVariant &value)
{
    if (value == m_progress && value.isValid() == m_progress.isValid())
        return;
    m_progress = value;
    Q_EMIT progressChanged();
}

void RAItem::setIconFromPath()
{
    // The name comes from the address, not from the file on disk, so m_fileURL has to be set
    // first.
    m_icon = FileTypes::iconNamesForFileName(localNameForURL(m_fileURL));
}

bool RAItem::isDownloading()
{
    // A torrent that did not open runs nothing: its row offers resume, which opens it again.
    if (!m_torrentPath.isNull() && !fHandle && !m_dl)
        return false;
    // The engine's state says what a torrent does, whatever its row shows.
    if (!m_torrentPath.isNull() && isTorrent()) {
        if (!fHandle)
            return false;
        // Asks for a fresh status on each call, unlike lastSeenActive. A torrent in none of these
        // three states, such as one that only seeds, gives false.
        const int status = refreshTorrentStatus().status;
        return (status & (rivo::STATE_QUEUED_FOR_CHECK | rivo::STATE_CHECKING | rivo::STATE_DOWNLOADING)) != 0;
    }
    return m_dl != nullptr;
}

bool RAItem::lastSeenActive()
{
    // The same two questions as torrentIsActive and isDownloading, on the snapshot at hand.
    if (!fHandle)
        return m_torrentPath.isNull() && m_dl != nullptr;
    // The engine is asked only when there is no snapshot yet, so the answer may be as old as the
    // last refresh.
    const rivo::TorrentStatus &stat = fStat ? *fStat : refreshTorrentStatus();
    // Uploading counts as active here, though isDownloading would say false for it.
    if ((stat.status & rivo::TR_STATUS_ACTIVE) != 0 || stat.uploadRate > 0)
        return true;
    constexpr int fetching = rivo::STATE_QUEUED_FOR_CHECK | rivo::STATE_CHECKING | rivo::STATE_DOWNLOADING;
    return m_torrentPath.isNull() ? m_dl != nullptr : (stat.status & fetching) != 0;
}

bool RAItem::wasDownloaded() const
{
    // A transfer still under its partial name, such as "ep.mp3.partial", exists on disk but does
    // not count.
    return !m_filePath.isNull() && existsAt(m_filePath) && !m_filePath.endsWith(QLatin1String("partial"));
}

void RAItem::removePartial()
{
    // The ending guards finished files from deletion. m_filePath keeps its value afterwards, so it
    // can name a file that is gone.
    if (!m_filePath.isNull() && existsAt(m_filePath) && m_filePath.endsWith(QLatin1String("partial")))
        QFile::remove(m_filePath);
}

void RAItem::cleanUp()
{
    // Without a downloader this does nothing, even when a torrent handle is open.
    if (m_dl)
        cancelEnclosure(false);
}
