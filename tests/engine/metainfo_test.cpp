// Metainfo loading: real torrents made by mktorrent, and hand-made ones for failures, safe names and the
// edge cases of names, trackers, sizes and the private copy.
#include "engine/wire/metainfo.h"
#include "engine/base/platform.h"
#include "engine/base/utils.h"

#include "engine_test_support.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using namespace enginetest;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be loaded as soon as this returns. An existing file of the same name is replaced. Binary
// mode keeps the bytes as given.
void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators copy raw characters and skip no whitespace, as a bencoded file
    // needs. If the file cannot be opened the result is an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// SHA-1 hex of the bytes of the "info" value, found without the engine's parser: mktorrent writes
// "info" as the last key, so its value runs from after "4:info" to the final "e".
std::string infoHashOfLastKey(const std::string &torrent)
{
    // The trailing "d" is the first byte of the dictionary to hash. Adding 6 to the match skips
    // "4:info" and lands on that "d"; the length drops those 6 bytes and the closing "e" of the
    // outer dictionary. In "d4:infod1:ai1eee", 16 bytes long, the match is at 1, so 16 - 1 - 7 = 8
    // bytes are hashed: "d1:ai1ee". The text must occur in the torrent, as no failed search is
    // handled here.
    const std::size_t at = torrent.rfind("4:infod");
    std::uint8_t digest[20];
    sha1Of(torrent.data() + at + 6, torrent.size() - at - 7, digest);
    // 40 hex digits and a NUL. Each call below writes two digits and a NUL, and the next call
    // overwrites that NUL, so the last one ends the string at index 40.
    char hex[41];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return hex;
}

// The bencoded "pieces" value for a number of pieces, at 20 bytes for each SHA-1. The hashes are
// filler, which is enough because loading has no file data to compare them with. A count of 0
// gives an empty bencoded string, which is still an entry that is present.
std::string pieces(int count)
{
    return benStr(std::string(static_cast<std::size_t>(count) * 20, 'h'));
}

// Already bencoded, so it goes into a dictionary as a value without another benStr.
const std::string announce = benStr("http://127.0.0.1:6969/announce");

// A single-file torrent of one 16 KiB piece, with entries replaced or added.
std::string singleTorrent(std::vector<std::pair<std::string, std::string>> infoEntries = {},
                          std::vector<std::pair<std::string, std::string>> topEntries = {})
{
    // The values are already bencoded. 100 bytes round up to one piece of 16384, which matches the
    // single hash, so the torrent loads when no entries are passed.
    std::vector<std::pair<std::string, std::string>> info = {{"length", benInt(100)},
                                                             {"name", benStr("file.bin")},
                                                             {"piece length", benInt(16384)},
                                                             {"pieces", pieces(1)}};
    // A key not yet there is appended, a key with a new value is replaced in its place, and a key
    // with an empty string is removed. The empty string can serve as that mark because no bencoded
    // value is empty. Use it just for the default keys: for an absent key it would be appended and
    // leave a key without a value.
    for (auto &entry : infoEntries) {
        auto found = std::find_if(info.begin(), info.end(), [&](auto &e) { return e.first == entry.first; });
        if (found == info.end()) {
            info.push_back(entry);
        } else if (entry.second.empty()) {
            info.erase(found);
        } else {
            found->second = entry.second;
        }
    }
    std::vector<std::pair<std::string, std::string>> top = {{"announce", announce}};
    // The same rules as for the info entries. The one default key here is "announce".
    for (auto &entry : topEntries) {
        auto found = std::find_if(top.begin(), top.end(), [&](auto &e) { return e.first == entry.first; });
        if (found == top.end()) {
            top.push_back(entry);
        } else if (entry.second.empty()) {
            top.erase(found);
        } else {
            found->second = entry.second;
        }
    }
    // Added after the loop, so an "info" in topEntries would not replace this one but stand beside
    // it. Tests that need a different or missing "info" build the outer dictionary themselves.
    top.push_back({"info", benDict(info)});
    return benDict(top);
}

// Each inner vector holds the path components of one file, and each file is 10 bytes long. One or
// two such files still fit the single default piece, so a test can swap "length" for this value
// without touching "pieces". Components are encoded as given, including "..", slashes and NUL
// bytes.
std::string filesEntry(const std::vector<std::vector<std::string>> &paths)
{
    std::vector<std::string> files;
    for (const auto &path : paths) {
        std::vector<std::string> components;
        for (const std::string &component : path) {
            components.push_back(benStr(component));
        }
        files.push_back(benDict({{"length", benInt(10)}, {"path", benList(components)}}));
    }
    return benList(files);
}

