// Post-processing with real media made by GStreamer: what the media probe says, which file a finished
// item hands on, the media library's copy, playlist and genre (read back from the M3U and with TagLib),
// and the settings' decision between adding and playing.
#include "MediaLibrary.h"
#include "MediaFiles.h"
#include "MediaProbe.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAPlayerPanel.h"
#include "RASettings.h"
#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

using testsupport::waitUntil;

namespace {

// The player's side of the conversation, written down.
struct RecordingPlayer : RAPlayerPanel {
    bool isPlayerVisible() const override { return visible; }
    bool isMovieLoaded() const override { return loaded; }
    bool isMovieRunning() const override { return running; }
    int movieNaturalWidth() const override { return 0; }
    bool playFile(const QString &path) override
    {
        played.append(path);
        // All three flags go up together, as for a player that shows, holds and runs the file at
        // once. The hide, unload and stop calls each clear one flag, so the controller can see the
        // states in between.
        visible = loaded = running = true;
        return true;
    }
    void stopMovie() override { running = false; }
    void hideMovieView() override { visible = false; }
    void unloadMovie() override { loaded = false; }
    void offerToOpen(const QString &path) override { offered.append(path); }
    bool visible = false;
    bool loaded = false;
    bool running = false;
    QStringList played;
    QStringList offered;
};

// Kept outside the fixture because a Qt message handler is a plain function pointer and cannot
// reach a test's members. SetUp empties it, so each test reads just its own messages.
QStringList logLines;
void recordLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    logLines.append(message);
}

// Every file below `folder`, relative to it, sorted.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    // Hidden and system files count too, so a stray dot file or leftover partial copy shows up in
    // a comparison. Folders are not listed, so an empty one goes unnoticed here.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    // QDirIterator promises no order. The sort is case-sensitive, which puts "Playlists/..." ahead
    // of a file name that starts with a small letter; the test on odd names indexes the list on
    // that basis.
    files.sort();
    return files;
}

// Gives each test a library of its own under m_home, apart from the download folder, so a file
// found in the library got there by an import. The settings and the controller are reached through
// static calls and not owned by the fixture, so SetUp puts them into a known state and TearDown
// detaches what belongs to the test.
class MediaLibraryTest : public MediaTest {
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(QDir().mkpath(library()));
        RASettings::setValue(QLatin1String(MediaLibrary::folderKey), library());
        RASettings::setValue(QLatin1String(MediaLibrary::keepFilesInPlaceKey), false);
        // With every switch off, a test turns on just what it examines. Note that itunesGenreSet
        // works the other way round from its name: off means that the genre setting is written
        // into the file, on means that the file's own genre stays.
        for (const char *key : {RASettings::autoPlay, RASettings::itunesAdd, RASettings::itunesAudioOnly,
                                RASettings::itunesPlaylistAdd, RASettings::itunesGenreSet})
            RASettings::setValue(QLatin1String(key), false);
        RASettings::setValue(QLatin1String(RASettings::itunesPlaylist), QString());
        RASettings::setValue(QLatin1String(RASettings::itunesGenre), QString());
        // The controller is handed a pointer to a fixture member, so TearDown has to take it back
        // before the fixture is destroyed.
        controller()->setPlayer(&m_player);
        logLines.clear();
        m_previousHandler = qInstallMessageHandler(recordLog);
    }
    void TearDown() override
    {
        // The handler goes back first, so messages from the clean-up do not land in logLines. The
        // player is detached before cleanUp, which therefore runs without the recorder.
        qInstallMessageHandler(m_previousHandler);
        controller()->setPlayer(nullptr);
        controller()->cleanUp();
    }

    static RAItemController *controller() { return RAItemController::sharedInstance(); }
    QString library() const { return m_home.path() + QStringLiteral("/Music"); }

    QTemporaryDir m_home;
    RecordingPlayer m_player;
    QtMessageHandler m_previousHandler = nullptr;
};

