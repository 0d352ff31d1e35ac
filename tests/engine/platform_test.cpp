#include "engine/base/platform.h"

#include "engine_test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace enginetest;
namespace fs = std::filesystem;

namespace {

// Points HOME at a fresh folder and makes the engine forget the folders it computed before.
class FoldersTest : public ::testing::Test {
protected:
    FoldersTest() { platformForgetFolders(); }
    ~FoldersTest() override { platformForgetFolders(); }

    TempDir home;
    ScopedEnv homeVariable{"HOME", home.path()};
};

TEST_F(FoldersTest, AreBuiltUnderHomeAndCreatedOnFirstUse)
{
    EXPECT_EQ(homeDir(), home.path());
    EXPECT_FALSE(fs::exists(home / ".rivoagent"));
    EXPECT_EQ(torrentsDir(), home / ".rivoagent/torrents");
    EXPECT_TRUE(fs::is_directory(home / ".rivoagent/torrents"));
    EXPECT_EQ(configDir(), home / ".rivoagent");
    EXPECT_FALSE(fs::exists(home / ".rivoagent/cache"));
    EXPECT_EQ(cacheDir(), home / ".rivoagent/cache");
    EXPECT_TRUE(fs::is_directory(home / ".rivoagent/cache"));
}

TEST_F(FoldersTest, AreComputedOncePerProcess)
{
    const std::string first = configDir();
    TempDir other;
    ScopedEnv elsewhere("HOME", other.path());
    EXPECT_EQ(configDir(), first);
    platformForgetFolders();
    EXPECT_EQ(configDir(), other / ".rivoagent");
}

TEST_F(FoldersTest, OldResumeFilesMoveIntoTheCache)
{
    fs::create_directories(home / ".rivoagent");
    writeFile(home / ".rivoagent/resume.abc.macosx", "old resume");
    writeFile(home / ".rivoagent/resume.", "bare");
    writeFile(home / ".rivoagent/notresume.x", "stays");
    writeFile(home / ".rivoagent/Resume.upper", "stays");
    const std::string cache = cacheDir();
    EXPECT_EQ(readFile(cache + "/resume.abc.macosx"), "old resume");
    EXPECT_EQ(readFile(cache + "/resume."), "bare");
    EXPECT_FALSE(fs::exists(home / ".rivoagent/resume.abc.macosx"));
    EXPECT_TRUE(fs::exists(home / ".rivoagent/notresume.x"));
    EXPECT_TRUE(fs::exists(home / ".rivoagent/Resume.upper"));

    // Only the first computation moves files.
    writeFile(home / ".rivoagent/resume.later", "later");
    EXPECT_EQ(cacheDir(), cache);
    EXPECT_TRUE(fs::exists(home / ".rivoagent/resume.later"));
}

TEST_F(FoldersTest, WithoutHomeTheUserDatabaseGivesIt)
{
    ScopedEnv noHome("HOME", std::nullopt);
    platformForgetFolders();
    const passwd *user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(homeDir(), user->pw_dir);
}

class MakeDirsTest : public ::testing::Test {
protected:
    TempDir root;
    ScopedLogLevel level{std::nullopt};
};

TEST_F(MakeDirsTest, CreatesEveryMissingComponent)
{
    EXPECT_EQ(makeDirs(root / "a/b//c/"), 0);
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_EQ(makeDirs(root / "a/b/c"), 0); // all there already
    EXPECT_EQ(makeDirs(root.path()), 0);
}

TEST_F(MakeDirsTest, AFileInTheWayIsReported)
{
    writeFile(root / "file", "x");
    StderrCapture capture;
    EXPECT_EQ(makeDirs(root / "file/sub/deeper"), 1);
    EXPECT_EQ(capture.text(), "Remove " + (root / "file") + ", it's in the way.\n");
    EXPECT_FALSE(fs::exists(root / "file/sub"));
}

TEST_F(MakeDirsTest, AFolderThatCannotBeCreatedIsReported)
{
    // A component longer than any file system allows fails for every user, root included.
    const std::string tooLong = root / (std::string(300, 'n') + "/sub");
    StderrCapture capture;
    EXPECT_EQ(makeDirs(tooLong), 1);
    EXPECT_EQ(capture.text(),
              "Could not create directory " + (root / std::string(300, 'n')) + " (File name too long)\n");
}

TEST(EngineThreads, RunNamedAndLogTheirLife)
{
    ScopedLogLevel level(std::string("2"));
    StderrCapture capture;
    EngineThread record;
    EXPECT_FALSE(record.holdsThread());
    std::string seenName;
    threadStart(
        record,
        [&] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            seenName = name;
        },
        "torrent 0x5555deadbeef");
    EXPECT_TRUE(record.holdsThread());
    EXPECT_EQ(record.name, "torrent 0x5555deadbeef");
    threadJoin(record);
    EXPECT_FALSE(record.holdsThread());
    EXPECT_EQ(record.name, "");
    EXPECT_EQ(seenName, "torrent 0x5555d"); // the system keeps 15 bytes
    EXPECT_EQ(capture.text(), "Thread 'torrent 0x5555deadbeef' started\n"
                              "Thread 'torrent 0x5555deadbeef' exited\n"
                              "Thread 'torrent 0x5555deadbeef' joined\n");
    threadJoin(record); // an empty record: nothing happens
}

TEST(EngineThreads, ARecordCanBeReusedAndJoinsWhenDestroyed)
{
    std::atomic<int> runs{0};
    {
        EngineThread record;
        threadStart(
            record, [&] { ++runs; }, "ioInit");
        threadJoin(record);
        threadStart(
            record,
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ++runs;
            },
            "ioInit");
    }
    EXPECT_EQ(runs.load(), 2);
}

TEST(EngineThreads, LockAndConditionHandOverWork)
{
    Lock lock;
    Condition changed;
    int stage = 0;
    EngineThread worker;
    threadStart(
        worker,
        [&] {
            LockHolder holder(lock);
            changed.wait(holder, [&] { return stage == 1; });
            stage = 2;
            changed.notify_all();
        },
        "shared");
    {
        LockHolder holder(lock);
        stage = 1;
        changed.notify_all();
        changed.wait(holder, [&] { return stage == 2; });
    }
    threadJoin(worker);
    EXPECT_EQ(stage, 2);
}

} // namespace
