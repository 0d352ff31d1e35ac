// The second line of the window while downloading, and the small rules the road is made of: which
// transports are trusted, which archive entries and links stay inside the bundle, the aside path and
// the privileged command text.
#include "ArchiveExpansion.h"
#include "AuthenticatedMove.h"
#include "RIController.h"
#include "RISettings.h"
#include "UpdaterTestSupport.h"

#include <gtest/gtest.h>

namespace {

const QString dash = QString(QChar(0x2014));

TEST(RIControllerProgressText, FollowsTheSizeRateAndTimeFormats)
{
    struct Case {
        qint64 received;
        qint64 total;
        double rate;
        double estimate;
        QString expected;
    };
    const qint64 MiB = 1024 * 1024;
    const Case cases[] = {
        {1536, 0, 512, 90, QStringLiteral("1.5Kb of ?Mb (0.50Kb/s) ") + dash + QStringLiteral(" 1 minute left")},
        {3 * MiB, 10 * MiB, 2048, 3600,
         QStringLiteral("3.0Mb of 10.0Mb (2Kb/s) ") + dash + QStringLiteral(" 1 hour left")},
        {3 * MiB, 10 * MiB, 2048, 60.0 * 3600, QStringLiteral("3.0Mb of 10.0Mb (2Kb/s)")},
        {1024, 2048, 100, 0.5, QStringLiteral("1.0Kb of 2.0Kb (0.10Kb/s) ") + dash + QStringLiteral(" 1 second left")},
        {1024, 2048, 100, 1.9, QStringLiteral("1.0Kb of 2.0Kb (0.10Kb/s) ") + dash + QStringLiteral(" 1 second left")},
        {1024, 2048, 100, 42.7, QStringLiteral("1.0Kb of 2.0Kb (0.10Kb/s) ") + dash + QStringLiteral(" 42 seconds left")},
        {1024, 2048, 100, 150, QStringLiteral("1.0Kb of 2.0Kb (0.10Kb/s) ") + dash + QStringLiteral(" 2 minutes left")},
        {1024, 2048, 100, 3 * 3600 + 5, QStringLiteral("1.0Kb of 2.0Kb (0.10Kb/s) ") + dash + QStringLiteral(" 3 hours left")},
        // no rate, no estimate: neither part
        {0, 0, 0, 0, QStringLiteral("0.0Kb of ?Mb")},
        // less than a kilobyte of total counts as unknown
        {10, 1000, 0, 0, QStringLiteral("0.0Kb of ?Mb")},
        // the thresholds are "more than": exactly 1024 K is still kilobytes, exactly 1 GiB still megabytes
        {MiB, MiB, 0, 0, QStringLiteral("1024.0Kb of 1024.0Kb")},
        {1024 * MiB, 1024 * MiB, 0, 0, QStringLiteral("1024.0Mb of 1024.0Mb")},
        {3 * 1024 * MiB, 5 * 1024 * MiB, 1024 * 1024, 2, QStringLiteral("3.00Gb of 5.00Gb (1024Kb/s) ") + dash +
                                                              QStringLiteral(" 2 seconds left")},
        // a rate of exactly 1 K/s keeps two decimals
        {2048, 4096, 1024, 0, QStringLiteral("2.0Kb of 4.0Kb (1.00Kb/s)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(RIController::progressText(c.received, c.total, c.rate, c.estimate), c.expected);
    }
}

TEST(RISettingsTransport, DownloadedCodeComesOverHttpsOrFromLoopback)
{
    struct Case {
        const char *url;
        bool trusted;
    };
    const Case cases[] = {
        {"https://downloads.example.org/rivo/rivo.zip", true},
        {"http://downloads.example.org/rivo/rivo.zip", false},
        {"http://127.0.0.1:8080/rivo.zip", true},
        {"http://127.5.6.7/rivo.zip", true},
        {"http://[::1]:8080/rivo.zip", true},
        {"http://localhost/rivo.zip", true},
        {"http://LocalHost:8080/rivo.zip", true},
        // a name that merely begins with "localhost" can be anywhere
        {"http://localhost.evil.example/rivo.zip", false},
        {"http://localhostevil.example/rivo.zip", false},
        {"http://10.0.0.1/rivo.zip", false},
        {"ftp://127.0.0.1/rivo.zip", false},
        {"file:///tmp/rivo.zip", false},
        {"https:///rivo.zip", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(RISettings::isTrustedTransport(QUrl(QLatin1String(c.url))), c.trusted);
    }
}

TEST(ArchiveExpansionRules, EntriesAndLinksMustStayInsideTheBundle)
{
    struct Case {
        const char *path;
        const char *target; // none: not a link
        bool inside;
    };
    const Case cases[] = {
        {"rivo.app", nullptr, true},
        {"rivo.app/", nullptr, true},
        {"rivo.app/Contents/MacOS/rivo", nullptr, true},
        {"rivo.app/../evil", nullptr, false},
        {"rivo.app/Contents/../../evil", nullptr, false},
        {"../rivo.app/x", nullptr, false},
        {"/rivo.app/x", nullptr, false},
        {"/etc/passwd", nullptr, false},
        {"other.app/x", nullptr, false},
        {"rivo.apps/x", nullptr, false},
        {"README", nullptr, false},
        {"", nullptr, false},
        {"rivo.app/Contents/Current", "Versions/A", true},
        {"rivo.app/Contents/Frameworks/lib.so", "../MacOS/rivo", true},
        {"rivo.app/Contents/link", "../../outside", false},
        {"rivo.app/link", "..", false},
        {"rivo.app/link", "/etc/passwd", false},
        {"rivo.app/Contents/link", "../../rivo.app/Contents/x", false},
        {"rivo.app/link", "./Contents/./MacOS", true},
        {"rivo.app/link", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " -> " + (c.target ? c.target : "(no link)"));
        if (c.target)
            EXPECT_EQ(ArchiveExpansion::isLinkInsideBundle(QLatin1String(c.path), QLatin1String(c.target)), c.inside);
        else
            EXPECT_EQ(ArchiveExpansion::isInsideBundle(QLatin1String(c.path)), c.inside);
    }
}

TEST(FileManagerCommand, AsidePathAndCommandText)
{
    EXPECT_EQ(FileManager::asidePath(QStringLiteral("/Applications/rivo.app")), QStringLiteral("/Applications/rivo.old.app"));
    EXPECT_EQ(FileManager::asidePath(QStringLiteral("/opt/my.apps/rivo.app")), QStringLiteral("/opt/my.apps/rivo.old.app"));
    EXPECT_EQ(FileManager::asidePath(QStringLiteral("/opt/my.apps/rivo")), QStringLiteral("/opt/my.apps/rivo.old"));
    EXPECT_EQ(FileManager::replacementCommand(501, 80),
              QByteArray("mv -f \"$DST_PATH\" \"$TMP_PATH\" && mv -f \"$SRC_PATH\" \"$DST_PATH\" && rm -rf "
                         "\"$TMP_PATH\" && chown -R 501:80 \"$DST_PATH\""));
}

} // namespace
