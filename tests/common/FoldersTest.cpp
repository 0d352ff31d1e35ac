/*
 * Checks where rivo puts its data and cache folders, what it does when they are missing or
 * blocked, and how text becomes an escaped address. The folder tests share a fixture that points
 * HOME at an empty temporary directory, unsets the two XDG variables and collects failure messages
 * in a list; a test then asks for a folder and looks at the returned path, the disk and that list.
 * The death tests remove the collecting handler first, so that the process really ends. The
 * address tests use no fixture and compare with expected encodings.
 */
#include "common/Folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The ASSERT macros return from this function alone, which is why it returns void; after a failed
// write the calling test is marked as failed but runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

// An unreadable file and an empty one both give an empty array, so callers compare with content
// that is not empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A fresh home for each test, with the XDG variables pointing into it or unset; the process
// environment is restored afterwards.
class FoldersTest : public testing::Test {
protected:
    // If the temporary directory is invalid, the assertion leaves before anything is saved or
    // changed; TearDown still runs and then finds nothing to restore.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            // The old values are taken before the lines below overwrite them. An empty optional
            // marks a variable that was unset, which differs from one set to an empty string.
            saved.push_back(
                {name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        }
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CACHE_HOME");
        // The handler captures this fixture and returns normally, so a lookup that fails goes on
        // and hands its result to the test.
        rivo::setFolderFailureHandler([this](const QString &message) { failures.append(message); });
    }

    void TearDown() override
    {
        // The handler is global and refers to this object, so it must go before the fixture is
        // destroyed.
        rivo::setFolderFailureHandler(nullptr);
        for (const auto &[name, value] : saved) {
            if (value) {
                qputenv(name, *value);
            } else {
                qunsetenv(name);
            }
        }
    }

    // Joins the path without touching the disk; the entry need not exist.
    QString at(const QString &relative) const { return home.path() + QLatin1Char('/') + relative; }

    // Its destructor deletes the directory with all that the test left in it.
    QTemporaryDir home;
    QStringList failures;
    // The name pointers refer to string literals and so stay valid until TearDown.
    std::vector<std::pair<const char *, std::optional<QByteArray>>> saved;
};

