#include "engine/base/fdlimit.h"

#include "engine_test_support.h"

#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace enginetest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test gets its own budget and data folder; debug messages are captured where a test reads them.
class FdBudgetTest : public ::testing::Test {
protected:
    FdBudgetTest() { tr_fdInit(); }
    ~FdBudgetTest() override { fdClose(); }

    static std::string fileName(int i) { return "f" + std::to_string(i); }

    // Opens files f0 .. f(count-1) for writing, each one millisecond later than the one before.
    std::vector<int> openFiles(int count)
    {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            clock.advance(1);
            const int fd = fdFileOpen(data.path(), fileName(i), true);
            EXPECT_GE(fd, 0) << fileName(i);
            fds.push_back(fd);
        }
        return fds;
    }

    // Waits (boundedly) until count threads wait inside the budget: proof that a request is blocked,
    // rather than merely not run yet.
    static bool waitersReach(int count)
    {
        for (int i = 0; i < 10000 && fdFileWaiters() < count; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        return fdFileWaiters() == count;
    }

    FakeClock clock{5000};
    TempDir data;
};

TEST_F(FdBudgetTest, InitCountsTheUsableDescriptors)
{
    fdClose();
    ScopedLogLevel level(std::string("2"));
    StderrCapture capture;
    tr_fdInit();
    const int ordinaryMax = fdSocketCounts().ordinaryMax;
    EXPECT_EQ(capture.text(),
              std::to_string(ordinaryMax + FD_KEPT_FROM_ORDINARY) + " usable file descriptors\n");
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_LE(ordinaryMax + FD_KEPT_FROM_ORDINARY, std::min<rlim_t>(limit.rlim_cur, 4096));
    EXPECT_GT(ordinaryMax, 0);
}

TEST_F(FdBudgetTest, ASecondInitLeavesTheFirstBudgetAlone)
{
    const int reserved = fdSocketOpen(SOCK_DGRAM, true);
    ASSERT_GE(reserved, 0);
    const FdSocketCounts before = fdSocketCounts();
    EXPECT_GT(before.ordinaryMax, 0);
    StderrCapture capture;
    tr_fdInit();
    EXPECT_EQ(capture.text(), "tr_fdInit was called before!\n");
    const FdSocketCounts after = fdSocketCounts();
    EXPECT_EQ(after.reserved, 1);
    EXPECT_EQ(after.ordinaryMax, before.ordinaryMax);
    fdSocketClose(reserved);
    EXPECT_EQ(fdSocketCounts().reserved, 0);
}

TEST_F(FdBudgetTest, TheSeventeenthFileWaitsForARelease)
{
    ScopedLogLevel level(std::string("2"));
    StderrCapture capture;
    std::vector<int> fds = openFiles(16);

    auto seventeenth = std::async(std::launch::async, [&] { return fdFileOpen(data.path(), "f16", true); });
    // Every slot is in use: the request waits inside the budget.
    EXPECT_TRUE(waitersReach(1));
    EXPECT_EQ(seventeenth.wait_for(0ms), std::future_status::timeout);

    fdFileRelease(fds[5]);
    const bool finished = seventeenth.wait_for(10s) == std::future_status::ready;
    if (!finished) {
        for (int fd : fds) {
            fdFileRelease(fd); // let the waiter go so that the test can end
        }
    }
    ASSERT_TRUE(finished);
    const int fd = seventeenth.get();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "new", 3, 0), 3);
    EXPECT_EQ(readFile(data / "f16"), "new");
    // The files still in use kept their descriptors.
    ASSERT_EQ(pwrite(fds[0], "zero", 4, 0), 4);
    EXPECT_EQ(readFile(data / "f0"), "zero");

    const std::string log = capture.text();
    const std::size_t closing = log.find("Closing f5 in " + data.path() + " (1)\n");
    const std::size_t opening = log.find("Opening f16 in " + data.path() + " (1)\n");
    ASSERT_NE(closing, std::string::npos) << log;
    ASSERT_NE(opening, std::string::npos) << log;
    EXPECT_LT(closing, opening);
    EXPECT_EQ(log.find("CloseFile: closing a file that's being used!"), std::string::npos);
}