// Content decides, not the suffix: fake.ogg holds plain text and must be refused like the PDF, a
// missing path and a folder.
TEST_F(MediaLibraryTest, MediaTypeTellsSoundFromMovieAndRefusesTheRest)
{
    ASSERT_TRUE(testsupport::writeFile(path(QStringLiteral("fake.ogg")), "not a sound at all"));
    const struct {
        QString path;
        int type;
    } cases[] = {
        {media->path(QStringLiteral("tone.ogg")), MediaProbe::Sound},
        {media->path(QStringLiteral("tone.wav")), MediaProbe::Sound},
        {media->path(QStringLiteral("clip.webm")), MediaProbe::Movie},
        {media->path(QStringLiteral("doc.pdf")), MediaProbe::NotMedia},
        {path(QStringLiteral("fake.ogg")), MediaProbe::NotMedia},
        {path(QStringLiteral("missing.ogg")), MediaProbe::NotMedia},
        {m_folder.path(), MediaProbe::NotMedia},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(RAItem::mediaType(c.path), c.type);
    }
    const MediaProbe::Info wide = MediaProbe::probe(media->path(QStringLiteral("wide.webm")));
    EXPECT_EQ(wide.naturalSize, QSize(640, 272));
    // The movie has 50 frames at 25 per second, so 50 / 25 = 2.0 seconds; the tolerance leaves
    // room for container rounding.
    EXPECT_NEAR(wide.duration, 2.0, 0.1);
    // A sound reports the size 0 x 0, which differs from a default QSize(): that one is -1 x -1
    // and would fail the comparison.
    EXPECT_EQ(MediaProbe::probe(media->path(QStringLiteral("tone.ogg"))).naturalSize, QSize(0, 0));
}

