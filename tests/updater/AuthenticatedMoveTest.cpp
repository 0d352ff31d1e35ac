// Replacing the installed bundle: the privileged command run through a non-privileged stand-in for
// the elevation program (it records its arguments and runs them), and the plain replacement that keeps
// the previous bundle until the new one is in place.
#include "AuthenticatedMove.h"
#include "TestSupport.h"
#include "UpdaterTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class ForcedMoveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        log = dir.filePath(QStringLiteral("elevation.log"));
        standIn = dir.filePath(QStringLiteral("elevate"));
        ASSERT_TRUE(testsupport::writeFile(
            standIn, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nexec \"$@\"\n").arg(log).toUtf8()));
        ::chmod(QFile::encodeName(standIn).constData(), 0755);
        refusing = dir.filePath(QStringLiteral("refuse"));
        ASSERT_TRUE(testsupport::writeFile(
            refusing, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nexit 126\n").arg(log).toUtf8()));
        ::chmod(QFile::encodeName(refusing).constData(), 0755);
        updatertest::writeUpdaterSettings({{QStringLiteral("elevationCommand"), standIn}});
        source = dir.filePath(QStringLiteral("download/rivo.app"));
        ASSERT_TRUE(updatertest::makeBundle(source, "new"));
    }
    void TearDown() override { updatertest::writeUpdaterSettings({}); }

    QTemporaryDir dir;
    QString log;
    QString standIn;
    QString refusing;
    QString source;
};

TEST_F(ForcedMoveTest, AHostileDestinationPathIsReplacedAndRunsNothingElse)
{
    const QString folder =
        dir.filePath(QStringLiteral("we\"ird 'name' $HOME $(touch PWNED) `touch PWNED2`; touch PWNED3 & x"));
    const QString destination = folder + QStringLiteral("/rivo.app");
    ASSERT_TRUE(updatertest::makeBundle(destination, "old"));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(updatertest::runTool(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("4242:4343"), destination}), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(QFile::encodeName(destination).constData(), &before), 0);

    ASSERT_TRUE(FileManager::_movePathWithForcedAuthentication(source, destination));

    EXPECT_EQ(updatertest::bundleVersion(destination), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_FALSE(QFileInfo::exists(FileManager::asidePath(destination)));
    EXPECT_EQ(updatertest::treeOf(folder), (QStringList{QStringLiteral("rivo.app"), QStringLiteral("rivo.app/Contents"),
                                                       QStringLiteral("rivo.app/Contents/MacOS"),
                                                       QStringLiteral("rivo.app/Contents/MacOS/rivo"),
                                                       QStringLiteral("rivo.app/Contents/version")}));
    for (const QString &where : {dir.path(), QDir::currentPath(), folder})
        for (const char *name : {"PWNED", "PWNED2", "PWNED3"})
            EXPECT_FALSE(QFileInfo::exists(where + QLatin1Char('/') + QLatin1String(name))) << name;

    const QList<QByteArray> arguments = testsupport::readFile(log).split('\n');
    const QByteArray command = FileManager::replacementCommand(before.st_uid, before.st_gid);
    const QList<QByteArray> expected = {"/usr/bin/env",
                                        "SRC_PATH=" + QFile::encodeName(source),
                                        "DST_PATH=" + QFile::encodeName(destination),
                                        "TMP_PATH=" + QFile::encodeName(FileManager::asidePath(destination)),
                                        "/bin/sh",
                                        "-c",
                                        command,
                                        ""};
    EXPECT_EQ(arguments, expected);

    // The new bundle carries the old one's owner and group throughout.
    const QStringList items = updatertest::treeOf(destination) << QString();
    for (const QString &item : items) {
        SCOPED_TRACE(item.toStdString());
        struct stat status {};
        ASSERT_EQ(::lstat(QFile::encodeName(destination + QLatin1Char('/') + item).constData(), &status), 0);
        EXPECT_EQ(status.st_uid, before.st_uid);
        EXPECT_EQ(status.st_gid, before.st_gid);
    }
    if (!root)
        GTEST_LOG_(INFO) << "not root: the owner carried over is this user's own";
}

TEST_F(ForcedMoveTest, MissingItemsOrAnItemAsideAnswerFalseWithoutRunningTheElevation)
{
    const QString destination = dir.filePath(QStringLiteral("apps/rivo.app"));
    struct Case {
        const char *name;
        bool makeDestination;
        bool makeAside;
        bool removeSource;
    };
    const Case cases[] = {
        {"an item at the aside path", true, true, false},
        {"no destination", false, false, false},
        {"no source", true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir.filePath(QStringLiteral("apps"))).removeRecursively();
        QDir().mkpath(dir.filePath(QStringLiteral("apps")));
        if (c.makeDestination) {
            ASSERT_TRUE(updatertest::makeBundle(destination, "old"));
        }
        if (c.makeAside) {
            ASSERT_TRUE(testsupport::writeFile(FileManager::asidePath(destination), "left over"));
        }
        const QString from = c.removeSource ? dir.filePath(QStringLiteral("nothing/rivo.app")) : source;

        EXPECT_FALSE(FileManager::_movePathWithForcedAuthentication(from, destination));
        EXPECT_FALSE(QFileInfo::exists(log)) << "the elevation program must not run";
        EXPECT_TRUE(QFileInfo::exists(source));
        if (c.makeDestination) {
            EXPECT_EQ(updatertest::bundleVersion(destination), QByteArray("old"));
        }
    }
}