// GoogleTest builds a new fixture object for each test, so each test gets its own TempDir and the
// fixed file names below do not clash between tests.
class Metainfo : public ::testing::Test {
protected:
    // Loads bytes from a file; the result, and everything logged.
    int load(const std::string &bytes, tr_info_s *info, std::string *log = nullptr)
    {
        const std::string path = dir / "t.torrent";
        // Repeated loads in one test overwrite the same file, so the path in the result does not
        // tell them apart.
        writeFile(path, bytes);
        // Starts after the file is written and covers a single load, so a message found in the
        // text belongs to this call and not to an earlier one.
        StderrCapture capture;
        // No tag and a last argument of 0: the torrent is loaded without a private copy being
        // stored. 0 is success and 1 is failure.
        const int result = metainfoLoad(info, nullptr, path.c_str(), 0);
        const std::string text = capture.text();
        if (log != nullptr) {
            *log = text;
        }
        return result;
    }
    // Runs mktorrent in the test's folder with the source as the last argument and returns the
    // path of the torrent. The output name is fixed, so a test can hold one result at a time.
    std::string mktorrent(const std::vector<std::string> &options, const std::string &source)
    {
        const std::string out = dir / "made.torrent";
        std::vector<std::string> arguments = {"mktorrent", "-o", out};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(source);
        const ProgramResult result = runProgram(arguments, dir.path());
        // An ASSERT cannot be used in a function that returns a value. A failed run is reported
        // here with its error output, and the test goes on to its own check of the load.
        EXPECT_EQ(result.status, 0) << result.err;
        return out;
    }
    TempDir dir;
};

TEST_F(Metainfo, SingleFileFromMktorrent)
{
    // With "-l 15" a piece is 2^15 = 32768 bytes, so 40000 bytes take one full piece and one of
    // 7232. That gives the 2 pieces and 40 hash bytes expected below.
    writeFile(dir / "song.mp3", std::string(40000, 'x'));
    const std::string path =
        mktorrent({"-a", "http://127.0.0.1:6969/announce", "-l", "15", "-c", "a comment"}, dir / "song.mp3");
    tr_info_s info;
    ASSERT_EQ(metainfoLoad(&info, nullptr, path.c_str(), 0), 0);
    EXPECT_STREQ(info.name, "song.mp3");
    EXPECT_STREQ(info.infoHashHex, infoHashOfLastKey(readFile(path)).c_str());
    EXPECT_STREQ(info.torrentPath, path.c_str());
    EXPECT_EQ(info.pieceLength, 32768);
    EXPECT_EQ(info.pieceCount, 2);
    EXPECT_EQ(info.pieceHashes.size(), 40u);
    EXPECT_EQ(info.totalBytes, 40000u);
    EXPECT_EQ(info.isMultiFile, 0);
    // An ASSERT, because the next lines index the vector and must not run when it is empty.
    ASSERT_EQ(info.fileCount, 1);
    EXPECT_EQ(info.files[0].name, "song.mp3");
    EXPECT_EQ(info.files[0].length, 40000u);
    EXPECT_EQ(info.flags & TR_FLAG_PRIVATE, 0);
    EXPECT_STREQ(info.comment, "a comment");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // It leaves the version that follows the name open.
    EXPECT_EQ(std::string(info.createdBy).rfind("mktorrent", 0), 0u);
    EXPECT_GT(info.creationDate, 0);
    ASSERT_EQ(info.trackerTiers, 1);
    ASSERT_EQ(info.trackerList[0].count, 1);
    const tr_tracker_info_s &tracker = info.trackerList[0].trackers[0];
    EXPECT_EQ(tracker.host, "127.0.0.1");
    EXPECT_EQ(tracker.port, 6969);
    EXPECT_EQ(tracker.announcePath, "/announce");
    // The scrape path is derived from the announce path; the torrent does not hold it.
    EXPECT_EQ(tracker.scrapePath, std::optional<std::string>("/scrape"));
    metainfoFree(&info);
    // Freeing must empty the containers, not just release what they point to.
    EXPECT_TRUE(info.files.empty() && info.trackerList.empty() && info.pieceHashes.empty());
}