TEST_F(FdBudgetTest, EvictsTheLeastRecentlyUsedIdleFile)
{
    ScopedLogLevel level(std::string("2"));
    std::vector<int> fds = openFiles(16);
    fdFileRelease(fds[9]);
    fdFileRelease(fds[4]); // released later, but opened (used) earlier
    StderrCapture capture;
    const int fd = fdFileOpen(data.path(), "f16", true);
    ASSERT_GE(fd, 0);
    const std::string log = capture.text();
    EXPECT_NE(log.find("Closing f4 in "), std::string::npos) << log;
    EXPECT_EQ(log.find("Closing f9 in "), std::string::npos) << log;

    // f9 is still cached: asking again hands out the same descriptor without opening anything.
    StderrCapture again;
    EXPECT_EQ(fdFileOpen(data.path(), "f9", true), fds[9]);
    EXPECT_EQ(again.text(), "");
}

TEST_F(FdBudgetTest, ReadingReusesAWritableDescriptorWritingReopensAReadOnlyOne)
{
    ScopedLogLevel level(std::string("2"));
    const int writable = fdFileOpen(data.path(), "a", true);
    ASSERT_GE(writable, 0);
    fdFileRelease(writable);
    {
        StderrCapture capture;
        EXPECT_EQ(fdFileOpen(data.path(), "a", false), writable);
        EXPECT_EQ(capture.text(), "");
    }
    fdFileRelease(writable);

    writeFile(data / "b", "bytes");
    const int readOnly = fdFileOpen(data.path(), "b", false);
    ASSERT_GE(readOnly, 0);
    EXPECT_LT(pwrite(readOnly, "x", 1, 0), 0);
    fdFileRelease(readOnly);
    StderrCapture capture;
    const int reopened = fdFileOpen(data.path(), "b", true);
    ASSERT_GE(reopened, 0);
    EXPECT_EQ(pwrite(reopened, "B", 1, 0), 1);
    EXPECT_EQ(readFile(data / "b"), "Bytes");
    EXPECT_EQ(capture.text(), "Closing b in " + data.path() + " (0)\nOpening b in " + data.path() + " (1)\n");
}

TEST_F(FdBudgetTest, AFileInUseTwiceStaysInUseUntilBothRelease)
{
    std::vector<int> fds = openFiles(16);
    EXPECT_EQ(fdFileOpen(data.path(), "f3", true), fds[3]); // second user of f3
    fdFileRelease(fds[3]);
    // f3 still has a user, so the seventeenth file must not take its slot.
    auto seventeenth = std::async(std::launch::async, [&] { return fdFileOpen(data.path(), "f16", true); });
    EXPECT_TRUE(waitersReach(1));
    EXPECT_EQ(seventeenth.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(pwrite(fds[3], "3", 1, 0), 1);
    fdFileRelease(fds[3]);
    ASSERT_EQ(seventeenth.wait_for(10s), std::future_status::ready);
    EXPECT_GE(seventeenth.get(), 0);
    EXPECT_EQ(readFile(data / "f3"), "3");
}

// A reader holds b read-only when a writer asks for b: the writer waits until the reader has released
// it, and meanwhile the reader's descriptor stays open on b. The same for an explicit close.
TEST_F(FdBudgetTest, ReopeningOrClosingWaitsForTheUsersOfTheFile)
{
    writeFile(data / "b", "bytes");
    const int reader = fdFileOpen(data.path(), "b", false);
    ASSERT_GE(reader, 0);
    auto writer = std::async(std::launch::async, [&] { return fdFileOpen(data.path(), "b", true); });
    const bool waited = waitersReach(1);
    char bytes[5] = {};
    EXPECT_EQ(pread(reader, bytes, 5, 0), 5);
    EXPECT_EQ(std::string(bytes, 5), "bytes");
    fdFileRelease(reader);
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waited);
    const int writable = writer.get();
    ASSERT_GE(writable, 0);
    EXPECT_EQ(pwrite(writable, "B", 1, 0), 1);

    auto closing = std::async(std::launch::async, [&] { fdFileClose(data.path(), "b"); });
    EXPECT_TRUE(waitersReach(1));
    EXPECT_EQ(pwrite(writable, "Y", 1, 1), 1);
    fdFileRelease(writable);
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(readFile(data / "b"), "BYtes");
}

