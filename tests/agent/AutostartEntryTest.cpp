// Start at login: the switch in the preferences window writes and removes the user's autostart entry,
// follows an entry changed outside the agent, and stays off when the entry cannot be written. The
// entry written is checked by desktop-file-validate, as a desktop's session manager would read it.
#include "AutostartEntry.h"
#include "RAPrefController.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Put together here from XDG_CONFIG_HOME and not taken from AutostartEntry, so the tests have a
// path of their own to compare with. The variable has to be set.
QString entryPath()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/rivoAgent.desktop");
}

QByteArray entryText()
{
    QFile file(entryPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class AutostartSwitch : public testing::Test {
protected:
    // Two removals, because an earlier test may have left a plain file under the folder's name,
    // and removeRecursively only deals with folders.
    void SetUp() override
    {
        QDir(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart")).removeRecursively();
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart"));
    }
    // Gives each test a new preferences window, with no switch state left from the one before.
    void TearDown() override { RAPrefController::releaseSharedInstance(); }

    // Null if there is no controller or no such check box, so callers check the result before they
    // click.
    QCheckBox *openSwitch()
    {
        RAPrefController *prefs = RAPrefController::sharedInstance();
        if (!prefs)
            return nullptr;
        prefs->showWindow();
        return prefs->window()->findChild<QCheckBox *>(QStringLiteral("startAtLogin"));
    }
};

TEST_F(AutostartSwitch, TheEntryLivesInTheUsersConfigFolder)
{
    EXPECT_EQ(AutostartEntry::path().toStdString(), entryPath().toStdString());
}

TEST_F(AutostartSwitch, SwitchingOnWritesAValidEntryForThisProgramAndOffRemovesIt)
{
    QCheckBox *box = openSwitch();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());

    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(QFile::exists(entryPath()));
    const QByteArray text = entryText();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    // The line breaks on both sides make this match a whole line, not the start of a longer value.
    EXPECT_TRUE(text.contains(
        "\nExec=" + AutostartEntry::execValue(QCoreApplication::applicationFilePath()).toUtf8() + "\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {entryPath()});
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();
    // Warnings need not change the exit status, so there must be no output either. The message
    // above reads the output only if its check fails, so it is still unread here.
    EXPECT_TRUE(validate.readAll().isEmpty());
    EXPECT_TRUE(AutostartEntry::isEnabled());

    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(QFile::exists(entryPath()));
    // Nothing was left beside it.
    EXPECT_TRUE(QDir(QFileInfo(entryPath()).path()).isEmpty());
}

TEST_F(AutostartSwitch, TheSwitchShowsTheEntryAsTheDesktopLeftIt)
{
    struct Case {
        const char *name;
        const char *entry; // none: no file
        bool on;
    };
    const Case cases[] = {
        {"no entry", nullptr, false},
        {"an entry", "[Desktop Entry]\nType=Application\nName=rivoAgent\nExec=rivoAgent\n", true},
        {"an entry the desktop switched off",
         "[Desktop Entry]\nType=Application\nExec=rivoAgent\nHidden=true\n", false},
    };
    QCheckBox *box = openSwitch();
    ASSERT_NE(box, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a file, so none of them sees the entry of the one before.
        QFile::remove(entryPath());
        if (c.entry) {
            QDir().mkpath(QFileInfo(entryPath()).path());
            QFile file(entryPath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.entry);
        }
        // Showing the window again makes the switch follow the file. It is still the same shared
        // window, so the pointer to the box stays valid.
        RAPrefController::sharedInstance()->showWindow();
        EXPECT_EQ(box->isChecked(), c.on);
    }
}

TEST_F(AutostartSwitch, AnEntryThatCannotBeWrittenLeavesTheSwitchOff)
{
    // A file where the autostart folder should be: nothing can be written below it.
    QFile blocker(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QCheckBox *box = openSwitch();
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(box->isChecked());
    QString error;
    // The same attempt made directly: it has to report the failure and give a reason for it, where
    // the switch just stays off.
    EXPECT_FALSE(AutostartEntry::setEnabled(true, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(AutostartExec, ProgramPathsAreQuotedAndEscapedAsTheDesktopEntryRulesSay)
{
    struct Case {
        const char *program;
        const char *exec; // as it stands in the file
    };
    // Two layers of escaping meet in a quoted path. A backslash is doubled for the quoted argument
    // and each of those again for the file's string value, making four; a dollar sign gets one
    // backslash, which becomes two. A percent sign is doubled because it starts a field code, and
    // needs no quotes. C++ doubles every backslash once more in this table.
    const Case cases[] = {
        {"/usr/bin/rivoAgent", "/usr/bin/rivoAgent"},
        {"/opt/my apps/rivoAgent", "\"/opt/my apps/rivoAgent\""},
        {"/home/a\"b/rivoAgent", "\"/home/a\\\\\"b/rivoAgent\""},
        {"/home/$USER/rivoAgent", "\"/home/\\\\$USER/rivoAgent\""},
        {"/home/a\\b/rivoAgent", "\"/home/a\\\\\\\\b/rivoAgent\""},
        {"/srv/100%/rivoAgent", "/srv/100%%/rivoAgent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(AutostartEntry::execValue(QString::fromUtf8(c.program)).toStdString(), c.exec);
    }
}

} // namespace
