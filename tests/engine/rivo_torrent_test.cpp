// rivo-torrent end to end: the real binary on torrents made by mktorrent.
#include "engine/base/utils.h"

#include "engine_test_support.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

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
                                 "size: 50006 (48.8 KiB)\n"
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
    EXPECT_NE(result.out.find("\npieces: 1 x 262144\nsize: 10 (10 B)\nprivate: no\n"
                              "tracker: 1 http://127.0.0.1:6969/announce\nfile: 10 clip.webm\n"),
              std::string::npos)
        << result.out;
}

// Trackers the engine cannot use are shown as such rather than left out; the creation date is a date.
TEST(RivoTorrentInfo, UnusableTrackersAndTheCreationDate)
{
    TempDir dir;
    writeFile(dir / "mixed.torrent",
              benDict({{"announce", benStr("udp://tracker.example:80/announce")},
                       {"announce-list", benList({benList({benStr("udp://tracker.example:80/announce")}),
                                                  benList({benStr("http://127.0.0.1:6969/announce")})})},
                       {"creation date", benInt(1700000000)},
                       {"info", benDict({{"length", benInt(1)},
                                         {"name", benStr("one")},
                                         {"piece length", benInt(16384)},
                                         {"pieces", benStr(std::string(20, 'p'))}})}}));
    const ProgramResult result = runProgram({tool, "info", dir / "mixed.torrent"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("tracker: 1 http://127.0.0.1:6969/announce\n"
                              "tracker: unusable udp://tracker.example:80/announce (only http:// trackers are "
                              "supported)\nfile: 1 one\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("creation date: 2023-11-14 22:13:20 UTC\n"), std::string::npos) << result.out;
}

TEST(RivoTorrentInfo, FailuresAndHelp)
{
    TempDir dir;
    writeFile(dir / "broken.torrent", benDict({{"announce", benStr("http://t/announce")}}));
    ProgramResult result = runProgram({tool, "info", dir / "broken.torrent"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Every message names the program and the file.
    EXPECT_EQ(result.err, "rivo-torrent: " + (dir / "broken.torrent") + ": Missing \"info\" dictionary\n");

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
    EXPECT_EQ(result.err, "rivo-torrent: " + (dir / "missing.torrent") + ": Could not stat file (" +
                              (dir / "missing.torrent") + ") (No such file or directory)\n");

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

// A download of three files made by mktorrent in 32 KiB pieces, checked with its own home folder.
class RivoTorrentCheck : public testing::Test {
protected:
    RivoTorrentCheck() : home_("HOME", dir / "home")
    {
        std::filesystem::create_directories(dir / "data/show");
        std::filesystem::create_directories(dir / "home");
        std::string bytes;
        for (int i = 0; i < 180000; ++i) {
            bytes.push_back(static_cast<char>((i * 7919) >> 5));
        }
        writeFile(dir / "data/show/a.bin", bytes.substr(0, 100000));
        writeFile(dir / "data/show/b.bin", bytes.substr(100000, 50000));
        writeFile(dir / "data/show/c.bin", bytes.substr(150000));
        EXPECT_EQ(runProgram({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:6969/announce", "-o", torrent,
                              dir / "data/show"},
                             dir.path())
                      .status,
                  0);
        resume = dir / ("home/.rivoagent/cache/resume." + infoHashOfLastKey(torrent) + "-macosx");
        // Downloaded an hour ago: a resume file written now is younger than every data file.
        for (const char *name : {"a.bin", "b.bin", "c.bin"}) {
            std::filesystem::last_write_time(file(name), std::filesystem::file_time_type::clock::now() -
                                                             std::chrono::hours(1));
        }
    }

    ProgramResult check() { return runProgram({tool, "check", torrent, dir / "data"}, dir.path()); }
    std::string file(const std::string &name) const { return dir / ("data/show/" + name); }

    TempDir dir;
    const std::string torrent = dir / "show.torrent";
    std::string resume;

private:
    ScopedEnv home_;
};

TEST_F(RivoTorrentCheck, CompleteDownloadAndItsResumeFile)
{
    const auto before = std::filesystem::last_write_time(file("a.bin"));
    ProgramResult result = check();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "have: 6/6 pieces\n"); // no progress line when not on a terminal
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::exists(resume));
    EXPECT_EQ(std::filesystem::last_write_time(file("a.bin")), before);

    // The second check comes from the resume file; touching a file sends it back to hashing.
    {
        ScopedEnv debug("TR_DEBUG", "2");
        result = check();
    }
    EXPECT_EQ(result.out, "have: 6/6 pieces\n");
    EXPECT_NE(result.err.find("Fast resuming successful"), std::string::npos) << result.err;
    std::filesystem::last_write_time(file("b.bin"), before - std::chrono::hours(1));
    {
        ScopedEnv debug("TR_DEBUG", "2");
        result = check();
    }
    EXPECT_EQ(result.out, "have: 6/6 pieces\n");
    EXPECT_NE(result.err.find("File mtimes don't match"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Checking pieces..."), std::string::npos) << result.err;
}

TEST_F(RivoTorrentCheck, CorruptPieceCountsOneLess)
{
    std::string bytes = readFile(file("b.bin"));
    bytes[20000] = static_cast<char>(bytes[20000] ^ 0x55);
    writeFile(file("b.bin"), bytes);
    const ProgramResult result = check();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "have: 5/6 pieces\n");
    EXPECT_EQ(readFile(file("b.bin")), bytes);
}

TEST_F(RivoTorrentCheck, OnlyReadsAnIncompleteDownload)
{
    // A missing file, a short file and a long one: only the long one changes (cut to its length).
    std::filesystem::remove(file("b.bin"));
    std::filesystem::resize_file(file("a.bin"), 40000);
    const std::string c = readFile(file("c.bin"));
    writeFile(file("c.bin"), c + "trailing bytes");
    const ProgramResult result = check();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.substr(0, 6), "have: ");
    EXPECT_NE(result.out, "have: 6/6 pieces\n");
    EXPECT_FALSE(std::filesystem::exists(file("b.bin")));
    EXPECT_EQ(std::filesystem::file_size(file("a.bin")), 40000u);
    EXPECT_EQ(readFile(file("c.bin")), c);

}

// A folder that does not exist, or a regular file in its place, is not an empty download: the check
// says so, fails, and writes no resume file (which would record "nothing here" for the next start).
TEST_F(RivoTorrentCheck, AMissingFolderIsRefused)
{
    std::filesystem::remove_all(dir / "data");
    ProgramResult result = check();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "rivo-torrent: " + (dir / "data") + ": Download folder does not exist\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    EXPECT_FALSE(std::filesystem::exists(resume));

    writeFile(dir / "data", "a file, not a folder");
    result = check();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "rivo-torrent: " + (dir / "data") + ": Download folder does not exist\n");
    EXPECT_EQ(readFile(dir / "data"), "a file, not a folder");
    EXPECT_FALSE(std::filesystem::exists(resume));
}

// The resume file was written for this folder in the same second as its data files; another folder
// whose files have that same second and size, but other bytes, must be hashed, not trusted.
TEST_F(RivoTorrentCheck, AResumeFileOfTheDataFilesOwnSecondIsNotTrusted)
{
    const auto second = std::filesystem::file_time_type::clock::now();
    for (const char *name : {"a.bin", "b.bin", "c.bin"}) {
        std::filesystem::last_write_time(file(name), second);
    }
    ASSERT_EQ(check().out, "have: 6/6 pieces\n");
    std::filesystem::last_write_time(resume, second);

    std::string bytes = readFile(file("b.bin"));
    bytes[20000] = static_cast<char>(bytes[20000] ^ 0x55);
    writeFile(file("b.bin"), bytes);
    std::filesystem::last_write_time(file("b.bin"), second);
    const ProgramResult result = check();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "have: 5/6 pieces\n");
}

TEST_F(RivoTorrentCheck, ShowsProgressOnATerminal)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(tool.c_str(), tool.c_str(), "check", torrent.c_str(), (dir / "data").c_str(), nullptr);
        _exit(127);
    }
    std::string out;
    char chunk[256];
    for (int reads = 0; reads < 10000; ++reads) {
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0) {
            break; // EIO once the program has ended
        }
        out.append(chunk, static_cast<std::size_t>(got));
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The terminal turns "\n" into "\r\n".
    EXPECT_NE(out.find("\rchecking: 6/6 pieces"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\033[Khave: 6/6 pieces\r\n"), std::string::npos) << out;
}

TEST_F(RivoTorrentCheck, TorrentThatDoesNotLoad)
{
    writeFile(dir / "bad.torrent", "not bencode");
    const ProgramResult result = runProgram({tool, "check", dir / "bad.torrent", dir / "data"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Error while parsing bencoded data"), std::string::npos) << result.err;
    EXPECT_EQ(runProgram({tool, "check", torrent}, dir.path()).status, 2);
}

} // namespace