TEST_F(FdBudgetTest, CloseDropsTheCachedDescriptor)
{
    ScopedLogLevel level(std::string("2"));
    const int fd = fdFileOpen(data.path(), "c", true);
    ASSERT_GE(fd, 0);
    fdFileRelease(fd);
    StderrCapture capture;
    fdFileClose(data.path(), "c");
    fdFileClose(data.path(), "never-opened");
    EXPECT_EQ(capture.text(), "Closing c in " + data.path() + " (1)\n");
    StderrCapture reopen;
    EXPECT_GE(fdFileOpen(data.path(), "c", false), 0);
    EXPECT_EQ(reopen.text(), "Opening c in " + data.path() + " (0)\n");
}

TEST_F(FdBudgetTest, FolderAndNameFailures)
{
    ScopedLogLevel level(std::nullopt);
    writeFile(data / "plain", "x");
    struct Case {
        std::string folder;
        std::string name;
        bool write;
        int code;
        std::string log;
    };
    const Case cases[] = {
        {data / "missing", "x", true, TR_ERR_FOLDER_MISSING, ""},
        {data / "plain", "x", false, TR_ERR_FOLDER_MISSING, ""},
        {data.path(), "plain/inner", true, TR_ERR_IO, "Is not a folder: '" + (data / "plain") + "'\n"},
        {data.path(), "absent", false, TR_ERR_IO,
         "Could not open absent in " + data.path() + " (0, " + std::to_string(TR_ERR_IO) + ")\n"},
        {data.path(), std::string(300, 'n') + "/x", true, TR_ERR_IO,
         "Could not create folder '" + (data / std::string(300, 'n')) + "'\n"},
        {data.path(), "../escape", true, TR_ERR_IO,
         "Refusing to open ../escape in " + data.path() + ": the name leaves the folder\n"},
        {data.path(), "a/../../escape", true, TR_ERR_IO,
         "Refusing to open a/../../escape in " + data.path() + ": the name leaves the folder\n"},
        {data.path(), "/tmp/escape", true, TR_ERR_IO,
         "Refusing to open /tmp/escape in " + data.path() + ": the name leaves the folder\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder + " | " + c.name);
        StderrCapture capture;
        EXPECT_EQ(fdFileOpen(c.folder, c.name, c.write), c.code);
        EXPECT_EQ(capture.text(), c.log);
    }
    // Nothing was created by any of them: not the missing folder, nothing beside the data folder.
    EXPECT_FALSE(fs::exists(data / "missing"));
    EXPECT_FALSE(fs::exists(data / "a"));
    EXPECT_FALSE(fs::exists(fs::path(data.path()).parent_path() / "escape"));
}

TEST_F(FdBudgetTest, WritingANestedNameCreatesItsFolders)
{
    const int fd = fdFileOpen(data.path(), "dir/sub/file", true);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fs::is_directory(data / "dir/sub"));
    EXPECT_TRUE(fs::is_regular_file(data / "dir/sub/file"));
    fdFileRelease(fd);
    const int dotted = fdFileOpen(data.path(), "a..b/..c", true); // dots inside names are fine
    EXPECT_GE(dotted, 0);
}

TEST_F(FdBudgetTest, ReservedSocketsStopAtSixteenOrdinaryOnesGoOn)
{
    std::vector<int> reserved;
    for (int i = 0; i < FD_RESERVED_MAX; ++i) {
        reserved.push_back(fdSocketOpen(i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM, true));
        ASSERT_GE(reserved.back(), 0);
    }
    StderrCapture capture;
    EXPECT_EQ(fdSocketOpen(SOCK_STREAM, true), -1);
    EXPECT_EQ(capture.text(), ""); // a full class refuses silently
    const int ordinary = fdSocketOpen(SOCK_STREAM, false);
    EXPECT_GE(ordinary, 0);
    EXPECT_EQ(fdSocketCounts().reserved, 16);
    EXPECT_EQ(fdSocketCounts().ordinary, 1);

    fdSocketClose(reserved.back());
    reserved.pop_back();
    const int again = fdSocketOpen(SOCK_DGRAM, true);
    EXPECT_GE(again, 0);
    reserved.push_back(again);
    for (int fd : reserved) {
        fdSocketClose(fd);
    }
    fdSocketClose(ordinary);
    EXPECT_EQ(fdSocketCounts().reserved, 0);
    EXPECT_EQ(fdSocketCounts().ordinary, 0);
}