TEST_F(MediaLibraryTest, PlayableFileIsTheFileOrTheFirstMediaEntryOfAFolder)
{
    const QString withMovie = path(QStringLiteral("pack"));
    const QString textOnly = path(QStringLiteral("notes"));
    // mkpath also makes the parent, so this one call creates both the pack folder and the folder
    // named like a movie inside it.
    ASSERT_TRUE(QDir().mkpath(withMovie + QStringLiteral("/sub.webm")));
    ASSERT_TRUE(QDir().mkpath(textOnly));
    // Both folders get the same three text files, suffix-less and PDF names among them, so just
    // the WebM entries can account for the different results.
    for (const char *name : {"/readme.txt", "/README", "/cover.pdf"}) {
        ASSERT_TRUE(testsupport::writeFile(withMovie + QLatin1String(name), "text"));
        ASSERT_TRUE(testsupport::writeFile(textOnly + QLatin1String(name), "text"));
    }
    ASSERT_TRUE(media->copy(QStringLiteral("clip.webm"), withMovie + QStringLiteral("/Episode.WEBM")));
    ASSERT_TRUE(media->copy(QStringLiteral("tone.ogg"), path(QStringLiteral("single.ogg"))));

    const struct {
        const char *name;
        QString filePath;
        QString playable;
    } cases[] = {
        {"a file hands itself on", path(QStringLiteral("single.ogg")), path(QStringLiteral("single.ogg"))},
        {"nothing at the path", path(QStringLiteral("gone.ogg")), QString()},
        {"no path", QString(), QString()},
        // "sub.webm" is a folder with a media extension; the first qualifying entry in the folder's own
        // order may be either, so both are accepted below.
        {"a folder with a movie", withMovie, withMovie + QStringLiteral("/Episode.WEBM")},
        {"a folder of text", textOnly, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An item on the stack, outside the controller's queue, is enough here: the result is
        // checked from the file path alone.
        RAItem item;
        item.setFilePath(c.filePath);
        const QString playable = item.playableFile();
        if (c.filePath == withMovie)
            EXPECT_TRUE(playable == c.playable || playable == withMovie + QStringLiteral("/sub.webm"))
                << playable.toStdString();
        else
            EXPECT_EQ(playable, c.playable);
    }
}

// Each row sets the switches, post-processes one finished download and checks all the outcomes:
// copy, queue, genre, playlist and player. An import takes precedence over playing: the movie
// imported with audio-only off is not played although auto-play is on.
TEST_F(MediaLibraryTest, SettingsDecideBetweenTheLibraryAndThePlayer)
{
    struct Case {
        const char *name;
        const char *file;
        bool add, audioOnly, playlistOn, genreSwitch, autoPlay, somethingPlays;
        bool imported;
        // Compared for imported rows only. The imported movie expects an empty genre although its
        // genre switch is off, unlike the sound in the first row, which gets "Podcast".
        const char *genre; // read back from the library's copy
        bool inPlaylist;   // "Shows"
        bool played;
    };
    const Case cases[] = {
        {"sound, no playlist, genre switch off sets the genre", "tone.ogg", true, true, false, false, false,
         false, true, "Podcast", false, false},
        {"sound into the playlist, genre switch on leaves the genre", "tone.ogg", true, true, true, true,
         false, false, true, "", true, false},
        {"sound with adding off plays", "tone.ogg", false, true, false, false, true, false, false, "", false,
         true},
        {"movie with audio-only on plays", "clip.webm", true, true, false, false, true, false, false, "",
         false, true},
        {"movie with audio-only on waits while something plays", "clip.webm", true, true, false, false, true,
         true, false, "", false, false},
        {"movie with audio-only off is imported", "clip.webm", true, false, true, false, true, false, true,
         "", true, false},
        {"sound with adding and auto-play off stays", "tone.ogg", false, false, false, false, false, false,
         false, "", false, false},
        {"a PDF is neither imported nor played", "doc.pdf", true, false, false, false, true, false, false, "",
         false, false},
    };
    // Numbers the files of each round, because the queue is not emptied between rounds and
    // QFile::copy refuses to overwrite. In the fifth row n is 4, giving other4.wav and case4.webm;
    // the increment comes after both names could use it.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the library folder itself, not just its contents. No copy or playlist of an
        // earlier round can then satisfy a check, and an import has to create the folder again.
        QDir(library()).removeRecursively();
        RASettings::setValue(QLatin1String(RASettings::itunesAdd), c.add);
        RASettings::setValue(QLatin1String(RASettings::itunesAudioOnly), c.audioOnly);
        RASettings::setValue(QLatin1String(RASettings::itunesPlaylistAdd), c.playlistOn);
        RASettings::setValue(QLatin1String(RASettings::itunesPlaylist), QStringLiteral("Shows"));
        RASettings::setValue(QLatin1String(RASettings::itunesGenreSet), c.genreSwitch);
        RASettings::setValue(QLatin1String(RASettings::itunesGenre), QStringLiteral("Podcast"));
        RASettings::setValue(QLatin1String(RASettings::autoPlay), c.autoPlay);
        // Assigned in place, so the pointer the controller holds stays valid while flags and lists
        // start afresh.
        m_player = RecordingPlayer();
        RAItem *other = nullptr;
        if (c.somethingPlays) {
            other = finishedItem(QStringLiteral("tone.wav"), QStringLiteral("other%1.wav").arg(n));
            controller()->playItem(other);
            ASSERT_TRUE(controller()->isPlaying());
            // Forgets the path of the other item but keeps the flags, so the player still counts
            // as busy and a later entry can come from postProcess alone.
            m_player.played.clear();
        }
        const QString local = QStringLiteral("case%1.").arg(n++) + QFileInfo(QLatin1String(c.file)).suffix();
        RAItem *item = finishedItem(QLatin1String(c.file), local);
        ASSERT_NE(item, nullptr);
        // Read before post-processing, since an import drops the item from the queue. After that
        // call the item pointer is only compared, never dereferenced.
        const QString downloaded = item->filePath();
        item->postProcess();

        const QString copy = library() + QLatin1Char('/') + local;
        EXPECT_EQ(QFileInfo::exists(copy), c.imported);
        // An import that made its own copy drops the agent's file and item.
        EXPECT_EQ(QFileInfo::exists(downloaded), !c.imported);
        EXPECT_EQ(controller()->items().contains(item), !c.imported);
        if (c.imported) {
            EXPECT_EQ(MediaLibrary::genreOfFile(copy), QLatin1String(c.genre));
        }
        const QString playlist = library() + QStringLiteral("/Playlists/Shows.m3u");
        EXPECT_EQ(QFileInfo::exists(playlist), c.inPlaylist);
        if (c.inPlaylist) {
            EXPECT_EQ(MediaLibrary::playlistEntries(playlist), QStringList{copy});
        }
        // With the switch off, not even the Playlists folder may appear, although a playlist name
        // is set in every round.
        if (!c.playlistOn) {
            EXPECT_FALSE(QFileInfo::exists(library() + QStringLiteral("/Playlists")));
        }
        EXPECT_EQ(m_player.played, c.played ? QStringList{downloaded} : QStringList());
        // When nothing was playing beforehand, other is null, so this also checks that no item
        // came into play.
        EXPECT_EQ(controller()->itemInPlay(), c.played ? item : other);
        // Ends playback before the next round; otherwise the item in play would carry over into
        // rows that expect none.
        controller()->hidePlayer();
    }
}

