// The item on real files in a temporary home: intake from a hand-over, the queue record, the observable
// fields and the texts of its download lifecycle.
#include "RAItem.h"
#include "DownloadFolderTest.h"
#include "RASettings.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::writeFile;

namespace {

using RAItemTest = DownloadFolderTest;

// Each row builds one directory entry and one hand-over for it, then checks that the item reads as
// finished or as pending. Being finished takes three things together: a length in the hand-over, a
// regular file under the address's local name, and a size close enough to that length.
TEST_F(RAItemTest, HandOverCountsAsDownloadedOnlyForARegularFileWithinTheLengthRule)
{
    enum class Kind { Nothing, File, Folder, Link };
    struct Case {
        const char *label;
        QVariant length; // invalid: no "length" key
        Kind kind;
        int size;
        bool downloaded;
    };
    // The rows bracket the tolerance: 5000 against 4000 bytes is 1000 apart and passes, 1000
    // against 2024 is 1024 apart and fails, so the limit lies above 1000 and no higher than 1024.
    // The difference counts in both directions, since one passing file is longer than announced
    // and another shorter.
    const Case cases[] = {
        {"no length, file present", QVariant(), Kind::File, 1000, false},
        {"text 1000, 1900 bytes (900 apart)", QStringLiteral("1000"), Kind::File, 1900, true},
        {"text 1000, 2024 bytes (1024 apart)", QStringLiteral("1000"), Kind::File, 2024, false},
        {"number 5000, 4000 bytes", QVariant(5000), Kind::File, 4000, true},
        {"length given, nothing there", QVariant(10), Kind::Nothing, 0, false},
        {"a folder of that name", QVariant(0), Kind::Folder, 0, false},
        {"a link to a complete file", QVariant(1000), Kind::Link, 1000, false},
        {"text that is no number counts as 0", QStringLiteral("many"), Kind::File, 10, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh name per row (show0.mp3, show1.mp3 and so on) keeps an entry left by an earlier
        // row from deciding a later one, as all rows share one folder.
        const QString name = QStringLiteral("show%1.mp3").arg(n++);
        if (c.kind == Kind::File) {
            ASSERT_TRUE(writeFile(path(name), QByteArray(c.size, 'x')));
        }
        if (c.kind == Kind::Folder) {
            ASSERT_TRUE(QDir().mkdir(path(name)));
        }
        // The target has exactly the announced 1000 bytes, so a size check that followed the link
        // would accept it. The row fails only because the entry itself is a link.
        if (c.kind == Kind::Link) {
            ASSERT_TRUE(writeFile(path(QStringLiteral("target")), QByteArray(c.size, 'x')));
            ASSERT_TRUE(QFile::link(path(QStringLiteral("target")), path(name)));
        }
        QVariantMap handOver{{QStringLiteral("url"), QStringLiteral("http://example.org/feed/") + name},
                             {QStringLiteral("itemID"), QStringLiteral("i1")}};
        // A missing key and a length of 0 mean different things: without the key even a present
        // file stays pending, while 0 still accepts a 10-byte file. That is why an invalid
        // QVariant leaves the key out instead of inserting it.
        if (c.length.isValid())
            handOver.insert(QStringLiteral("length"), c.length);
        RAItem item;
        item.initWithDictionary(handOver);
        // One flag drives all four answers, since they must agree: a finished item has a path and
        // a size line but no progress, a pending one has progress and neither of the others.
        EXPECT_EQ(item.hasProgress(), !c.downloaded);
        EXPECT_EQ(item.filePath(), c.downloaded ? path(name) : QString());
        EXPECT_EQ(item.wasDownloaded(), c.downloaded);
        EXPECT_EQ(!item.sizeInfoString().isEmpty(), c.downloaded);
        EXPECT_TRUE(item.torrentPath().isNull());
    }
}

TEST_F(RAItemTest, CompleteTorrentFileInTheFolderBecomesTheTorrentPath)
{
    // The 300 bytes are no real torrent. Intake goes by name and length here, so the content does
    // not matter for where the path ends up.
    ASSERT_TRUE(writeFile(path(QStringLiteral("linux.torrent")), QByteArray(300, 'd')));
    RAItem item;
    item.initWithDictionary({{QStringLiteral("url"), QStringLiteral("http://example.org/linux.torrent")},
                             {QStringLiteral("length"), 300}});
    EXPECT_EQ(item.torrentPath(), path(QStringLiteral("linux.torrent")));
    // The file path stays null because what lies on disk is the .torrent and not the content it
    // describes; the size line stays null with it. Progress is absent all the same, as nothing is
    // left to fetch over HTTP.
    EXPECT_TRUE(item.filePath().isNull());
    EXPECT_TRUE(item.sizeInfoString().isNull());
    EXPECT_FALSE(item.hasProgress());
    EXPECT_TRUE(item.isTorrent());
}

TEST_F(RAItemTest, HandOverFieldsAndLength)
{
    RAItem item;
    // No file of this name exists in the folder, so the item starts out pending with progress 0.
    // The length arrives as text with a fraction and must come out as the number 1234.5.
    item.initWithDictionary({{QStringLiteral("url"), QStringLiteral("http://example.org/a%20b.mp3")},
                             {QStringLiteral("itemID"), QStringLiteral("item")},
                             {QStringLiteral("subID"), QStringLiteral("sub")},
                             {QStringLiteral("source"), QStringLiteral("Feed")},
                             {QStringLiteral("permalink"), QStringLiteral("http://example.org/post")},
                             {QStringLiteral("type"), QStringLiteral("audio/mpeg")},
                             {QStringLiteral("username"), QStringLiteral("bob")},
                             {QStringLiteral("length"), QStringLiteral("1234.5")}});
    // The address is kept exactly as handed over, with %20 still encoded. Decoding belongs to the
    // local name alone, so a later request uses the original spelling.
    EXPECT_EQ(item.fileURL(), QStringLiteral("http://example.org/a%20b.mp3"));
    EXPECT_EQ(item.itemID(), QStringLiteral("item"));
    EXPECT_EQ(item.subID(), QStringLiteral("sub"));
    EXPECT_EQ(item.source(), QStringLiteral("Feed"));
    EXPECT_EQ(item.permalink(), QStringLiteral("http://example.org/post"));
    EXPECT_EQ(item.fileType(), QStringLiteral("audio/mpeg"));
    EXPECT_EQ(item.username(), QStringLiteral("bob"));
    EXPECT_DOUBLE_EQ(item.fileLength().toDouble(), 1234.5);
    EXPECT_EQ(item.progress().toFloat(), 0.0f);
    // The icon name comes from the MIME type, with the slash turned into a hyphen: audio/mpeg
    // gives audio-mpeg.
    EXPECT_EQ(item.icon().specific, QStringLiteral("audio-mpeg"));
}

TEST(RAItemNames, LocalNameIsTheLastDecodedComponentAndNeverAWayOut)
{
    struct Case {
        const char *url;
        const char *name;
    };
    // Query and fragment are cut and a trailing slash is ignored before the last component is
    // taken. Decoding can bring in new slashes, so the name is cut again afterwards: "..%2Fb.mp3"
    // becomes "../b.mp3" and then "b.mp3", while "x%2F.." ends as ".." and gives an empty name.
    // Empty is the answer wherever no usable name remains, including "." and an embedded null
    // character.
    const Case cases[] = {
        {"http://example.org/dir/a%20b.mp3", "a b.mp3"},
        {"http://example.org/get.php?id=7", "get.php"},
        {"http://example.org/a b.mp3#part", "a b.mp3"},
        {"http://example.org/dir/", "dir"},
        {"http://example.org/a/..%2Fb.mp3", "b.mp3"},
        {"http://example.org/", ""},
        {"http://example.org", ""},
        {"http://example.org/%2E%2E", ""},
        {"http://example.org/x/%2e", ""},
        {"http://example.org/x%2F..", ""},
        {"http://example.org/a%00b", ""},
        // Line breaks and the characters that turn text around are not part of a file name.
        {"http://example.org/a%0Ab%E2%80%AEgpj.exe", "a_b_gpj.exe"},
        {"http://example.org/%09tab%E2%81%A6.mp3", "_tab_.mp3"},
        {"not an address", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(RAItem::localNameForURL(QString::fromUtf8(c.url)), QString::fromUtf8(c.name));
    }
}

// Encodes a fully filled item, decodes the record into a second item and encodes that again. The
// fields split into those the record keeps, those it leaves out (password and status) and those
// worked out anew from the disk.
TEST_F(RAItemTest, RecordRoundTripKeepsThePersistedFieldsOnly)
{
    // The file must exist, because decoding drops the path of a missing file and would make the
    // copy pending. Its four bytes match the length set below.
    ASSERT_TRUE(writeFile(path(QStringLiteral("done.mp3")), "data"));
    RAItem item;
    item.setUsername(QStringLiteral("bob"));
    item.setPassword(QStringLiteral("secret"));
    item.setSource(QStringLiteral("Feed"));
    item.setItemID(QStringLiteral("id"));
    item.setSubID(QStringLiteral("sub"));
    item.setPermalink(QStringLiteral("http://example.org/p"));
    item.setFilePath(path(QStringLiteral("done.mp3")));
    item.setFileURL(QStringLiteral("http://example.org/done.mp3"));
    item.setFileType(QStringLiteral("audio/mpeg"));
    item.setFileLength(QVariant(qint64(4)));
    item.setStatus(QStringLiteral("status"));
    item.setResumeData(QJsonObject{{QStringLiteral("URL"), QStringLiteral("http://example.org/done.mp3")}});
    const QJsonObject record = item.encodeWithCoder();
    // QJsonObject returns its keys sorted, so the comparison does not depend on the order of the
    // setters. Naming the whole list also catches a field that slips into the record, such as the
    // password.
    EXPECT_EQ(record.keys(), (QStringList{"fileLength", "filePath", "fileType", "fileURL", "itemID",
                                          "permalink", "resumeData", "source", "subID", "username"}));
    // The JSON types matter as much as the values: decoding drops a length that is no number and
    // resume data that is no object.
    EXPECT_TRUE(record.value(QLatin1String("fileLength")).isDouble());
    EXPECT_TRUE(record.value(QLatin1String("resumeData")).isObject());

    RAItem copy;
    ASSERT_TRUE(copy.initWithCoder(record));
    // Comparing the second encoding with the first covers every stored field at once, so a field
    // that is written but not read back shows up here.
    EXPECT_EQ(copy.encodeWithCoder(), record);
    EXPECT_EQ(copy.password(), QString());
    EXPECT_TRUE(copy.status().isNull());
    EXPECT_FALSE(copy.hasProgress());
    EXPECT_TRUE(copy.wasDownloaded());
    // The size line is not in the record, so a filled one means that decoding generated it from
    // the file on disk.
    EXPECT_FALSE(copy.sizeInfoString().isEmpty());
}

// The record is trusted only as far as the disk agrees. A path whose file is gone is cleared and
// the item gets a progress again, which makes it pending; decoding itself still succeeds.
TEST_F(RAItemTest, DecodingMakesItemsWithMissingFilesPendingAgain)
{
    struct Case {
        const char *label;
        QJsonObject record;
        QVariant progress;
        bool torrentInfo;
    };
    const QString gone = path(QStringLiteral("gone.mp3"));
    const QJsonObject info{{QStringLiteral("TorrentPath"), gone},
                           {QStringLiteral("DownloadFolder"), m_folder.path()},
                           {QStringLiteral("Paused"), QStringLiteral("NO")}};
    // A stored progress survives the loss of the file (42 stays 42), otherwise the item restarts
    // at 0. Torrent state goes together with its missing .torrent, but a record with state and no
    // torrent path keeps the state and gets no progress, which the invalid QVariant stands for.
    const Case cases[] = {
        {"missing file, stored progress 42", {{"filePath", gone}, {"progress", 42}}, 42.0f, false},
        {"missing file, no stored progress", {{"filePath", gone}}, 0.0f, false},
        {"missing torrent drops its state", {{"torrentPath", gone}, {"torrentInfo", info}}, 0.0f, false},
        {"torrent state without a torrent path is kept", {{"torrentInfo", info}}, QVariant(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RAItem item;
        ASSERT_TRUE(item.initWithCoder(c.record));
        EXPECT_EQ(item.progress(), c.progress);
        EXPECT_TRUE(item.filePath().isNull());
        EXPECT_TRUE(item.torrentPath().isNull());
        EXPECT_EQ(item.torrentInfo().has_value(), c.torrentInfo);
    }
}

// Each record pairs a good address with one value of the wrong JSON type. Decoding must succeed,
// name the dropped value in the list and leave the address untouched.
TEST(RAItemRecords, AValueOfTheWrongTypeDropsThatValueAlone)
{
    const struct Case {
        QJsonObject record;
        const char *dropped;
    } cases[] = {
        {{{"fileURL", "http://h/a.mp3"}, {"itemID", QJsonArray{1}}}, "itemID"},
        {{{"fileURL", "http://h/a.mp3"}, {"progress", "10"}}, "progress"},
        {{{"fileURL", "http://h/a.mp3"}, {"fileLength", true}}, "fileLength"},
        {{{"fileURL", "http://h/a.mp3"}, {"resumeData", "blob"}}, "resumeData"},
        {{{"fileURL", "http://h/a.mp3"}, {"torrentInfo", QJsonObject{{"Paused", false}, {"Name", "n"}}}},
         "torrentInfo.Paused"},
    };
    // Text is not converted here: a stored progress of "10" is dropped, although a hand-over
    // accepts its length as text.
    for (const Case &c : cases) {
        SCOPED_TRACE(QJsonDocument(c.record).toJson(QJsonDocument::Compact).toStdString());
        RAItem item;
        QString error;
        QStringList dropped;
        ASSERT_TRUE(item.initWithCoder(c.record, &error, &dropped));
        EXPECT_EQ(item.fileURL(), QStringLiteral("http://h/a.mp3"));
        ASSERT_EQ(dropped.size(), 1);
        EXPECT_TRUE(dropped.at(0).contains(QLatin1String(c.dropped)));
        EXPECT_FALSE(item.encodeWithCoder().contains(QLatin1String(c.dropped)));
    }
    // The last row drops a value inside a nested object, so it is decoded once more to show that
    // the neighbouring Name survives. The index relies on that row staying fifth in the table.
    RAItem kept;
    ASSERT_TRUE(kept.initWithCoder(cases[4].record));
    EXPECT_EQ(kept.torrentInfo()->value(QLatin1String("Name")).toString(), QStringLiteral("n"));

    RAItem noAddress;
    QString error;
    // Even the address may be dropped without failing the record. The call returns true and still
    // fills in the error text, so a caller cannot take a non-empty error as a sign of failure.
    ASSERT_TRUE(noAddress.initWithCoder(QJsonObject{{"fileURL", 5}, {"itemID", "x"}}, &error));
    EXPECT_TRUE(noAddress.fileURL().isNull());
    EXPECT_EQ(noAddress.itemID(), QStringLiteral("x"));
    EXPECT_TRUE(error.contains(QLatin1String("fileURL")));
}

// Two detail signals come from one setDetail call: the first from setting "tip", the second from
// the null status, which clears the detail too. A status with text leaves the detail alone.
TEST(RAItemFields, ObservableFieldsAnnounceChangesAndClearingTheStatusClearsTheDetail)
{
    RAItem item;
    QSignalSpy status(&item, &RAItem::statusChanged);
    QSignalSpy detail(&item, &RAItem::detailChanged);
    QSignalSpy progress(&item, &RAItem::progressChanged);
    item.setDetail(QStringLiteral("tip"));
    item.setStatus(QStringLiteral("text"));
    EXPECT_EQ(item.detail(), QStringLiteral("tip"));
    item.setStatus(QString());
    EXPECT_TRUE(item.detail().isNull());
    EXPECT_EQ(status.count(), 2);
    EXPECT_EQ(detail.count(), 2);
    // Progress 0 is a valid value and differs from having none, so going from unset to 0 and back
    // to unset announces two changes.
    item.setProgress(QVariant(0.0f));
    item.setProgress(QVariant());
    EXPECT_EQ(progress.count(), 2);
    EXPECT_FALSE(item.hasProgress());
}

TEST(RAItemTexts, ProgressLines)
{
    const QString dash = QString(QChar(0x2014));
    struct Case {
        qint64 received;
        double total, rate, estimate;
        QString text;
    };
    // A total of 0, or one smaller than what has arrived, is shown as unknown and drops the rate
    // as well. Kb and Mb take one decimal and Gb two. Rates of 512 and 1024 bytes per second keep
    // two decimals, while 46080 / 1024 prints as a plain 45. The estimate of 200 seconds is cut to
    // 3 minutes, and an estimate of 0 adds nothing.
    const Case cases[] = {
        {1500, 0, 0, 0, QStringLiteral("1.5Kb of ?Mb")},
        {1500, 1000, 0, 0, QStringLiteral("1.5Kb of ?Mb")},
        {512, 2048, 1024, 0, QStringLiteral("0.5Kb of 2.0Kb (1.00Kb/s)")},
        {512, 2048, 512, 0, QStringLiteral("0.5Kb of 2.0Kb (0.50Kb/s)")},
        {1572864, 10695475, 46080, 200,
         QStringLiteral("1.5Mb of 10.2Mb (45Kb/s) ") + dash + " 3 minutes left"},
        {3LL << 30, 4.0 * (1LL << 30), 2e6, 0, QStringLiteral("3.00Gb of 4.00Gb (1953Kb/s)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(RAItem::progressText(c.received, c.total, c.rate, c.estimate), c.text);
    }
}

TEST(RAItemTexts, TimeLeft)
{
    const QString dash = QStringLiteral(" ") + QChar(0x2014) + QLatin1Char(' ');
    // Values are cut down, not rounded: 1.9 gives 1 second and 90 gives 1 minute. Anything above 0
    // but below 1 is raised to 1 second, so "0 seconds" does not appear. Exactly 0, and 60 hours
    // or more, give no text. The leading space and dash belong to the result, which lets it follow
    // a progress line directly.
    const QPair<double, QString> cases[] = {
        {0, QString()},
        {0.4, dash + "1 second left"},
        {1.9, dash + "1 second left"},
        {59.9, dash + "59 seconds left"},
        {60, dash + "1 minute left"},
        {90, dash + "1 minute left"},
        {3599, dash + "59 minutes left"},
        {3600, dash + "1 hour left"},
        {59.99 * 3600, dash + "59 hours left"},
        {60 * 3600, QString()},
    };
    for (const auto &[seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(RAItem::timeLeftText(seconds), text);
    }
}

TEST_F(RAItemTest, SizeLines)
{
    // The trailing space is part of the size text, because a description of the file is appended
    // to it: 3000 / 1024 is 2.93 and gives "2.9Kb ".
    EXPECT_EQ(RAItem::sizeText(3000), QStringLiteral("2.9Kb "));
    EXPECT_EQ(RAItem::sizeText(5 * 1024 * 1024), QStringLiteral("5.0Mb "));
    EXPECT_EQ(RAItem::sizeText(3LL << 30), QStringLiteral("3.00Gb "));

    ASSERT_TRUE(writeFile(path(QStringLiteral("a.txt")), QByteArray(3000, 'a')));
    RAItem file;
    file.setFilePath(path(QStringLiteral("a.txt")));
    file.generateSizeInfo();
    EXPECT_TRUE(file.sizeInfoString().startsWith(QStringLiteral("2.9Kb ")));
    EXPECT_TRUE(file.sizeInfoString().endsWith(QStringLiteral(" document")));

    // Only regular files directly inside count.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("album/inner"))));
    ASSERT_TRUE(writeFile(path(QStringLiteral("album/1.mp3")), QByteArray(1024, 'a')));
    ASSERT_TRUE(writeFile(path(QStringLiteral("album/2.mp3")), QByteArray(1024, 'a')));
    ASSERT_TRUE(writeFile(path(QStringLiteral("album/inner/3.mp3")), QByteArray(4096, 'a')));
    RAItem folder;
    folder.setFilePath(path(QStringLiteral("album")));
    folder.generateSizeInfo();
    // Two files of 1024 bytes make 2.0Kb. Counting the 4096 bytes in the inner folder would have
    // given 6.0Kb.
    EXPECT_EQ(folder.sizeInfoString(), QStringLiteral("2.0Kb directory contents"));

    RAItem missing;
    missing.setFilePath(path(QStringLiteral("nothing")));
    missing.generateSizeInfo();
    // A missing path is no error: it counts as 0 bytes and gets no description after the trailing
    // space.
    EXPECT_EQ(missing.sizeInfoString(), QStringLiteral("0.0Kb "));
}

// The function strips ".partial" and looks for a free name by putting a number before the
// extension. It returns a path and leaves the partial file where it is, so the same partial can be
// asked about repeatedly while the test occupies one name after another.
TEST_F(RAItemTest, FinalNamesAreMadeUniqueButTorrentsReplaceTheirOlderCopy)
{
    const QString partial = path(QStringLiteral("show.mp3.partial"));
    ASSERT_TRUE(writeFile(partial, "new"));
    EXPECT_EQ(RAItem::finalPathFor(partial, QString()), path(QStringLiteral("show.mp3")));
    ASSERT_TRUE(writeFile(path(QStringLiteral("show.mp3")), "1"));
    EXPECT_EQ(RAItem::finalPathFor(partial, QString()), path(QStringLiteral("show1.mp3")));
    ASSERT_TRUE(writeFile(path(QStringLiteral("show1.mp3")), "2"));
    EXPECT_EQ(RAItem::finalPathFor(partial, QString()), path(QStringLiteral("show2.mp3")));
    // A folder or a dangling link takes a name as much as a file does.
    ASSERT_TRUE(QDir().mkdir(path(QStringLiteral("show2.mp3"))));
    // QFile::exists follows links and reports false for a dangling one, so the name check has to
    // look at the link itself; otherwise show3.mp3 would be offered as free.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("show3.mp3"))));
    EXPECT_EQ(RAItem::finalPathFor(partial, QString()), path(QStringLiteral("show4.mp3")));

    // A name given as the second argument replaces the one derived from the partial file, and goes
    // through the same search for a free name. Without an extension the number goes at the end, as
    // in README1.
    EXPECT_EQ(RAItem::finalPathFor(partial, QStringLiteral("Episode 1.mp3")),
              path(QStringLiteral("Episode 1.mp3")));
    ASSERT_TRUE(writeFile(path(QStringLiteral("README")), "x"));
    EXPECT_EQ(RAItem::finalPathFor(partial, QStringLiteral("README")), path(QStringLiteral("README1")));

    const QString torrentPartial = path(QStringLiteral("linux.torrent.partial"));
    ASSERT_TRUE(writeFile(torrentPartial, "new"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("linux.torrent")), "old"));
    EXPECT_EQ(RAItem::finalPathFor(torrentPartial, QString()), path(QStringLiteral("linux.torrent")));
    // For a torrent the call itself deletes the older copy, so unlike the other cases it changes
    // the folder before anything is moved.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("linux.torrent"))));
}

// The ".partial" ending decides both answers: such a file exists on disk yet does not count as
// downloaded, and removePartial deletes only a file of that kind. On a finished item the same call
// does nothing to the file.
TEST_F(RAItemTest, PartialFilesGoButFinishedFilesStay)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("a.mp3.partial")), "x"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("b.mp3")), "x"));
    RAItem partial;
    partial.setFilePath(path(QStringLiteral("a.mp3.partial")));
    EXPECT_FALSE(partial.wasDownloaded());
    partial.removePartial();
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("a.mp3.partial"))));
    RAItem finished;
    finished.setFilePath(path(QStringLiteral("b.mp3")));
    finished.removePartial();
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("b.mp3"))));
}