TEST_F(FoldersTest, DefaultLocationsInsideHomeAreCreated)
{
    // The home starts out empty, so finding a directory here shows that the lookup itself creates
    // the folder along with its missing parents.
    const QString support = rivo::applicationSupportFolder();
    EXPECT_EQ(support, at(".local/share/rivo"));
    EXPECT_TRUE(QFileInfo(support).isDir());

    const QString cache = rivo::cacheFolder("rivoAgent");
    EXPECT_EQ(cache, at(".cache/rivoAgent"));
    EXPECT_TRUE(QFileInfo(cache).isDir());

    const QString sub = rivo::applicationSupportSubFolder("Torrents");
    EXPECT_EQ(sub, at(".local/share/rivo/Torrents"));
    EXPECT_TRUE(QFileInfo(sub).isDir());
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(FoldersTest, XdgVariablesWinOverHomeAndRelativeValuesAreIgnored)
{
    // Two separate directories show that each variable steers its own folder.
    QTemporaryDir data;
    QTemporaryDir cache;
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
    EXPECT_EQ(rivo::applicationSupportFolder(), data.path() + "/rivo");
    EXPECT_EQ(rivo::cacheFolder("x"), cache.path() + "/x");
    EXPECT_TRUE(QFileInfo(cache.path() + "/x").isDir());

    // A relative value counts as unset, so the paths fall back to those under HOME, and nothing
    // may appear below the working directory.
    qputenv("XDG_DATA_HOME", "relative/data");
    qputenv("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(rivo::applicationSupportFolder(), at(".local/share/rivo"));
    EXPECT_EQ(rivo::cacheFolder("x"), at(".cache/x"));
    EXPECT_FALSE(QFileInfo::exists(QDir::currentPath() + "/relative"));
}

TEST_F(FoldersTest, ExistingContentIsKept)
{
    ASSERT_TRUE(QDir().mkpath(at(".local/share/rivo/Torrents")));
    writeFile(at(".local/share/rivo/Torrents/keep"), "queue");
    EXPECT_EQ(rivo::applicationSupportSubFolder("Torrents"), at(".local/share/rivo/Torrents"));
    EXPECT_EQ(readFile(at(".local/share/rivo/Torrents/keep")), "queue");
}

TEST_F(FoldersTest, FileInTheWayIsKeptByCacheFolderButReplacedBySubFolder)
{
    ASSERT_TRUE(QDir().mkpath(at(".cache")));
    writeFile(at(".cache/rivoAgent"), "plain file");
    // The returned path is no proof of a directory: here it names a plain file, which is left as
    // it was.
    EXPECT_EQ(rivo::cacheFolder("rivoAgent"), at(".cache/rivoAgent"));
    EXPECT_TRUE(QFileInfo(at(".cache/rivoAgent")).isFile());
    EXPECT_EQ(readFile(at(".cache/rivoAgent")), "plain file");

    ASSERT_TRUE(QDir().mkpath(at(".local/share/rivo")));
    writeFile(at(".local/share/rivo/Torrents"), "plain file");
    EXPECT_EQ(rivo::applicationSupportSubFolder("Torrents"), at(".local/share/rivo/Torrents"));
    EXPECT_TRUE(QFileInfo(at(".local/share/rivo/Torrents")).isDir());
}

TEST_F(FoldersTest, VerifyDirectoryReplacesOnlyTheEntryItself)
{
    // A link to a directory serves; a link to a file is replaced, and the file it pointed to survives.
    ASSERT_TRUE(QDir().mkpath(at("real")));
    // QFile::link takes the target first and the name of the new link second.
    ASSERT_TRUE(QFile::link(at("real"), at("dirlink")));
    rivo::verifyDirectory(at("dirlink"));
    EXPECT_TRUE(QFileInfo(at("dirlink")).isSymLink());

    writeFile(at("target"), "precious");
    ASSERT_TRUE(QFile::link(at("target"), at("filelink")));
    rivo::verifyDirectory(at("filelink"));
    EXPECT_TRUE(QFileInfo(at("filelink")).isDir());
    // isDir follows links, so this check is needed to tell a real directory from a link to one.
    EXPECT_FALSE(QFileInfo(at("filelink")).isSymLink());
    EXPECT_EQ(readFile(at("target")), "precious");

    // Creating the directory through the dangling link would produce "missing"; the link itself
    // must be replaced instead.
    ASSERT_TRUE(QFile::link(at("missing"), at("dangling")));
    rivo::verifyDirectory(at("dangling"));
    EXPECT_TRUE(QFileInfo(at("dangling")).isDir());
    EXPECT_FALSE(QFileInfo::exists(at("missing")));

    rivo::verifyDirectory(at("fresh"));
    EXPECT_TRUE(QFileInfo(at("fresh")).isDir());
}

TEST_F(FoldersTest, UncreatableFolderStillAnswersThePath)
{
    // No directory can be made below a plain file, so creation fails here. The path is still
    // returned and the handler stays silent, since it hears of a missing location and not of a
    // failed creation.
    writeFile(at("blocker"), "x");
    qputenv("XDG_DATA_HOME", QFile::encodeName(at("blocker/data")));
    EXPECT_EQ(rivo::applicationSupportFolder(), at("blocker/data/rivo"));
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(FoldersTest, NoLocationAtAllReportsTheMissingFolder)
{
    qunsetenv("HOME");
    EXPECT_TRUE(rivo::cacheFolder("rivoAgent").isEmpty());
    EXPECT_TRUE(rivo::applicationSupportFolder().isEmpty());
    EXPECT_TRUE(rivo::applicationSupportSubFolder("Torrents").isEmpty());
    // Three calls give three messages in call order; the subfolder call reports its parent, as it
    // has no message of its own.
    EXPECT_EQ(failures, QStringList({"Can't find Caches folder", "Can't find Application Support folder",
                                     "Can't find Application Support folder"}));

    // Either variable alone is enough for its own folder.
    failures.clear();
    QTemporaryDir cache;
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
    EXPECT_EQ(rivo::cacheFolder("rivoAgent"), cache.path() + "/rivoAgent");
    EXPECT_TRUE(failures.isEmpty());
}

using FoldersDeathTest = FoldersTest;

// GoogleTest runs suites whose name ends in DeathTest before the others, hence the alias of the
// fixture.
TEST_F(FoldersDeathTest, WithoutApplicationTheAlertGoesToStandardErrorAndTheProcessEnds)
{
    // In this style the child process starts the test binary anew and repeats the fixture and the
    // lines up to the EXPECT_EXIT, so those must work in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qunsetenv("HOME");
    // With the collecting handler still in place the call would return an empty path instead of
    // ending the process.
    rivo::setFolderFailureHandler(nullptr);
    EXPECT_EXIT(rivo::cacheFolder("rivoAgent"), testing::ExitedWithCode(1),
                "Alert: Can't find Caches folder");
}

TEST_F(FoldersDeathTest, APresenterThatCannotShowTheAlertLeavesItOnStandardError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qunsetenv("HOME");
    rivo::setFolderFailureHandler(nullptr);
    // Returning false tells the caller that no alert was shown.
    rivo::setFolderAlertPresenter([](const QString &, const QString &, const QString &) { return false; });
    EXPECT_EXIT(rivo::applicationSupportFolder(), testing::ExitedWithCode(1),
                "Alert: Can't find Application Support folder");
    // TearDown resets the failure handler but not the presenter, so the test has to do that
    // itself.
    rivo::setFolderAlertPresenter(nullptr);
}

// The characters in leave are exempt from escaping.
struct EscapeCase {
    const char *text;
    const char *leave;
    const char *expected; // fully encoded form, or nullptr for none
};

TEST(EscapedURL, EscapesWhatAnAddressMayNotHoldAndParsesAbsoluteAddresses)
{
    // With "#%" exempt, "a%20b.mp3#part 2" keeps its escape and its fragment mark, and the blank
    // becomes %20. With nothing exempt, "a#b" turns into "a%23b". No address results when a blank
    // is exempt and stays in, when a percent sign lacks its two hex digits, or when the scheme is
    // missing.
    const EscapeCase cases[] = {
        {"http://example.com/a b.mp3", "#%", "http://example.com/a%20b.mp3"},
        {"http://example.com/a%20b.mp3#part 2", "#%", "http://example.com/a%20b.mp3#part%202"},
        {"http://example.com/%23x#frag", "#%", "http://example.com/%23x#frag"},
        {"http://example.com/caf\xc3\xa9/\xe2\x82\xac", "#%", "http://example.com/caf%C3%A9/%E2%82%AC"},
        {"http://example.com/<\"{}|\\^`>", "#%", "http://example.com/%3C%22%7B%7D%7C%5C%5E%60%3E"},
        {"http://example.com/p?q=a+b&r=c;d$e,f@g!h~i*j'k(l)m", "#%",
         "http://example.com/p?q=a+b&r=c;d$e,f@g!h~i*j'k(l)m"},
        {"http://[::1]:8080/x", "#%", "http://[::1]:8080/x"},
        {"http://example.com/a#b", "", "http://example.com/a%23b"},
        {"http://example.com/100%", "", "http://example.com/100%25"},
        {"http://example.com/a b", " ", nullptr},
        {"http://example.com/%zz", "#%", nullptr},
        {"http://example.com/100%", "#%", nullptr},
        {"example.com/podcast.mp3", "#%", nullptr},
        {"/just/a/path", "#%", nullptr},
        {"", "#%", nullptr},
        {"mailto:someone@example.com", "#%", "mailto:someone@example.com"},
    };
    for (const EscapeCase &row : cases) {
        SCOPED_TRACE(row.text);
        const std::optional<QUrl> url =
            rivo::escapedURL(QString::fromUtf8(row.text), QString::fromUtf8(row.leave));
        if (row.expected == nullptr) {
            // The streamed text is evaluated just when the check fails, and then url does hold a
            // value.
            EXPECT_FALSE(url.has_value()) << url->toString().toStdString();
        } else {
            ASSERT_TRUE(url.has_value());
            // The default form of toString decodes some escapes, so the comparison asks for the
            // fully encoded one.
            EXPECT_EQ(url->toString(QUrl::FullyEncoded).toStdString(), row.expected);
        }
    }
}

TEST(EscapedURL, KeepsTheHostAndFragmentReadable)
{
    // The blank and the accented letter are escaped on the way in, and path() decodes them again.
    const std::optional<QUrl> url =
        rivo::escapedURL(QString::fromUtf8("http://example.com:8080/show notes/ep\xc3\xa9.mp3#t=10"), "#%");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->path(), QString::fromUtf8("/show notes/ep\xc3\xa9.mp3"));
    EXPECT_EQ(url->fragment(), "t=10");
}

} // namespace
