/*
 * Checks rivo's text helpers: comparison and trimming, recognition of addresses, MD5, clipboard
 * text, XML and HTML conversion, and timestamps. Many tests walk a local table of inputs and
 * expected results, with SCOPED_TRACE naming the row that failed. One test goes through the real
 * clipboard and so needs a QGuiApplication to exist before it runs. The timestamp tests repeat in
 * several time zones through a fixture that changes TZ for the whole process and puts it back
 * afterwards.
 */
#include "common/StringExtensions.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

namespace {

TEST(StringExtensions, CaseInsensitiveComparisonAndContainment)
{
    EXPECT_TRUE(rivo::isSortaEqualTo("Podcast", "pODCAST"));
    EXPECT_FALSE(rivo::isSortaEqualTo("Podcast", "Podcasts"));
    // The bytes C3 89 and C3 A9 are the capital and small form of the same accented letter, so
    // case folding must reach beyond ASCII.
    EXPECT_TRUE(
        rivo::isSortaEqualTo(QString::fromUtf8("\xc3\x89t\xc3\xa9"), QString::fromUtf8("\xc3\xa9T\xc3\x89")));

    EXPECT_TRUE(rivo::substr("Episode12.MP4", ".mp"));
    EXPECT_TRUE(rivo::substr("abc", "ABC"));
    EXPECT_FALSE(rivo::substr("abc", "abcd"));
    // An empty search text counts as not found, unlike in QString::contains, which answers true
    // for it.
    EXPECT_FALSE(rivo::substr("abc", ""));
}

TEST(StringExtensions, TrimWhitespaceRemovesBlanksAndLineBreaksAtBothEnds)
{
    // Just the ends are trimmed; the two blanks between the letters stay.
    EXPECT_EQ(rivo::trimWhitespace(" \t\r\n a  b \n\t "), "a  b");
    EXPECT_EQ(rivo::trimWhitespace("   "), "");
}

TEST(StringExtensions, ImageAndMediaAddressesAreFoundAnywhereIgnoringCase)
{
    struct Case {
        const char *text;
        bool expected;
    };
    // A dotted ending counts wherever it stands, so "a.png/b" matches although the path goes on,
    // while "/png" without its dot does not.
    const Case cases[] = {
        {"http://example.com/cover.PNG", true}, {"http://example.com/a.png/b", true},
        {"http://example.com/show.mp3", true},  {"http://example.com/show.mpeg?x=1", true},
        {"http://example.com/page.jpeg", true}, {"http://example.com/Doc.PDF", true},
        {"http://example.com/clip.mov", true},  {"http://example.com/feed.xml", false},
        {"http://example.com/png", false},      {"", false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(rivo::imageURL(row.text), row.expected);
    }
}

TEST(StringExtensions, ValidSchemesAreCaseSensitivePrefixes)
{
    struct Case {
        const char *text;
        bool expected;
    };
    // The colon belongs to the prefix: "ftp:" alone passes and "ftp//x" fails. Capitals, a leading
    // blank and the file scheme are refused.
    const Case cases[] = {
        {"http://example.com", true},
        {"https://example.com", true},
        {"HTTP://example.com", false},
        {"file:///tmp/x", false},
        {"feed:http://x", true},
        {"mailto:a@b", true},
        {"data:text/plain,x", true},
        {"ftp:", true},
        {"ftp//x", false},
        {"news:comp", true},
        {"nntp:x", true},
        {"ldap:x", true},
        {" http://x", false},
        {"", false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(rivo::validURLScheme(row.text), row.expected);
    }
}

TEST(StringExtensions, MD5MatchesTheReferenceSuite)
{
    struct Case {
        const char *text;
        const char *digest;
    };
    // The digest is written as 32 lower-case hex digits, and the empty text has one too.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(rivo::MD5(row.text).toStdString(), row.digest);
    }
}

TEST(StringExtensions, MD5DigestsEveryUtf8Byte)
{
    // "é" is the two bytes C3 A9; digesting one Latin-1 byte would give 3406877694691ddd1dfb0aca54681407.
    EXPECT_EQ(rivo::MD5(QString::fromUtf8("\xc3\xa9")).toStdString(), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
    // The literal is split because a hex escape takes in all hex digits that follow: "\x9fe" would
    // be read as one escape, since e is a hex digit.
    EXPECT_EQ(rivo::MD5(QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                          "e"))
                  .toStdString(),
              "49c5f675b49037b6044b803ac9d1a6d7");
}

TEST(StringExtensions, ClipboardTextRules)
{
    struct Case {
        const char *text;
        const char *expected; // nullptr for none
    };
    const Case cases[] = {
        {"example.com/feed.xml", "http://example.com/feed.xml"},
        {"https://example.com/a?b=c&d=e#f", "https://example.com/a?b=c&d=e#f"},
        {"ftp://host.example/pub", "ftp://host.example/pub"},
        {"user@mail.example.com", "http://user@mail.example.com"},
        {"\xc3\xa9t\xc3\xa9.example/\xd0\xb6", "http://\xc3\xa9t\xc3\xa9.example/\xd0\xb6"},
        {"\xf0\x9d\x90\x80.example", "http://\xf0\x9d\x90\x80.example"}, // a letter outside the BMP
        {"example.com/a b", nullptr},
        {"example.com/a\tb", nullptr},
        {"example.com/<b>", nullptr},
        {"localhost:8080/x", nullptr},
        {"http://localhost", nullptr},
        {"\xf0\x9f\x98\x80.example", nullptr}, // an emoji is no letter
        {"", nullptr},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        const std::optional<QString> url = rivo::URLFromClipboardText(QString::fromUtf8(row.text));
        if (row.expected == nullptr) {
            EXPECT_FALSE(url.has_value());
        } else {
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(url->toStdString(), row.expected);
        }
    }
}

TEST(StringExtensions, URLWithClipboardReadsThePlainTextOfTheClipboard)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    ASSERT_NE(clipboard, nullptr);
    clipboard->setText("example.com/podcast.xml");
    EXPECT_EQ(rivo::URLWithClipboard(), std::optional<QString>("http://example.com/podcast.xml"));
    // This text fails twice over, by its missing period and by its blanks.
    clipboard->setText("no period here");
    EXPECT_EQ(rivo::URLWithClipboard(), std::nullopt);
    clipboard->clear();
    EXPECT_EQ(rivo::URLWithClipboard(), std::nullopt);
}

TEST(StringExtensions, DecodeXMLDecodesExactlyOneLevel)
{
    struct Case {
        const char *text;
        const char *expected;
    };
    // Decoded output is not read again: "&amp;lt;" stops at "&lt;", and so does "&#38;lt;". The
    // carriage return &#13; comes out as a line feed. Unknown entities, a lone ampersand and an
    // entity without its semicolon stay as they are.
    const Case cases[] = {
        {"&amp;lt;", "&lt;"},
        {"&lt;b&gt; &quot;x&quot; &apos;y&apos;", "<b> \"x\" 'y'"},
        {"a&#13;b", "a\nb"},
        {"&#38;&#60;&#34;&#62;&#39;", "&<\">'"},
        {"&#38;lt;", "&lt;"},
        {"&unknown; & &amp", "&unknown; & &amp"},
        {"", ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(rivo::decodeXML(row.text).toStdString(), row.expected);
    }
}

TEST(StringExtensions, EncodeXMLEscapesTheFiveSpecialCharacters)
{
    EXPECT_EQ(rivo::encodeXML("a < b & c > d").toStdString(), "a &lt; b &amp; c &gt; d");
    EXPECT_EQ(rivo::encodeXML("\"'").toStdString(), "&quot;&apos;");
    // Existing entities are not recognised, so encoding a text twice escapes it twice.
    EXPECT_EQ(rivo::encodeXML("&lt;").toStdString(), "&amp;lt;");
    // Decoding undoes one encoding, which holds because both sides handle the same five
    // characters.
    EXPECT_EQ(rivo::decodeXML(rivo::encodeXML("<a href=\"x\">&'</a>")).toStdString(), "<a href=\"x\">&'</a>");
}

TEST(StringExtensions, TrimHTMLReplacesEachTagByOneBlank)
{
    struct Case {
        const char *text;
        const char *expected;
    };
    // The four tags of the first row give four blanks, two of them together at the end. Angle
    // brackets nest: in "x<a<b>c>y" the first closing bracket ends just the inner tag, so "c>" is
    // dropped too and one blank remains. An unclosed tag swallows the rest without leaving a
    // blank, and a closing bracket outside a tag is plain text.
    const Case cases[] = {
        {"<p>Hi<b>there</b></p>", " Hi there  "},
        {"a > b", "a > b"},
        {"x<a<b>c>y", "x y"},
        {"before<unclosed tag", "before"},
        {"<>", " "},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(rivo::trimHTML(row.text).toStdString(), row.expected);
    }
}

TEST(StringExtensions, WhiteWashMakesOneLine)
{
    struct Case {
        const char *text;
        const char *expected;
    };
    // A run of line breaks becomes one "... " and absorbs the blanks around it, so "a \n\n\n b"
    // gives "a... b". Other runs of blanks and tabs shrink to one blank. A break at the very start
    // is marked as well.
    const Case cases[] = {
        {"first line\r\nsecond line", "first line... second line"},
        {"a\t\t b     c", "a b c"},
        {"a \n\n\n b", "a... b"},
        {"a\r\rb", "a... b"},
        {"\nlead", "... lead"},
        {"one line", "one line"},
        {"", ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(rivo::whiteWash(row.text).toStdString(), row.expected);
    }
}

// Runs the timestamp table in several zones, so that a reading that depends on the machine's zone fails.
class ParseDateTest : public testing::TestWithParam<const char *> {
protected:
    // The old zone is saved before it is replaced, and tzset makes the C library read the new
    // value; without it, local times could still follow the previous zone.
    void SetUp() override
    {
        savedZone = qEnvironmentVariableIsSet("TZ") ? std::optional(qgetenv("TZ")) : std::nullopt;
        qputenv("TZ", GetParam());
        tzset();
    }
    void TearDown() override
    {
        if (savedZone) {
            qputenv("TZ", *savedZone);
        } else {
            qunsetenv("TZ");
        }
        // Needed after the restore as well, or later tests could go on in the zone of this one.
        tzset();
    }
    // Empty when TZ was not set, so that TearDown removes the variable instead of setting it to an
    // empty value.
    std::optional<QByteArray> savedZone;
};

TEST_P(ParseDateTest, TimestampsWithZoneGiveTheirInstant)
{
    struct Case {
        const char *text;
        QDateTime expected; // UTC
    };
    // Seconds are optional, and dashes and colons may be left out. The offset is subtracted to
    // reach UTC: 15:30+0100 is 14:30, and 23:30-0130 on 31 December is 01:00 on 1 January of the
    // next year.
    const Case cases[] = {
        {"2006-01-02T15:30:00Z", QDateTime(QDate(2006, 1, 2), QTime(15, 30), Qt::UTC)},
        {"2006-01-02T15:30Z", QDateTime(QDate(2006, 1, 2), QTime(15, 30), Qt::UTC)},
        {"20060102T153045Z", QDateTime(QDate(2006, 1, 2), QTime(15, 30, 45), Qt::UTC)},
        {"2006-07-02T15:30:00Z", QDateTime(QDate(2006, 7, 2), QTime(15, 30), Qt::UTC)},
        {"2006-01-02T15:30:00+0100", QDateTime(QDate(2006, 1, 2), QTime(14, 30), Qt::UTC)},
        {"2006-01-02T15:30+0100", QDateTime(QDate(2006, 1, 2), QTime(14, 30), Qt::UTC)},
        {"20060102T1530-0500", QDateTime(QDate(2006, 1, 2), QTime(20, 30), Qt::UTC)},
        {"20060102T153059+0000", QDateTime(QDate(2006, 1, 2), QTime(15, 30, 59), Qt::UTC)},
        {"2006-12-31T23:30:00-0130", QDateTime(QDate(2007, 1, 1), QTime(1, 0), Qt::UTC)},
        {"2008-02-29T12:00:00Z", QDateTime(QDate(2008, 2, 29), QTime(12, 0), Qt::UTC)},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        const std::optional<QDateTime> date = rivo::parseDate(row.text);
        ASSERT_TRUE(date.has_value());
        EXPECT_EQ(date->toUTC(), row.expected) << date->toUTC().toString(Qt::ISODate).toStdString();
        // Comparing two QDateTime values compares instants, so the check above would pass for a
        // UTC result too; that the date comes back in local time needs a check of its own.
        EXPECT_EQ(date->timeSpec(), Qt::LocalTime);
    }
}

// A date without a time names no instant until a zone is chosen, and the machine's zone is used.
// In Berlin, midnight on 2 January 2006 is 23:00 UTC on 1 January, so the expected value is built
// in local time.
TEST_P(ParseDateTest, DateOnlyIsLocalMidnight)
{
    for (const char *text : {"2006-01-02", "20060102"}) {
        SCOPED_TRACE(text);
        const std::optional<QDateTime> date = rivo::parseDate(text);
        ASSERT_TRUE(date.has_value());
        EXPECT_EQ(*date, QDateTime(QDate(2006, 1, 2), QTime(0, 0), Qt::LocalTime));
        EXPECT_EQ(date->toLocalTime().time(), QTime(0, 0));
    }
}

// The whole text has to match a form: a valid date followed by one more digit is refused, and
// fields out of range are not carried over into the next day or month.
TEST_P(ParseDateTest, TextsThatMatchNoFormatGiveNone)
{
    for (const char *text : {
             "Tue, 03 Jan 2006 10:00:00 GMT", // contains a T, matches no format
             "2006-01-02T15:30:00+01:00",     // the offset has no colon in these forms
             "2006-01-02T15:30:00",           // no zone at all
             "2006-01-02T15:30:00z",          // the Z must match itself
             "2006-01-02T15:30:00.123Z",      // fractions are not part of the forms
             "2006-13-02T15:30:00Z",          // month 13
             "2006-02-30",                    // no 30 February
             "2006-01-02T24:00:00Z",          // hour 24
             "2006-01-02T15:60Z",             // minute 60
             "2006-01-02T15:30:00+2400",      // offset out of range
             "2006-01-02T15:30:00+01",        // offset cut short
             "2006-01-0",                     // cut short
             "2006-01-023",                   // one digit too many
             "200601",                        // cut short
             "T",
             "Z",
             "TZ",
             "",
             "-",
             "20060102T",
             "20060102TZ",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(rivo::parseDate(text), std::nullopt);
    }
}

TEST_P(ParseDateTest, NeverReadsPastTheEndOfItsInput)
{
    // Every prefix of a valid timestamp is handled without reading beyond it (the sanitizer watches).
    const QString full = QStringLiteral("2006-01-02T15:30:00+0100");
    // The loop stops one short of the full timestamp, which would be valid. Among the prefixes
    // just the ten characters of the date form a complete text; "2006-01-02T15:30" still lacks its
    // zone.
    for (qsizetype length = 0; length < full.size(); ++length) {
        // The prefix is a string of its own, so the rest of the timestamp does not lie behind it
        // in memory, where a read too far would go unnoticed.
        const QString prefix = full.left(length);
        SCOPED_TRACE(prefix.toStdString());
        EXPECT_EQ(rivo::parseDate(prefix).has_value(), prefix == "2006-01-02");
    }
}

// The zones lie on both sides of UTC, and Kolkata and Chatham have offsets that are not whole
// hours, which exposes arithmetic that counts in hours alone.
INSTANTIATE_TEST_SUITE_P(Zones, ParseDateTest,
                         testing::Values("UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata",
                                         "Pacific/Chatham"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             // GoogleTest accepts just letters, digits and underscores in these
                             // names, so "Europe/Berlin" becomes "Europe_Berlin".
                             std::string name = info.param;
                             for (char &c : name) {
                                 if (c == '/') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