// The address alone makes the item a torrent, before any .torrent lies on disk. With no torrent
// path and no transfer started, isDownloading has to answer false without needing an open torrent.
TEST_F(RAItemTest, TorrentAddressWithoutTorrentFileYetAnswersByTheHttpDownload)
{
    RAItem item;
    item.initWithDictionary({{QStringLiteral("url"), QStringLiteral("http://example.org/x.torrent")}});
    EXPECT_TRUE(item.isTorrent());
    EXPECT_FALSE(item.isDownloading());
}

// At file scope because a Qt message handler is a plain function pointer and cannot capture a
// local list.
QStringList settingsLog;
void recordSettingsLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    settingsLog.append(message);
}

TEST(RASettingsValues, ABadValueIsLoggedOnceAndTheDefaultApplies)
{
    // Text is trimmed and converted, so " 2 " reads as 2 and "6881" as a port without complaint.
    // Out of range (99999999 or 0) and unreadable text both give the default. A complaint is tied
    // to the stored value: "abc" and then 0 for the same key are each logged.
    const struct Case {
        const char *key;
        QVariant stored;
        QVariant read;
        bool complaint;
    } cases[] = {
        {RASettings::torrentPort, QStringLiteral("99999999"), 9090, true},
        {RASettings::torrentPort, 0, 9090, true},
        {RASettings::torrentPort, QStringLiteral("6881"), 6881, false},
        {RASettings::maxDownloads, QStringLiteral("abc"), 4, true},
        {RASettings::maxDownloads, 0, 4, true},
        {RASettings::maxDownloads, QStringLiteral(" 2 "), 2, false},
        {RASettings::autoDownload, QStringLiteral("maybe"), false, true},
        {RASettings::autoDownload, QStringLiteral("true"), true, false},
        {RASettings::pulsateIcon, QStringLiteral("0"), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.stored.toString().toStdString());
        RASettings::setValue(QLatin1String(c.key), c.stored);
        // Cleared after the value is stored, so that only messages from reading count.
        settingsLog.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordSettingsLog);
        const QVariant first = RASettings::value(QLatin1String(c.key));
        // The second read is the point of the loop: it must return without adding another message,
        // or the count below would be 2.
        RASettings::value(QLatin1String(c.key));
        qInstallMessageHandler(previous);
        EXPECT_EQ(first, c.read);
        EXPECT_EQ(settingsLog.filter(QLatin1String(c.key)).size(), c.complaint ? 1 : 0)
            << settingsLog.join('\n').toStdString();
    }
    // The settings outlive this test, so every key it touched goes back to its initial value.
    for (const Case &c : cases)
        RASettings::setValue(QLatin1String(c.key), RASettings::initialValue(QLatin1String(c.key)));
}

} // namespace
