// rivo-torrent end to end: the real binary on torrents made by mktorrent.
#include "engine/utils.h"

#include "engine_test_support.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace enginetest;

const std::string tool = RIVO_TORRENT_BINARY;

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string infoHashOfLastKey(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string torrent{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t at = torrent.rfind("4:infod");
    std::uint8_t digest[20];
    sha1Of(torrent.data() + at + 6, torrent.size() - at - 7, digest);
    char hex[41];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return hex;
}

TEST(RivoTorrentInfo, PrintsTheTorrentsItems)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "show/extras");
    writeFile(dir / "show/episode.ogg", std::string(50000, 'e'));
    writeFile(dir / "show/extras/notes.txt", "notes\n");
    const std::string torrent = dir / "show.torrent";
    ASSERT_EQ(runProgram({"mktorrent", "-l", "15", "-p", "-a", "http://127.0.0.1:6969/announce", "-a",
                          "http://localhost:7070/tr/announce.php", "-o", torrent, dir / "show"},
                         dir.path())
                  .status,
              0);
    const ProgramResult result = runProgram({tool, "info", torrent}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string expected = "name: show\n"
                                 "hash: " +
                                 infoHashOfLastKey(torrent) +
                                 "\n"
                                 "pieces: 2 x 32768\n"
                                 "size: 50006\n"
                                 "private: yes\n"
                                 "tracker: 1 http://127.0.0.1:6969/announce\n"
                                 "tracker: 2 http://localhost:7070/tr/announce.php\n";
    ASSERT_EQ(result.out.substr(0, expected.size()), expected);
    // mktorrent lists files in its own order; both must be there, each once, right after the trackers.
    const std::string rest = result.out.substr(expected.size());
    const std::string a = "file: 50000 show/episode.ogg\n";
    const std::string b = "file: 6 show/extras/notes.txt\n";
    EXPECT_TRUE(rest.rfind(a + b, 0) == 0 || rest.rfind(b + a, 0) == 0) << rest;
}

TEST(RivoTorrentInfo, SingleFileTorrent)
{
    TempDir dir;
    writeFile(dir / "clip.webm", std::string(10, 'c'));
    const std::string torrent = dir / "clip.torrent";
    ASSERT_EQ(
        runProgram({"mktorrent", "-a", "http://127.0.0.1:6969/announce", "-o", torrent, dir / "clip.webm"},
                   dir.path())
            .status,
        0);
    const ProgramResult result = runProgram({tool, "info", torrent}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\npieces: 1 x 262144\nsize: 10\nprivate: no\n"
                              "tracker: 1 http://127.0.0.1:6969/announce\nfile: 10 clip.webm\n"),
              std::string::npos)
        << result.out;
}

TEST(RivoTorrentInfo, FailuresAndHelp)
{
    TempDir dir;
    writeFile(dir / "broken.torrent", benDict({{"announce", benStr("http://t/announce")}}));
    ProgramResult result = runProgram({tool, "info", dir / "broken.torrent"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Missing \"info\" dictionary\n");

    // A name that would climb out of the download folder is refused, not printed.
    writeFile(dir / "escape.torrent",
              benDict({{"announce", benStr("http://t/announce")},
                       {"info", benDict({{"length", benInt(1)},
                                         {"name", benStr("..")},
                                         {"piece length", benInt(16384)},
                                         {"pieces", benStr(std::string(20, 'p'))}})}}));
    result = runProgram({tool, "info", dir / "escape.torrent"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("would leave the download folder"), std::string::npos) << result.err;

    result = runProgram({tool, "info", dir / "missing.torrent"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Could not stat file"), std::string::npos);

    result = runProgram({tool, "--help"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("info FILE.torrent"), std::string::npos) << result.out;

    result = runProgram({tool, "info", "--help"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("usage: rivo-torrent info FILE.torrent"), std::string::npos);

    EXPECT_EQ(runProgram({tool, "frobnicate"}, dir.path()).status, 2);
    EXPECT_EQ(runProgram({tool}, dir.path()).status, 2);
    EXPECT_EQ(runProgram({tool, "info"}, dir.path()).status, 2);
}

} // namespace
