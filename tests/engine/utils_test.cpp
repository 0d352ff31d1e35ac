/*
 * Checks the engine's base helpers one by one: logging, error codes, random numbers, clocks,
 * buffers, string search and comparison, bitfields and assertions. Most tests run a table of cases
 * under SCOPED_TRACE, so a failure names its row. The log level, stderr and the clocks are shared
 * by the whole process, so tests change them through scoped helpers or put them back themselves.
 * Where a check has to end the process, it runs in a death test or a forked child.
 */
#include "engine/base/utils.h"
#include "engine/net/net.h"

#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace enginetest;

namespace {

// Sends one message at each level, so the returned text shows exactly which levels passed the
// threshold in force.
std::string logAllLevels()
{
    StderrCapture capture;
    logMessage(TR_LOG_ERROR, "error %d", 1);
    logMessage(TR_LOG_INFO, "info %s", "two");
    logMessage(TR_LOG_DEBUG, "debug %c", '3');
    return capture.text();
}

TEST(EngineLog, ThresholdFollowsTrDebug)
{
    struct Case {
        // An empty optional means that the variable is not set at all, which must act like "0".
        // Negative and non-numeric values fall back to errors only as well.
        std::optional<std::string> trDebug;
        const char *expected;
    };
    const Case cases[] = {
        {std::nullopt, "error 1\n"},           {"0", "error 1\n"},  {"1", "error 1\ninfo two\n"},
        {"2", "error 1\ninfo two\ndebug 3\n"}, {"-5", "error 1\n"}, {"not a number", "error 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trDebug.value_or("(unset)"));
        ScopedLogLevel level(c.trDebug);
        EXPECT_EQ(logAllLevels(), c.expected);
    }
}

TEST(EngineLog, ThresholdIsReadOnceAtTheFirstMessage)
{
    ScopedLogLevel level(std::string("2"));
    StderrCapture capture;
    logMessage(TR_LOG_DEBUG, "first");
    // The second debug message still appears although the variable is gone, so the environment is
    // not consulted again.
    unsetenv("TR_DEBUG");
    logMessage(TR_LOG_DEBUG, "second");
    EXPECT_EQ(capture.text(), "first\nsecond\n");
}

TEST(EngineLog, LinesFromManyThreadsNeverMix)
{
    ScopedLogLevel level(std::nullopt);
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Each thread writes lines of a single letter, so one foreign character is enough to
            // reveal two messages mixed within a line.
            const std::string text(200, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) {
                logMessage(TR_LOG_ERROR, "%s", text.c_str());
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const std::string text = capture.text();
    std::size_t lines = 0;
    // The loop's own step counts the line, while the body moves start behind the newline. Text
    // without a final newline fails at the ASSERT instead of looping.
    for (std::size_t start = 0; start < text.size(); ++lines) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        // Checked before line[0] is used below, which needs a line that is not empty.
        ASSERT_EQ(line.size(), 200u);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line: " << line;
        start = end + 1;
    }
    // Four threads with 200 messages each: none may be lost.
    EXPECT_EQ(lines, 800u);
}

TEST(EngineErrors, TextsOfEveryCode)
{
    struct Case {
        // Unsigned, because the values with the top bit set do not fit a positive int; the cast
        // below makes them negative. Codes are matched whole, not as flags: 0x8000000A has its own
        // text although it contains the bits of 0x80000002 and 0x80000008.
        std::uint32_t code;
        const char *text;
    };
    const Case cases[] = {
        {0, "No error"},
        {0x80000001u, "Download folder does not exist"},
        {0x80000002u, "Insufficient permissions"},
        {0x80000004u, "Insufficient free space"},
        {0x80000008u, "Insufficient resources"},
        {0x8000000Au, "Already active transfer with same name and download folder"},
        {0x80000010u, "Generic I/O error"},
        {0x81000000u, "Generic error"},
        {0x82000000u, "Assert error"},
        {3, "Unknown error"},
        {0x80000100u, "Unknown error"},
        {0xFFFFFFFFu, "Unknown error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(errorText(static_cast<int>(c.code)), c.text);
    }
}

TEST(EngineErrors, StorageGroupStopsATorrentOthersOnlyAPeer)
{
    EXPECT_TRUE(errorIsStorage(TR_ERR_FOLDER_MISSING));
    EXPECT_TRUE(errorIsStorage(TR_ERR_IO));
    EXPECT_TRUE(errorIsStorage(TR_ERR_DUPLICATE_TRANSFER));
    EXPECT_FALSE(errorIsStorage(TR_ERR_GENERIC));
    EXPECT_FALSE(errorIsStorage(TR_ERR_ASSERT));
    EXPECT_FALSE(errorIsStorage(TR_ERR_TRACKER));
    EXPECT_FALSE(errorIsStorage(TR_OK));
}

TEST(EngineErrors, FromErrno)
{
    struct Case {
        int error;
        int code;
    };
    const Case cases[] = {
        {EACCES, TR_ERR_PERMISSIONS}, {EROFS, TR_ERR_PERMISSIONS}, {ENOSPC, TR_ERR_NO_SPACE},
        {EMFILE, TR_ERR_RESOURCES},   {EFBIG, TR_ERR_RESOURCES},   {EIO, TR_ERR_IO},
        {ENOENT, TR_ERR_IO},
    };
    // Debug level, so that an empty log in the other rows means that nothing was written, not that
    // it was filtered out.
    ScopedLogLevel level(std::string("2"));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        StderrCapture capture;
        // Set directly before the call, since creating the capture makes system calls that may
        // change errno.
        errno = c.error;
        EXPECT_EQ(errorFromErrno(), c.code);
        const std::string logged = capture.text();
        if (c.code == TR_ERR_IO) {
            EXPECT_EQ(logged, std::string("generic i/o errno from errno: ") + std::strerror(c.error) + "\n");
        } else {
            EXPECT_EQ(logged, "");
        }
    }
}

TEST(EngineRandom, StaysInRangeAndVaries)
{
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int value = randomInt(36);
        ASSERT_GE(value, 0);
        ASSERT_LT(value, 36);
        seen.insert(value);
    }
    // With even draws, the chance that one of the 36 values is missing after 2000 tries is about
    // 10^-23, so this does not fail by bad luck.
    EXPECT_EQ(seen.size(), 36u);
    EXPECT_EQ(randomInt(1), 0);
}

// The real clocks are read between two readings of the system's own, so no tolerance or machine speed
// enters; the wall clock may be stepped at any time, so nothing assumes it moves forward.
std::uint64_t systemMs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST(EngineClock, RealClocksAndTheirReplacements)
{
    std::uint64_t before = systemMs();
    std::uint64_t now = nowMs();
    std::uint64_t after = systemMs();
    if (after >= before) { // a step of the wall clock in between makes this reading say nothing
        EXPECT_GE(now, before);
        EXPECT_LE(now, after);
    }
    const std::uint64_t first = monotonicMs();
    EXPECT_GT(first, 0u);
    EXPECT_GE(monotonicMs(), first);
    {
        // Replaces both clocks with one value and gives both back at the end of the block, which
        // the checks after it rely on.
        FakeClock clock(42);
        EXPECT_EQ(nowMs(), 42u);
        EXPECT_EQ(monotonicMs(), 42u);
        clock.advance(1000);
        EXPECT_EQ(nowMs(), 1042u);
        EXPECT_EQ(monotonicMs(), 1042u);
    }
    // Replacing one clock leaves the other alone.
    nowMsReplace([] { return std::uint64_t{7}; });
    EXPECT_EQ(nowMs(), 7u);
    EXPECT_GE(monotonicMs(), first);
    // A null replacement brings the real clock back, which the bracketed reading below confirms.
    nowMsReplace(nullptr);
    before = systemMs();
    now = nowMs();
    after = systemMs();
    if (after >= before) {
        EXPECT_GE(now, before);
        EXPECT_LE(now, after);
    }
}

TEST(EngineBuffers, AppendBytesAndFormatKeepATerminator)
{
    std::string buffer;
    EXPECT_EQ(bufferAppendBytes(buffer, "ab\0c", 4), 0);
    // A null source copies nothing: the size stays 4 while the capacity grows to at least 4 +
    // 1000.
    EXPECT_EQ(bufferAppendBytes(buffer, nullptr, 1000), 0); // room only
    EXPECT_EQ(buffer.size(), 4u);
    EXPECT_GE(buffer.capacity(), 1004u);
    EXPECT_EQ(bufferAppendFormat(buffer, "%d:%s", 12, "xyz"), 0);
    // The length is given because of the NUL inside: 4 bytes from before plus the 6 of "12:xyz".
    EXPECT_EQ(buffer, std::string("ab\0c12:xyz", 10));
    EXPECT_EQ(buffer.c_str()[buffer.size()], '\0');
    const std::string big(5000, 'q');
    EXPECT_EQ(bufferAppendFormat(buffer, "%s", big.c_str()), 0);
    EXPECT_EQ(buffer.size(), 5010u);
}

TEST(EngineStrings, MemFind)
{
    const char data[] = "GET /announce HTTP/1.1\r\n\r\nbody";
    // Leaves out the literal's own NUL. The request line has 22 characters, so the blank line is
    // found at offset 22 and the body at 26.
    const std::size_t length = sizeof data - 1;
    EXPECT_EQ(memFind(data, length, "\r\n\r\n", 4), reinterpret_cast<const std::uint8_t *>(data + 22));
    EXPECT_EQ(memFind(data, length, "GET", 3), reinterpret_cast<const std::uint8_t *>(data));
    EXPECT_EQ(memFind(data, length, "body", 4), reinterpret_cast<const std::uint8_t *>(data + 26));
    EXPECT_EQ(memFind(data, length, "bodyx", 5), nullptr);
    EXPECT_EQ(memFind(data, 0, "G", 1), nullptr);
    // An empty needle finds nothing, unlike strstr, which would return the start.
    EXPECT_EQ(memFind(data, length, "", 0), nullptr);
    EXPECT_EQ(memFind("ab", 2, "abc", 3), nullptr);
}

TEST(EngineStrings, StrncaseCompare)
{
    struct Case {
        const char *a;
        const char *b;
        // The number of characters to compare, or -1 for the length of the shorter string. With -1
        // a string therefore equals any longer one that begins with it, as "abc" and "abcdef"
        // show.
        int n;
        int result;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", -1, 0},
        {"Content-Length", "content-length", 14, 0},
        {"Content-Length", "content-type", -1, -1},
        {"b", "A", -1, 1},
        {"abc", "abd", 2, 0},
        {"abc", "abd", 3, -1},
        {"abc", "abcdef", -1, 0}, // the shorter string's length
        {"abc", "abcdef", 6, -1},
        {"abc", "abc", 10, 0}, // stops after the NUL
        {"[", "{", 1, -1},     // only letters fold: '[' and '{' stay apart
        {"", "", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.n));
        EXPECT_EQ(strncaseCompare(c.a, c.b, c.n), c.result);
    }
    // The views the HTTP parsers use: whole lengths, bytes past a NUL included.
    EXPECT_TRUE(equalCaseless("Transfer-Encoding", "transfer-ENCODING"));
    EXPECT_FALSE(equalCaseless("Location", "Locations"));
    // Both views are 3 bytes long and differ only behind the NUL, where a C string comparison
    // would have stopped.
    EXPECT_FALSE(equalCaseless(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
    EXPECT_TRUE(startsWithCaseless("HTTP/1.1 200 OK", "http/1."));
    EXPECT_FALSE(startsWithCaseless("HTTP", "HTTP/1."));
}

TEST(EngineStrings, CopyBytesKeepsNulsAndTerminates)
{
    const std::string copy = copyBytes("a\0b", 3);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[1], '\0');
    EXPECT_EQ(copy.c_str()[3], '\0');
}

TEST(EngineBitfield, MostSignificantBitFirst)
{
    // Nine bits need two bytes. Bit 0 is the highest bit of the first byte (0x80), bit 7 its
    // lowest (0x01), and bit 8 the highest bit of the second, so setting 0, 7 and 8 gives 0x81
    // 0x80.
    auto field = bitfieldNew(9);
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(field->len(), 2u);
    EXPECT_EQ(field->bits, (std::vector<std::uint8_t>{0, 0}));
    bitfieldAdd(*field, 0);
    EXPECT_EQ(field->bits[0], 0x80);
    bitfieldAdd(*field, 8);
    bitfieldAdd(*field, 7);
    EXPECT_EQ(field->bits, (std::vector<std::uint8_t>{0x81, 0x80}));
    EXPECT_TRUE(bitfieldHas(*field, 7));
    EXPECT_FALSE(bitfieldHas(*field, 6));
    bitfieldRemove(*field, 0);
    EXPECT_FALSE(bitfieldHas(*field, 0));
    EXPECT_EQ(field->bits[0], 0x01);
    EXPECT_EQ(bitfieldNew(16)->len(), 2u);
    EXPECT_EQ(bitfieldNew(0)->len(), 0u);
}

using EngineAssertDeathTest = ::testing::Test;

TEST_F(EngineAssertDeathTest, ReportsModuleLineAndExpression)
{
    // This style runs the test program anew for each death check instead of continuing in a plain
    // fork, which matters because other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto field = bitfieldNew(9);
    // Bits 9 to 15 still lie in the last byte; bit 16 does not.
    bitfieldAdd(*field, 15);
    EXPECT_DEATH(bitfieldHas(*field, 16),
                 "^utils\\.cpp:[0-9]+: failed assertion `piece / 8 < bitfield->len'\n");
    // The assertion names the file in which the macro stands, without its directory, so here it is
    // the test's own file.
    EXPECT_DEATH(TR_ASSERT(1 + 1 == 3), "^utils_test\\.cpp:[0-9]+: failed assertion `1 \\+ 1 == 3'\n");
}

} // namespace

// The detached "resolve" threads log their exit when the resolver stops, which may be after main has
// returned and static destruction has begun: the log prefix must still be there then.
TEST(UtilsLog, ThePrefixOutlivesMainForThreadsStillLogging)
{
    // Whether a thread logs before or after static destruction depends on timing, so one clean run
    // would prove little.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const pid_t child = fork();
        if (child == 0) {
            setenv("TR_DEBUG", "2", 1);
            // The child inherits a threshold that the parent may already have read, and setenv
            // alone would not change it.
            logForgetThreshold();
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 2);
            logSetPrefix("rivo-torrent: some.torrent: ");
            resolverStart();
            resolverStop();
            // Must be std::exit and not _exit, because running the static destructors while
            // threads may still log is what is tested.
            std::exit(0);
        }
        // A child that broke in its exit may hang there instead of ending: wait for it, within bounds.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(child, &status, WNOHANG) != child) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                // Collects the killed child, so no zombie stays behind. The status then reports a
                // signal, which fails the check below.
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}