// Without a copy, the download is the library's file: the genre is written into it, the playlist
// names it, and it must stay on disk and in the queue.
TEST_F(MediaLibraryTest, ALibraryThatKeepsFilesInPlaceLeavesFileAndItem)
{
    RASettings::setValue(QLatin1String(MediaLibrary::keepFilesInPlaceKey), true);
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    RASettings::setValue(QLatin1String(RASettings::itunesPlaylistAdd), true);
    RASettings::setValue(QLatin1String(RASettings::itunesPlaylist), QStringLiteral("Morning"));
    RASettings::setValue(QLatin1String(RASettings::itunesGenre), QStringLiteral("Spoken Word"));
    RAItem *first = finishedItem(QStringLiteral("tone.wav"));
    RAItem *second = finishedItem(QStringLiteral("tone.ogg"));
    first->postProcess();
    second->postProcess();
    // The repeat is deliberate: a second pass over the same item must not add a second entry or
    // another header.
    second->postProcess();

    EXPECT_EQ(controller()->items(), (QList<RAItem *>{first, second}));
    EXPECT_TRUE(first->wasDownloaded());
    EXPECT_TRUE(second->wasDownloaded());
    EXPECT_EQ(filesBelow(library()), QStringList{QStringLiteral("Playlists/Morning.m3u")});
    // A playlist is created once and takes each file once.
    EXPECT_EQ(MediaLibrary::playlistEntries(library() + QStringLiteral("/Playlists/Morning.m3u")),
              (QStringList{first->filePath(), second->filePath()}));
    EXPECT_EQ(testsupport::readFile(library() + QStringLiteral("/Playlists/Morning.m3u")).count("#EXTM3U"),
              1);
    EXPECT_EQ(MediaLibrary::genreOfFile(first->filePath()), QStringLiteral("Spoken Word"));
    EXPECT_EQ(MediaLibrary::genreOfFile(second->filePath()), QStringLiteral("Spoken Word"));
}

TEST_F(MediaLibraryTest, AFailedCopyKeepsTheDownloadAndTheItem)
{
    // A library folder that cannot be made: a file stands at its path.
    const QString blocked = m_home.path() + QStringLiteral("/NotAFolder");
    // With a regular file at this path, no folder can be created below it, so the import fails
    // before any copy exists.
    ASSERT_TRUE(testsupport::writeFile(blocked, "x"));
    RASettings::setValue(QLatin1String(MediaLibrary::folderKey), blocked + QStringLiteral("/Music"));
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    RAItem *item = finishedItem(QStringLiteral("tone.ogg"));
    const QString downloaded = item->filePath();
    const QByteArray before = testsupport::readFile(downloaded);
    item->postProcess();

    EXPECT_TRUE(controller()->items().contains(item));
    // Comparing the bytes, not just existence, also catches a download that was shortened or
    // retagged by the failed import.
    EXPECT_EQ(testsupport::readFile(downloaded), before);
    EXPECT_TRUE(logLines.join(QLatin1Char('\n')).contains(QStringLiteral("Cannot add")))
        << logLines.join(QLatin1Char('\n')).toStdString();
}