TEST_F(Metainfo, MultiFileWithTiersFromMktorrent)
{
    std::filesystem::create_directories(dir / "album/disc 2");
    writeFile(dir / "album/01.ogg", std::string(1000, 'a'));
    writeFile(dir / "album/disc 2/02.ogg", std::string(70000, 'b'));
    writeFile(dir / "album/empty", "");
    // "-p" sets the private flag. Each "-a" makes one tier, and a comma inside it separates
    // trackers of the same tier, so this gives a tier of two and a tier of one.
    const std::string path = mktorrent({"-p", "-l", "15", "-a",
                                        "http://127.0.0.1:1/announce,http://127.0.0.1:2/x/announce.php?k=1",
                                        "-a", "http://127.0.0.1:3/tracker"},
                                       dir / "album");
    tr_info_s info;
    ASSERT_EQ(metainfoLoad(&info, nullptr, path.c_str(), 0), 0);
    EXPECT_STREQ(info.name, "album");
    EXPECT_STREQ(info.infoHashHex, infoHashOfLastKey(readFile(path)).c_str());
    EXPECT_NE(info.flags & TR_FLAG_PRIVATE, 0);
    EXPECT_EQ(info.isMultiFile, 1);
    EXPECT_EQ(info.totalBytes, 71000u);
    // 1000 + 70000 + 0 = 71000 bytes, which is more than two pieces (65536) and less than three
    // (98304).
    EXPECT_EQ(info.pieceCount, 3);
    // Compared without regard to order, so the test does not depend on the order in which
    // mktorrent lists the files. A multiset, unlike a set, would also show a file that was stored
    // twice.
    std::multiset<std::string> names;
    std::uint64_t total = 0;
    for (const tr_file_s &file : info.files) {
        names.insert(file.name + " " + std::to_string(file.length));
        total += file.length;
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"album/01.ogg 1000", "album/disc 2/02.ogg 70000",
                                                 "album/empty 0"}));
    EXPECT_EQ(total, info.totalBytes);

    ASSERT_EQ(info.trackerTiers, 2);
    ASSERT_EQ(info.trackerList[0].count, 2);
    // The loader shuffles the trackers inside a tier, so they are compared as a set. The tiers
    // themselves keep their order and can be indexed.
    std::set<std::string> first;
    for (const tr_tracker_info_s &tracker : info.trackerList[0].trackers) {
        first.insert(std::to_string(tracker.port) + " " + tracker.announcePath + " " +
                     tracker.scrapePath.value_or("-"));
    }
    EXPECT_EQ(first,
              (std::set<std::string>{"1 /announce /scrape", "2 /x/announce.php?k=1 /x/scrape.php?k=1"}));
    ASSERT_EQ(info.trackerList[1].count, 1);
    EXPECT_EQ(info.trackerList[1].trackers[0].port, 3);
    EXPECT_EQ(info.trackerList[1].trackers[0].scrapePath, std::nullopt);
}