TEST_F(FdBudgetTest, ClosingAnUnknownSocketChangesNoCount)
{
    const int counted = fdSocketOpen(SOCK_STREAM, false);
    ASSERT_GE(counted, 0);
    const int stranger = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stranger, 0);
    StderrCapture capture;
    fdSocketClose(stranger);
    EXPECT_EQ(capture.text(), "could not find that socket (" + std::to_string(stranger) + ")!\n");
    EXPECT_EQ(fdSocketCounts().ordinary, 1);
    EXPECT_EQ(fdSocketCounts().reserved, 0);
    fdSocketClose(counted);
}

int openDescriptorCount()
{
    int count = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// With a small descriptor limit the ordinary class fills up for real, while reserved sockets remain.
TEST_F(FdBudgetTest, AFullOrdinaryClassRefusesOpensAndAccepts)
{
    fdClose();
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit small = original;
    small.rlim_cur = static_cast<rlim_t>(openDescriptorCount() + 40);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    tr_fdInit();
    setrlimit(RLIMIT_NOFILE, &original);

    const FdSocketCounts counts = fdSocketCounts();
    ASSERT_GT(counts.ordinaryMax, 2);
    ASSERT_LT(counts.ordinaryMax, 40);

    const int listening = fdSocketOpen(SOCK_STREAM, true);
    ASSERT_GE(listening, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length), 0);

    std::vector<int> ordinary;
    for (int i = 0; i < counts.ordinaryMax; ++i) {
        ordinary.push_back(fdSocketOpen(SOCK_STREAM, false));
        ASSERT_GE(ordinary.back(), 0) << i;
    }
    EXPECT_EQ(fdSocketOpen(SOCK_STREAM, false), -1);
    const int reserved = fdSocketOpen(SOCK_DGRAM, true);
    EXPECT_GE(reserved, 0);

    // A connection waits in the backlog; the full class refuses to accept it.
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    sockaddr_in clientAddress{};
    length = sizeof clientAddress;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr *>(&clientAddress), &length), 0);
    EXPECT_EQ(fdSocketAccept(listening, nullptr, nullptr), -1);

    fdSocketClose(ordinary.back());
    ordinary.pop_back();
    in_addr peer{};
    std::uint16_t port = 0;
    const int accepted = fdSocketAccept(listening, &peer, &port);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port, clientAddress.sin_port); // network order, as it came
    EXPECT_EQ(fdSocketCounts().ordinary, counts.ordinaryMax);

    close(client);
    fdSocketClose(accepted);
    for (int fd : ordinary) {
        fdSocketClose(fd);
    }
    fdSocketClose(reserved);
    fdSocketClose(listening);
    EXPECT_EQ(fdSocketCounts().ordinary, 0);
    EXPECT_EQ(fdSocketCounts().reserved, 0);
}

// Threads share 16 slots among 40 files; each writes its own byte into every file it gets. A descriptor
// closed under a user, or one that now names another file, would put a byte in the wrong place.
TEST_F(FdBudgetTest, ManyThreadsShareTheSlotsWithoutMixingFiles)
{
    constexpr int threads = 6;
    constexpr int files = 40;
    constexpr int rounds = 3;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const char mark = static_cast<char>('A' + t);
            for (int round = 0; round < rounds; ++round) {
                for (int i = 0; i < files; ++i) {
                    const int file = (i * 7 + t * 5) % files;
                    const int fd = fdFileOpen(data.path(), fileName(file), true);
                    if (fd < 0 || pwrite(fd, &mark, 1, t) != 1) {
                        ++failures;
                    }
                    if (fd >= 0) {
                        fdFileRelease(fd);
                    }
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
    fdClose(); // closes the cached files, so their contents are final
    tr_fdInit();
    for (int file = 0; file < files; ++file) {
        SCOPED_TRACE(file);
        EXPECT_EQ(readFile(data / fileName(file)), "ABCDEF");
    }
}

} // namespace