// A plain download is removed once the library has its copy; a torrent's files must survive the
// same import.
TEST_F(MediaLibraryTest, TorrentContentIsNeverDeleted)
{
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    const QString folder = path(QStringLiteral("Season"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(media->copy(QStringLiteral("tone.ogg"), folder + QStringLiteral("/one.ogg")));
    RAItem item;
    item.setFileURL(QStringLiteral("http://127.0.0.1:9/Season.torrent"));
    item.setFilePath(folder);
    ASSERT_TRUE(item.isTorrent());
    item.postProcess();
    // The item's path is the folder, but the file inside is what gets imported, and it lands
    // directly in the library rather than under "Season".
    EXPECT_TRUE(QFileInfo::exists(library() + QStringLiteral("/one.ogg")));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/one.ogg")));
}

TEST_F(MediaLibraryTest, NamesAreDataThatStaysInsideTheLibrary)
{
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    RASettings::setValue(QLatin1String(RASettings::itunesPlaylistAdd), true);
    // Taken literally from Music/Playlists, the two parent steps lead to m_home, so an unfiltered
    // name would create something beside Music. The line feeds would add lines of their own to a
    // playlist.
    const QString playlistName = QStringLiteral("../../Escaped\n#EXTM3U\n/etc/passwd");
    const QString genre = QStringLiteral("Rock\" & \"Roll\\\n$genre");
    RASettings::setValue(QLatin1String(RASettings::itunesPlaylist), playlistName);
    RASettings::setValue(QLatin1String(RASettings::itunesGenre), genre);
    const QString weird = path(QStringLiteral("say \"hi\"\n$path 'there'.ogg"));
    ASSERT_TRUE(media->copy(QStringLiteral("tone.ogg"), weird));
    RAItem item;
    item.setFilePath(weird);
    item.postProcess();

    // One copy, one playlist, both inside the library; nothing beside it.
    const QStringList files = filesBelow(library());
    ASSERT_EQ(files.size(), 2) << files.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(files.at(0).startsWith(QLatin1String("Playlists/"))) << files.at(0).toStdString();
    // Exactly one slash means that the slashes in the playlist name made no subfolders.
    EXPECT_EQ(files.at(0).count(QLatin1Char('/')), 1);
    EXPECT_FALSE(files.at(1).contains(QLatin1Char('\n')));
    EXPECT_EQ(QDir(m_home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Music"});
    const QString copy = library() + QLatin1Char('/') + files.at(1);
    // Unlike the file names, the genre is not altered: quotes, backslash and line feed must read
    // back exactly.
    EXPECT_EQ(MediaLibrary::genreOfFile(copy), genre);

    // The playlist holds its header and exactly one entry line, naming the copy.
    const QString playlist = library() + QLatin1Char('/') + files.at(0);
    EXPECT_EQ(playlist, MediaLibrary::playlistPath(playlistName));
    const QList<QByteArray> lines = testsupport::readFile(playlist).split('\n');
    EXPECT_EQ(lines.size(), 3); // header, entry, the empty text after the last line feed
    EXPECT_EQ(MediaLibrary::playlistEntries(playlist), QStringList{copy});

    // A path with a line break that the library keeps in place travels as one escaped line.
    RASettings::setValue(QLatin1String(MediaLibrary::keepFilesInPlaceKey), true);
    // The first import made a copy and removed this file, so it is put back before the second
    // pass.
    ASSERT_FALSE(QFileInfo::exists(weird));
    ASSERT_TRUE(media->copy(QStringLiteral("tone.ogg"), weird));
    item.postProcess();
    const QList<QByteArray> after = testsupport::readFile(playlist).split('\n');
    // Header, two entries and the empty text after the last line feed; an unescaped line break in
    // the path would give five.
    EXPECT_EQ(after.size(), 4);
    EXPECT_EQ(MediaLibrary::playlistEntries(playlist), (QStringList{copy, weird}));
}

// The whole road: a real download from a loopback nginx whose finish hands the file to the library.
TEST_F(MediaLibraryTest, AFinishedDownloadLandsInTheLibraryAndLeavesTheQueue)
{
    testsupport::Nginx server;
    ASSERT_TRUE(server.start(media->folder()));
    RASettings::setValue(QLatin1String(RASettings::itunesAdd), true);
    RASettings::setValue(QLatin1String(RASettings::itunesGenre), QStringLiteral("News"));
    const QString url = server.url(QStringLiteral("/tone.ogg"));
    controller()->addItem({{QStringLiteral("url"), url},
                           {QStringLiteral("itemID"), QStringLiteral("news")},
                           {QStringLiteral("action"), true}});
    // Proves that the item entered the queue, so that its absence in the wait below means it has
    // left again.
    ASSERT_NE(controller()->findItemForURL(url), nullptr);
    ASSERT_TRUE(waitUntil([&] { return controller()->findItemForURL(url) == nullptr; }, 20000));
    const QString copy = library() + QStringLiteral("/tone.ogg");
    EXPECT_EQ(MediaLibrary::genreOfFile(copy), QStringLiteral("News"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("tone.ogg"))));
    // The download folder must hold nothing at all, which covers leftover partial or hidden files
    // as well as the finished one.
    EXPECT_TRUE(filesBelow(m_folder.path()).isEmpty());
}

TEST(MediaLibraryNames, PlaylistFilesAreNeverHiddenNorOutsideThePlaylistsFolder)
{
    const struct Case {
        const char *name;
        const char *file;
    } cases[] = {
        {"Morning", "Morning.m3u"}, {"..Morning", "Morning.m3u"}, {".hidden", "hidden.m3u"},
        {"a/b", "a_b.m3u"},         {"...", "Playlist.m3u"},     {"../../etc", "_.._etc.m3u"},
    };
    // Leading dots go and slashes turn into underscores: "../../etc" becomes "_.._etc", where the
    // inner dots are harmless because no separator is left. A name of dots alone leaves nothing,
    // and "Playlist" takes its place.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MediaLibrary::playlistPath(QString::fromUtf8(c.name)),
                  MediaLibrary::folder() + QStringLiteral("/Playlists/") + QString::fromUtf8(c.file));
    }
}

} // namespace