TEST_F(ForcedMoveTest, ARefusedElevationAnswersFalseAndLeavesTheInstalledBundle)
{
    updatertest::writeUpdaterSettings({{QStringLiteral("elevationCommand"), refusing}});
    const QString destination = dir.filePath(QStringLiteral("apps/rivo.app"));
    ASSERT_TRUE(updatertest::makeBundle(destination, "old"));
    EXPECT_FALSE(FileManager::_movePathWithForcedAuthentication(source, destination));
    EXPECT_TRUE(QFileInfo::exists(log));
    EXPECT_EQ(updatertest::bundleVersion(destination), QByteArray("old"));
    EXPECT_TRUE(QFileInfo::exists(source));

    updatertest::writeUpdaterSettings({{QStringLiteral("elevationCommand"), dir.filePath(QStringLiteral("no-such-program"))}});
    EXPECT_FALSE(FileManager::_movePathWithForcedAuthentication(source, destination));
    EXPECT_EQ(updatertest::bundleVersion(destination), QByteArray("old"));
}

TEST_F(ForcedMoveTest, AWritableDestinationGoesToTheTrashWithoutElevation)
{
    const QString destination = dir.filePath(QStringLiteral("apps/rivo.app"));
    ASSERT_TRUE(updatertest::makeBundle(destination, "old"));
    ASSERT_TRUE(FileManager::movePathWithAuthentication(source, destination));
    EXPECT_EQ(updatertest::bundleVersion(destination), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_FALSE(QFileInfo::exists(log)) << "no elevation where the user may write";
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash");
    bool oldInTrash = false;
    for (const QString &item : updatertest::treeOf(trash + QStringLiteral("/files")))
        if (item.endsWith(QLatin1String("/Contents/version")) &&
            testsupport::readFile(trash + QStringLiteral("/files/") + item) == "old\n")
            oldInTrash = true;
    EXPECT_TRUE(oldInTrash) << "the previous bundle is in the freedesktop trash";
}

TEST_F(ForcedMoveTest, TheTrashedBundleComesBackWhenTheMoveAfterItFails)
{
    const QString destination = dir.filePath(QStringLiteral("apps/rivo.app"));
    ASSERT_TRUE(updatertest::makeBundle(destination, "old"));
    // A named pipe cannot be copied across file systems: the move in fails after the Trash took the old one.
    QTemporaryDir otherFileSystem(QStringLiteral("/dev/shm/rivo-updater-test-XXXXXX"));
    ASSERT_TRUE(otherFileSystem.isValid());
    const QString unmovable = otherFileSystem.filePath(QStringLiteral("rivo.app"));
    ASSERT_TRUE(updatertest::makeBundle(unmovable, "new"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(unmovable + QStringLiteral("/Contents/pipe")).constData(), 0600), 0);

    EXPECT_FALSE(FileManager::movePathWithAuthentication(unmovable, destination));
    EXPECT_EQ(updatertest::bundleVersion(destination), QByteArray("old"));
    EXPECT_TRUE(QFileInfo(destination + QStringLiteral("/Contents/MacOS/rivo")).isExecutable());
    EXPECT_EQ(updatertest::treeOf(dir.filePath(QStringLiteral("apps"))).filter(QStringLiteral("new")), QStringList{});
    EXPECT_FALSE(QFileInfo::exists(log)) << "no elevation where the user may write";
}

class PlainReplacementTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(otherFileSystem.isValid());
        destination = dir.filePath(QStringLiteral("apps/rivo.app"));
        ASSERT_TRUE(updatertest::makeBundle(destination, "old"));
    }

    QTemporaryDir dir;
    // tmpfs: moving from here into the test folder crosses file systems.
    QTemporaryDir otherFileSystem{QStringLiteral("/dev/shm/rivo-updater-test-XXXXXX")};
    QString destination;
};

TEST_F(PlainReplacementTest, ReplacesWithinAndAcrossFileSystemsLeavingNothingAside)
{
    for (const QString &base : {dir.filePath(QStringLiteral("download")), otherFileSystem.path()}) {
        SCOPED_TRACE(base.toStdString());
        const QString source = base + QStringLiteral("/rivo.app");
        ASSERT_TRUE(updatertest::makeBundle(source, "new"));
        ASSERT_TRUE(QFile::link(QStringLiteral("MacOS"), source + QStringLiteral("/Contents/Current")));
        QString error;
        ASSERT_TRUE(FileManager::replaceKeepingPrevious(source, destination, &error)) << error.toStdString();
        EXPECT_EQ(updatertest::bundleVersion(destination), QByteArray("new"));
        EXPECT_TRUE(QFileInfo(destination + QStringLiteral("/Contents/MacOS/rivo")).isExecutable());
        EXPECT_EQ(QFile::symLinkTarget(destination + QStringLiteral("/Contents/Current")),
                  destination + QStringLiteral("/Contents/MacOS"));
        EXPECT_FALSE(QFileInfo::exists(source));
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("apps"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("rivo.app")});
        ASSERT_TRUE(testsupport::writeFile(destination + QStringLiteral("/Contents/version"), "old\n"));
    }
}

TEST_F(PlainReplacementTest, TheInstalledBundleComesBackWhenTheNewOneCannotBeMovedIn)
{
    // A named pipe cannot be copied across file systems, so the move in fails halfway.
    const QString source = otherFileSystem.path() + QStringLiteral("/rivo.app");
    ASSERT_TRUE(updatertest::makeBundle(source, "new"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(source + QStringLiteral("/Contents/pipe")).constData(), 0600), 0);
    QString error;
    EXPECT_FALSE(FileManager::replaceKeepingPrevious(source, destination, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(updatertest::bundleVersion(destination), QByteArray("old"));
    EXPECT_TRUE(QFileInfo(destination + QStringLiteral("/Contents/MacOS/rivo")).isExecutable());
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("apps"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("rivo.app")});
}

} // namespace