TEST_F(Metainfo, FailuresLeaveNothingAndSayWhy)
{
    struct Case {
        const char *what;
        std::string torrent;
        const char *message;
    };
    // 32768 bytes are exactly 2 pieces of 16384, so a third hash is one too many.
    const std::string mismatch = singleTorrent({{"length", benInt(32768)}, {"pieces", pieces(3)}});
    // Two files of 2^63 - 1 bytes: the total, 2^64 - 2, plus a piece length of 3 less one wraps to 0.
    auto hugeFile = [](const char *name) {
        return benDict({{"length", benInt(9223372036854775807LL)}, {"path", benList({benStr(name)})}});
    };
    // Rounding up without care would give 0 / 3 = 0 pieces, which agrees with the empty "pieces"
    // string here. The load must notice the wrapped sum itself, since comparing the counts would
    // accept this torrent.
    const std::string wrapping = singleTorrent({{"length", ""},
                                                {"files", benList({hugeFile("huge"), hugeFile("huger")})},
                                                {"piece length", benInt(3)},
                                                {"pieces", pieces(0)}});
    // Each message is a part of the expected log, so it may stop short of the full line. 1LL << 31
    // is one more than a signed 32-bit integer holds, and 67108864 + 16384 gives the 67125248 in
    // the message about the cap. The path x, .., b becomes b once cleaned and so collides with the
    // second file. Names with a NUL byte are built with an explicit length, because a plain
    // literal would end at the NUL. A name, unlike a path component, is refused when it is ".."
    // instead of being resolved.
    const Case cases[] = {
        {"not bencoded", "this is not a torrent", "Error while parsing bencoded data"},
        {"no info", benDict({{"announce", announce}}), "Missing \"info\" dictionary"},
        {"info a list", benDict({{"announce", announce}, {"info", benList({})}}),
         "Invalid \"info\" dictionary"},
        {"top level a list", benList({benStr("info")}), "Missing \"info\" dictionary"},
        {"no piece length", singleTorrent({{"piece length", ""}}), "Missing \"piece length\" entry"},
        {"piece length zero", singleTorrent({{"piece length", benInt(0)}}), "Invalid \"piece length\" entry"},
        {"piece length too big", singleTorrent({{"piece length", benInt(1LL << 31)}}),
         "Invalid \"piece length\" entry"},
        {"piece length above the cap", singleTorrent({{"piece length", benInt(METAINFO_MAX_PIECE_LENGTH + 16384)}}),
         "Unsupported \"piece length\" entry (67125248 bytes, more than 67108864)"},
        {"sizes whose sum wraps", wrapping, "Size of hashes and files don't match"},
        {"a path listed twice", singleTorrent({{"length", ""}, {"files", filesEntry({{"a", "b"}, {"a", "b"}})}}),
         "Invalid \"files\" entry (\"file.bin/a/b\" is listed twice)"},
        {"a path listed twice once cleaned",
         singleTorrent({{"length", ""}, {"files", filesEntry({{"x", "..", "b"}, {"b"}})}}),
         "Invalid \"files\" entry (\"file.bin/b\" is listed twice)"},
        {"a name with a NUL byte", singleTorrent({{"name", benStr(std::string("clip\0.sh", 8))}}),
         "Invalid \"name\" string (it holds a NUL byte)"},
        {"a path with a NUL byte",
         singleTorrent({{"length", ""}, {"files", filesEntry({{std::string("a\0b", 3)}})}}),
         "Invalid \"path\" entry (a name holds a NUL byte)"},
        {"no pieces", singleTorrent({{"pieces", ""}}), "Missing \"pieces\" entry"},
        {"pieces an integer", singleTorrent({{"pieces", benInt(20)}}), "Invalid \"pieces\" entry"},
        {"pieces of 41 bytes", singleTorrent({{"pieces", benStr(std::string(41, 'p'))}}),
         "Invalid \"piece\" string (size is 41)"},
        {"no name", singleTorrent({{"name", ""}}), "Missing \"name\" string"},
        {"name an integer", singleTorrent({{"name", benInt(1)}}), "Invalid \"name\" string"},
        {"name only slashes", singleTorrent({{"name", benStr("///")}}), "Invalid \"name\" string"},
        {"name dot dot", singleTorrent({{"name", benStr("..")}}),
         "Invalid \"name\" string (\"..\" would leave the download folder)"},
        {"name dot", singleTorrent({{"name", benStr(".")}}), "Invalid \"name\" string (\".\" would leave"},
        {"name slash dot dot", singleTorrent({{"name", benStr("/../")}}), "Invalid \"name\" string (\"..\""},
        {"path only dot dot", singleTorrent({{"length", ""}, {"files", filesEntry({{".."}})}}),
         "Invalid \"path\" entry"},
        {"path not a list",
         singleTorrent({{"length", ""}, {"files", benList({benDict({{"length", benInt(1)}})})}}),
         "Invalid \"path\" entry"},
        {"path component slash dot dot",
         singleTorrent({{"length", ""}, {"files", filesEntry({{"/..", "x"}})}}),
         "Invalid \"path\" entry (\"/..\" would leave the download folder)"},
        {"file without length",
         singleTorrent({{"length", ""}, {"files", benList({benDict({{"path", benList({benStr("a")})}})})}}),
         "Missing \"length\" entry"},
        {"file with negative length",
         singleTorrent(
             {{"length", ""},
              {"files", benList({benDict({{"length", benInt(-1)}, {"path", benList({benStr("a")})}})})}}),
         "Invalid \"length\" entry"},
        {"no files and no length", singleTorrent({{"length", ""}}),
         "Missing \"files\" entry and missing \"length\" entry"},
        {"files and length of wrong types", singleTorrent({{"length", benStr("1")}, {"files", benInt(1)}}),
         "Invalid \"files\" entry and invalid \"length\" entry"},
        {"sizes do not match", mismatch, "Size of hashes and files don't match"},
        {"no announce", singleTorrent({}, {{"announce", ""}}), "No \"announce\" entry"},
        {"announce port 65535", singleTorrent({}, {{"announce", benStr("http://t:65535/announce")}}),
         "Invalid port (65535)\nInvalid announce URL (http://t:65535/announce)"},
        {"announce of another scheme", singleTorrent({}, {{"announce", benStr("udp://t:80/announce")}}),
         "Invalid announce URL (udp://t:80/announce)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tr_info_s info;
        std::string log;
        // EXPECT instead of ASSERT, so one wrong case does not hide the cases after it.
        EXPECT_EQ(load(c.torrent, &info, &log), 1);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // Several cases fail late, after files or hashes could already have been stored, so a
        // failed load must clear what it has gathered.
        EXPECT_TRUE(info.files.empty() && info.trackerList.empty() && info.pieceHashes.empty());
    }

    tr_info_s info;
    StderrCapture capture;
    // Called directly, since load() would first create a regular file. One capture collects the
    // messages of both calls: a path that does not exist, and a folder, which exists but is not a
    // regular file.
    EXPECT_EQ(metainfoLoad(&info, nullptr, (dir / "absent.torrent").c_str(), 0), 1);
    EXPECT_EQ(metainfoLoad(&info, nullptr, dir.path().c_str(), 0), 1);
    const std::string log = capture.text();
    EXPECT_NE(log.find("Could not stat file (" + (dir / "absent.torrent") + ")"), std::string::npos);
    EXPECT_NE(log.find("Not a regular file (" + dir.path() + ")"), std::string::npos);
}

TEST_F(Metainfo, SizeLimitIsInclusive)
{
    // A comment pads the torrent to an exact size.
    const std::string base = singleTorrent({}, {{"comment", benStr("")}});
    // The base already holds an empty comment, "0:", so just the text is missing. The length
    // prefix then grows from one digit to seven, which makes the first attempt 6 bytes too long.
    // The loop takes those 6 off, and the prefix keeps its seven digits, so one pass is enough.
    const std::size_t fill = METAINFO_MAX_SIZE - base.size();
    std::string exact = singleTorrent({}, {{"comment", benStr(std::string(fill, 'c'))}});
    while (exact.size() > METAINFO_MAX_SIZE) { // the length prefix grew by a few digits
        exact = singleTorrent(
            {}, {{"comment", benStr(std::string(fill - (exact.size() - METAINFO_MAX_SIZE), 'c'))}});
    }
    ASSERT_EQ(exact.size(), METAINFO_MAX_SIZE);
    tr_info_s info;
    EXPECT_EQ(load(exact, &info), 0);
    // The huge comment does not fail the load. It is cut to the field, with one byte left for the
    // NUL.
    EXPECT_EQ(std::strlen(info.comment), TR_NAME_SIZE - 1);

    std::string log;
    // One byte past the limit of 5242880. The message is checked too, because the stray "x" after
    // the dictionary could be a reason to fail by itself.
    EXPECT_EQ(load(exact + "x", &info, &log), 1);
    EXPECT_NE(log.find("Torrent file is too big (5242881 bytes)"), std::string::npos) << log;
}

TEST_F(Metainfo, FileNamesStayInsideTheFolder)
{
    struct Case {
        std::vector<std::string> path;
        const char *name;
    };
    // ".." removes the component before it and does nothing when none is left, so a path cannot
    // climb above the torrent's own folder: x, .., .., y ends as T/y. "." is dropped, and slashes
    // inside a component are removed, not treated as separators, so "c/d" becomes "cd".
    const Case cases[] = {
        {{"a", "..", "b"}, "T/b"},       {{".", "c/d"}, "T/cd"}, {{"..", "b"}, "T/b"},
        {{"a", "", "./", "b"}, "T/a/b"}, // empty once slashes are dropped: skipped
        {{"x", "..", "..", "y"}, "T/y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tr_info_s info;
        std::string log;
        // An ASSERT, because files[0] below does not exist after a failed load. Removing "length"
        // makes this a multi-file torrent, whose file names start with the torrent's name.
        ASSERT_EQ(
            load(singleTorrent({{"name", benStr("T")}, {"length", ""}, {"files", filesEntry({c.path})}}),
                 &info, &log),
            0)
            << log;
        EXPECT_EQ(info.files[0].name, c.name);
    }
    // Names are cut at the field size; a cut that leaves a component reading as ".." is refused.
    const std::string longName(1020, 'n');
    // 1020 bytes of name, a slash and ".." make 1023, so the cut falls just before the "x". A
    // harmless "..x" would then be stored as "..", which is why the check has to look at the name
    // after the cut.
    tr_info_s info;
    std::string log;
    EXPECT_EQ(
        load(singleTorrent({{"name", benStr(longName)}, {"length", ""}, {"files", filesEntry({{"..x"}})}}),
             &info, &log),
        1);
    EXPECT_NE(log.find("would leave the download folder"), std::string::npos) << log;
}

TEST_F(Metainfo, NamesTextsAndFlags)
{
    // The same struct is filled by each load below without being freed in between, so a load must
    // replace what the previous one left.
    tr_info_s info;
    // A Latin-1 byte is not UTF-8 and is stored as its two-byte form; name.utf-8 wins over name.
    ASSERT_EQ(load(singleTorrent({{"name", benStr("\xE9"
                                                  "cole")}}),
                   &info),
              0);
    // The literal is split because a hex escape takes as many hex digits as follow, and the "c" of
    // "cole" is one.
    EXPECT_STREQ(info.name, "\xC3\xA9"
                            "cole");
    ASSERT_EQ(load(singleTorrent({{"name.utf-8", benStr("\xC3\xA9t\xC3\xA9")}}), &info), 0);
    EXPECT_STREQ(info.name, "\xC3\xA9t\xC3\xA9");
    ASSERT_EQ(load(singleTorrent({{"name", benStr("a/b")}}), &info), 0);
    // The slash is dropped, so a name cannot add a folder level.
    EXPECT_STREQ(info.name, "ab");

    // An empty string means that the key is left out of that dictionary.
    struct Private {
        std::string infoValue;
        std::string topValue;
        bool isPrivate;
    };
    // An integer 0 leaves the torrent public. Another integer or a value of another type, even the
    // string "no", makes it private, and the key also counts at the top level. The last row
    // follows a private one, so it also shows that the flag is not carried over from the previous
    // load.
    const Private privates[] = {
        {benInt(0), "", false},   {benInt(1), "", true}, {benInt(2), "", true},
        {benStr("no"), "", true}, {"", benInt(1), true}, {benInt(0), benInt(0), false},
    };
    for (const Private &p : privates) {
        SCOPED_TRACE(p.infoValue + " / " + p.topValue);
        std::vector<std::pair<std::string, std::string>> infoEntries;
        std::vector<std::pair<std::string, std::string>> topEntries;
        // The check is needed because singleTorrent would append a new key even with an empty
        // value, and the result would not be valid bencoding.
        if (!p.infoValue.empty()) {
            infoEntries.push_back({"private", p.infoValue});
        }
        if (!p.topValue.empty()) {
            topEntries.push_back({"private", p.topValue});
        }
        ASSERT_EQ(load(singleTorrent(infoEntries, topEntries), &info), 0);
        EXPECT_EQ((info.flags & TR_FLAG_PRIVATE) != 0, p.isPrivate);
    }

    ASSERT_EQ(load(singleTorrent({}, {{"comment.utf-8", benStr("utf")},
                                      {"comment", benStr("plain")},
                                      {"created by", benStr("maker/1")},
                                      {"creation date", benInt(0x100000005LL)}}),
                   &info),
              0);
    EXPECT_STREQ(info.comment, "utf");
    EXPECT_STREQ(info.createdBy, "maker/1");
    // 0x100000005 is 2^32 + 5, and the stored date keeps the low 32 bits, which is 5.
    EXPECT_EQ(info.creationDate, 5);
}

TEST_F(Metainfo, InfoHashIsOverTheStoredBytes)
{
    // Keys out of order: the hash must be over these bytes, not over a sorted re-encoding.
    const std::string infoBytes = benDict({{"pieces", pieces(1)},
                                           {"name", benStr("z")},
                                           {"piece length", benInt(16384)},
                                           {"length", benInt(5)}});
    tr_info_s info;
    // "info" comes first here, so the loader also has to find where its value ends instead of
    // running to the end of the file.
    ASSERT_EQ(load(benDict({{"info", infoBytes}, {"announce", announce}}), &info), 0);
    std::uint8_t digest[20];
    sha1Of(infoBytes.data(), infoBytes.size(), digest);
    EXPECT_EQ(std::memcmp(info.infoHash, digest, 20), 0);
}

TEST_F(Metainfo, PieceCountMustCoverTheFiles)
{
    tr_info_s info;
    // The largest piece length accepted.
    EXPECT_EQ(load(singleTorrent({{"piece length", benInt(METAINFO_MAX_PIECE_LENGTH)}}), &info), 0);
    EXPECT_EQ(info.pieceLength, METAINFO_MAX_PIECE_LENGTH);
    // 32769 = 2 * 16384 + 1, so the third piece holds a single byte. One byte less with the same
    // three hashes is refused in the failure table.
    EXPECT_EQ(load(singleTorrent({{"length", benInt(32769)}, {"pieces", pieces(3)}}), &info), 0);
    EXPECT_EQ(info.pieceCount, 3);
    EXPECT_EQ(info.totalBytes, 32769u);
}

TEST_F(Metainfo, TrackerTiers)
{
    tr_info_s info;
    // One usable URL and one of another scheme, then an empty tier: one tier of one tracker, and the
    // (broken) "announce" is not consulted.
    const std::string list =
        benList({benList({benStr("udp://t:1/announce"), benStr("http://good:6969/a"), benInt(3)}),
                 benList({}), benStr("not a tier")});
    // The integer inside the tier, the empty tier and the string in place of a tier are skipped
    // without failing the load. "bogus" would fail it if it were read, so success shows that one
    // usable tracker in the list is enough.
    ASSERT_EQ(load(singleTorrent({}, {{"announce", benStr("bogus")}, {"announce-list", list}}), &info), 0);
    ASSERT_EQ(info.trackerTiers, 1);
    ASSERT_EQ(info.trackerList[0].count, 1);
    EXPECT_EQ(info.trackerList[0].trackers[0].host, "good");

    // Only unusable URLs: a level-2 message and the fallback to "announce".
    ScopedLogLevel verbose(std::string("1"));
    std::string log;
    // An https URL is not usable here either, so the whole list yields nothing. The port 6969
    // checked below can come from the default "announce" alone.
    const std::string unusable = benList({benList({benStr("https://t/announce")})});
    ASSERT_EQ(load(singleTorrent({}, {{"announce-list", unusable}}), &info, &log), 0);
    EXPECT_NE(log.find("No valid entries in \"announce-list\""), std::string::npos) << log;
    ASSERT_EQ(info.trackerTiers, 1);
    EXPECT_EQ(info.trackerList[0].trackers[0].port, 6969);
}

TEST_F(Metainfo, TrackersOfATierTakeEveryOrder)
{
    // Hosts of one letter, so that joining them spells the order, such as "bca".
    const std::string list = benList({benList(
        {benStr("http://a:1/announce"), benStr("http://b:1/announce"), benStr("http://c:1/announce")})});
    const std::string torrent = singleTorrent({}, {{"announce-list", list}});
    writeFile(dir / "t.torrent", torrent);
    std::set<std::string> orders;
    // Three trackers have 3! = 6 orders, and the loop stops once all have been seen. With an even
    // shuffle the chance of still missing one after 300 loads is about 6 * (5/6)^300, or 1 in
    // 10^23, so a failure points at the shuffle and not at bad luck.
    for (int i = 0; i < 300 && orders.size() < 6; ++i) {
        tr_info_s info;
        ASSERT_EQ(metainfoLoad(&info, nullptr, (dir / "t.torrent").c_str(), 0), 0);
        std::string order;
        for (const tr_tracker_info_s &tracker : info.trackerList[0].trackers) {
            order += tracker.host;
        }
        orders.insert(order);
    }
    EXPECT_EQ(orders.size(), 6u);
}

TEST_F(Metainfo, PrivateCopyInTheTorrentsFolder)
{
    // HOME is moved into the test's folder so that the copies do not land in the real home. The
    // remembered folders have to be dropped after this change, or a path worked out earlier could
    // still be used.
    ScopedEnv home("HOME", dir / "home");
    platformForgetFolders();
    const std::string torrent = singleTorrent();
    writeFile(dir / "t.torrent", torrent);

    tr_info_s info;
    // The last argument of 1 asks for the private copy, and the tag is added to its name after the
    // info hash.
    ASSERT_EQ(metainfoLoad(&info, "macosx", (dir / "t.torrent").c_str(), 1), 0);
    const std::string tagged =
        dir / ("home/.rivoagent/torrents/" + std::string(info.infoHashHex) + "-macosx");
    // The result names the stored copy, not the file that was passed in.
    EXPECT_STREQ(info.torrentPath, tagged.c_str());
    EXPECT_EQ(readFile(tagged), torrent);

    // Without a tag the name is the bare hash, so this makes a second copy beside the tagged one.
    // The count of 2 below shows that neither replaced the other.
    ASSERT_EQ(metainfoLoad(&info, nullptr, (dir / "t.torrent").c_str(), 1), 0);
    EXPECT_EQ(std::string(info.torrentPath),
              dir / ("home/.rivoagent/torrents/" + std::string(info.infoHashHex)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "home/.rivoagent/torrents"),
                            std::filesystem::directory_iterator()),
              2);

    // A torrents folder that cannot be written fails the load.
    std::filesystem::remove_all(dir / "home/.rivoagent/torrents");
    // A regular file where the folder should be makes opening a path beneath it fail for every
    // user, while removed permissions would not stop root.
    writeFile(dir / "home/.rivoagent/torrents", "in the way");
    std::string log;
    StderrCapture capture;
    EXPECT_EQ(metainfoLoad(&info, "macosx", (dir / "t.torrent").c_str(), 1), 1);
    log = capture.text();
    EXPECT_NE(log.find("Could not open file (" + tagged + ")"), std::string::npos) << log;
    // The struct still held the files of the previous successful load, so this shows that a failed
    // load clears old contents as well.
    EXPECT_TRUE(info.files.empty());
    // Drops the folders under this test's HOME, so that later tests do not get paths inside it.
    platformForgetFolders();
}

TEST(MetainfoScrape, Table)
{
    struct Case {
        const char *announce;
        std::optional<std::string> scrape;
    };
    // The text after the last "/" must start with "announce". That word is replaced by "scrape"
    // and the rest is kept, so "announce.php?key=1" becomes "scrape.php?key=1". In the passkey row
    // that text is just "b", so there is no scrape path.
    const Case cases[] = {
        {"/announce", "/scrape"},
        {"/x/announce.php?key=1", "/x/scrape.php?key=1"},
        {"/announce?passkey=a/b", std::nullopt}, // the last "/" is inside the query
        {"/tracker", std::nullopt},
        {"/announc", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.announce);
        EXPECT_EQ(scrapePathFor(c.announce), c.scrape);
    }
}

TEST(MetainfoAppendUtf8, Table)
{
    struct Case {
        const char *start;
        std::size_t capacity;
        const char *source;
        bool dropSlash;
        const char *result;
    };
    // Capacity is the size of the whole buffer with its NUL, so 4 leaves room for "abc". A byte
    // that is not part of valid UTF-8 is read as Latin-1 and becomes two bytes, so \xE9 turns into
    // \xC3\xA9. After "a" that needs 1 + 2 + 1 = 4 bytes, and with a capacity of 3 it is left out
    // whole. The broken sequence \xE2\x82 is converted byte by byte.
    const Case cases[] = {
        {"", 16, "a/b", true, "ab"},
        {"x", 16, "/y", false, "x/y"},
        {"", 16, "\xE9t\xE9", false, "\xC3\xA9t\xC3\xA9"},
        {"", 16, "\xF0\x9F\x8E\xB5!", false, "\xF0\x9F\x8E\xB5!"},
        {"", 16, "\x80", false, "\xC2\x80"},             // stray continuation byte
        {"", 16, "\xE2\x82", false, "\xC3\xA2\xC2\x82"}, // lead byte without all its continuations
        {"", 16, "\xFF", false, "\xC3\xBF"},
        {"", 4, "abcdef", false, "abc"},
        {"", 4, "ab\xE2\x82\xAC", false, "ab"}, // a unit that does not fit is not split
        {"", 3, "a\xE9", false, "a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        // Larger than the biggest capacity in the table, so the limit under test is the argument
        // and not the array.
        char buffer[32] = {};
        std::strcpy(buffer, c.start);
        appendUtf8(buffer, c.capacity, c.source, c.dropSlash);
        EXPECT_STREQ(buffer, c.result);
    }
}

} // namespace
