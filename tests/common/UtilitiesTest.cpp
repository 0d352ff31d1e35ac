/*
 * Checks the general helpers of the rivo namespace: whether an address counts as online, how a
 * date is worded, and the small sorting, centring and file size helpers. Some results hang on
 * process-wide state, namely the proxy variables, the default locale and the installed translator,
 * so scope objects set the first two for one test and put them back when they go. One online test
 * starts its own binary a second time with a flag variable set, and the look-ups take place in
 * that child.
 */
#include "common/Utilities.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <vector>
#include <optional>

namespace {

// Sets the proxy variables for one test and puts the previous values back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment()
    {
        for (const char *name : names) {
            // A variable that was unset is kept as nullopt, apart from one that was set but empty,
            // because the destructor has to unset the first and write back the second.
            saved.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
            qunsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (saved[i]) {
                qputenv(names[i], *saved[i]);
            } else {
                qunsetenv(names[i]);
            }
        }
    }
    static constexpr const char *names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                            "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};

private:
    // Runs parallel to names: saved[i] belongs to names[i], so both loops must go through the
    // array in the same order.
    std::vector<std::optional<QByteArray>> saved;
};

TEST(IsOnline, AResolvableHostIsOnline)
{
    ProxyEnvironment proxies;
    EXPECT_TRUE(rivo::isOnline("http://localhost"));
    EXPECT_TRUE(rivo::isOnline("http://127.0.0.1"));
    // A raw space in the path must not make the address count as one that does not parse.
    EXPECT_TRUE(rivo::isOnline("http://localhost/some path#frag"));
}

TEST(IsOnline, AnUnresolvableHostIsOfflineUnlessAProxyIsSet)
{
    ProxyEnvironment proxies;
    EXPECT_FALSE(rivo::isOnline("http://nonexistent.invalid"));
    for (const char *name : ProxyEnvironment::names) {
        SCOPED_TRACE(name);
        qputenv(name, "");
        EXPECT_FALSE(rivo::isOnline("http://nonexistent.invalid")) << "an empty variable is no proxy";
        qputenv(name, "http://127.0.0.1:3128");
        EXPECT_TRUE(rivo::isOnline("http://nonexistent.invalid"));
        // Unset again, so that the next turn tests its variable alone and not together with this
        // one.
        qunsetenv(name);
    }
}

// A name only the resolver can judge (not under ".invalid", not in /etc/hosts). The case runs again in
// a network namespace of its own, whose only link (loopback) is down: the look-up goes through the
// system's resolver configuration and fails there, and no query leaves this machine.
TEST(IsOnline, ANameTheResolverCannotFindIsOffline)
{
    const char *childFlag = "RIVO_RESOLVER_CHILD";
    // The same test body runs in two roles. The parent finds no flag and goes on to start the
    // child; the child finds it, does the look-ups and returns before it could start a child of
    // its own.
    if (qEnvironmentVariableIsSet(childFlag)) {
        ProxyEnvironment proxies;
        EXPECT_FALSE(rivo::isOnline("http://rivo-no-such-host.example"));
        EXPECT_FALSE(rivo::isOnline("http://rivo-no-such-host"));
        // The hosts file still answers in there, so the failure above is the resolver's own.
        EXPECT_TRUE(rivo::isOnline("http://localhost"));
        return;
    }
    QProcess child;
    // The child's environment replaces the inherited one as a whole, so it begins as a copy and
    // only gains the flag.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(childFlag), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // With -r the user is mapped to root in a new user namespace, which is what lets -n create the
    // network namespace without privileges.
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("-rn"), QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_filter=IsOnline.ANameTheResolverCannotFindIsOffline")});
    ASSERT_TRUE(child.waitForStarted(10000)) << "unshare (util-linux) is needed";
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A filter that matches no test also exits with 0, so the exit code alone would not show that
    // the child ran the case. Renaming this test means changing the filter too.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(IsOnline, AnAddressThatDoesNotParseIsOfflineEvenWithAProxy)
{
    // With a proxy set, a failed look-up can no longer be the reason for false; only the address
    // itself can.
    ProxyEnvironment proxies;
    qputenv("http_proxy", "http://127.0.0.1:3128");
    EXPECT_FALSE(rivo::isOnline("localhost"));
    EXPECT_FALSE(rivo::isOnline("http://localhost/%zz"));
    EXPECT_FALSE(rivo::isOnline(""));
}

// The locale for one test; the previous default comes back afterwards.
class LocaleScope {
public:
    explicit LocaleScope(const QLocale &locale) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(saved); }

private:
    // Default-constructed before the constructor body runs, so it copies the default locale that
    // setDefault is about to replace.
    QLocale saved;
};

TEST(DateStrings, NearDaysUseTheWordsOtherDaysTheShortDate)
{
    for (const QLocale &locale :
         {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)}) {
        SCOPED_TRACE(locale.name().toStdString());
        const LocaleScope scope(locale);
        const QDate today = QDate::currentDate();
        const QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
        const auto at = [](QDate day, QTime time) { return QDateTime(day, time, Qt::LocalTime); };
        const auto clock = [&](QTime time) { return locale.toString(time, timeFormat); };

        // 23:59:30 has to read 23:59: the seconds are cut off, not rounded up into the next day.
        EXPECT_EQ(rivo::commonDateStringWithRelative(at(today.addDays(-1), QTime(23, 59, 30))),
                  "Yesterday, " + clock(QTime(23, 59)));
        EXPECT_EQ(rivo::commonDateStringWithRelative(at(today, QTime(0, 0))), "Today, " + clock(QTime(0, 0)));
        EXPECT_EQ(rivo::commonDateStringWithRelative(at(today.addDays(1), QTime(9, 5))),
                  "Tomorrow, " + clock(QTime(9, 5)));
        const QDate yearAgo = today.addYears(-1);
        EXPECT_EQ(rivo::commonDateStringWithRelative(at(yearAgo, QTime(14, 5, 59))),
                  locale.toString(yearAgo, QLocale::ShortFormat) + ", " + clock(QTime(14, 5)));
        EXPECT_EQ(rivo::commonDateStringWithRelative(at(today.addDays(2), QTime(8, 0))),
                  locale.toString(today.addDays(2), QLocale::ShortFormat) + ", " + clock(QTime(8, 0)));
        // A UTC instant is shown on the local calendar.
        EXPECT_EQ(rivo::commonDateStringWithRelative(at(today, QTime(12, 0)).toUTC()),
                  "Today, " + clock(QTime(12, 0)));
    }
}

TEST(DateStrings, TheSecondsAreDroppedFromTheTimeFormat)
{
    const QDateTime date(QDate(2001, 2, 3), QTime(16, 7, 8), Qt::LocalTime);
    {
        const LocaleScope scope(QLocale(QLocale::German, QLocale::Germany));
        EXPECT_EQ(rivo::commonDateStringWithRelative(date), "03.02.01, 16:07");
    }
    {
        // The C locale's short time format carries seconds.
        const LocaleScope scope(QLocale::c());
        // Guards the premise: if this format had no seconds, the expectation below would hold
        // without anything being dropped.
        ASSERT_TRUE(QLocale::c().timeFormat(QLocale::ShortFormat).contains(":ss"));
        EXPECT_EQ(rivo::commonDateStringWithRelative(date), "3 Feb 2001, 16:07");
    }
}

// Stands in for a translation file: answers the words of one table.
class DayWords : public QTranslator {
public:
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "CommonUtilities") != 0) {
            return QString();
        }
        if (qstrcmp(sourceText, "Today") == 0) {
            return QStringLiteral("heute");
        }
        if (qstrcmp(sourceText, "Yesterday") == 0) {
            return QStringLiteral("vor einem tag");
        }
        // A null string means no translation, and Qt then falls back to the source text. That is
        // why "Tomorrow" stays English in the test below.
        return QString();
    }
    // A translator with no file loaded reports itself empty, and installTranslator would then
    // return false and stop the test at its assertion.
    bool isEmpty() const override { return false; }
};

TEST(DateStrings, TheDayWordsAreTranslatedAndCapitalised)
{
    const LocaleScope scope(QLocale(QLocale::German, QLocale::Germany));
    DayWords words;
    ASSERT_TRUE(QCoreApplication::installTranslator(&words));
    const QDate today = QDate::currentDate();
    EXPECT_EQ(rivo::commonDateStringWithRelative(QDateTime(today, QTime(7, 8, 9), Qt::LocalTime)),
              "Heute, 07:08");
    // The capital goes on each word of the translation, not just the first: "vor einem tag"
    // becomes "Vor Einem Tag".
    EXPECT_EQ(rivo::commonDateStringWithRelative(QDateTime(today.addDays(-1), QTime(7, 8), Qt::LocalTime)),
              "Vor Einem Tag, 07:08");
    EXPECT_EQ(rivo::commonDateStringWithRelative(QDateTime(today.addDays(1), QTime(7, 8), Qt::LocalTime)),
              "Tomorrow, 07:08");
    QCoreApplication::removeTranslator(&words);
}

TEST(Formatting, SimpleSortComparesOnlyStrings)
{
    EXPECT_LT(rivo::simpleSort(QString("apple"), QString("Banana"), nullptr), 0);
    EXPECT_GT(rivo::simpleSort(QString("banana"), QString("Apple"), nullptr), 0);
    EXPECT_EQ(rivo::simpleSort(QString("Apple"), QString("aPPLE"), nullptr), 0);
    // Unless both values are strings the result is 0, so such pairs count as equal, even 3 and 5.
    EXPECT_EQ(rivo::simpleSort(QString("a"), 5, nullptr), 0);
    EXPECT_EQ(rivo::simpleSort(3, 5, nullptr), 0);
    EXPECT_EQ(rivo::simpleSort(QVariant(), QString("a"), nullptr), 0);
}

TEST(Formatting, CenterRectIgnoresTheInnerOrigin)
{
    EXPECT_EQ(rivo::centerRect(QRectF(0, 0, 10, 10), QRectF(0, 0, 100, 50)), QRectF(45, 20, 10, 10));
    // Only the inner size counts: x is 10 + (100 - 10) / 2 = 55 and y is 20 + (50 - 10) / 2 = 40,
    // wherever the inner rectangle stood. An inner rectangle larger than the outer one sticks out
    // evenly, as the negative origin below shows.
    EXPECT_EQ(rivo::centerRect(QRectF(300, 300, 10, 10), QRectF(10, 20, 100, 50)), QRectF(55, 40, 10, 10));
    EXPECT_EQ(rivo::centerRect(QRectF(0, 0, 30, 20), QRectF(0, 0, 10, 10)), QRectF(-10, -5, 30, 20));
}

TEST(Formatting, FileSizesTruncateToOneDecimal)
{
    struct Case {
        std::uint64_t size;
        const char *text;
    };
    // The pairs sit on either side of a step: 1126 / 1024 is 1.0996 and gives 1.0, 1127 / 1024 is
    // 1.1006 and gives 1.1. Gb is the largest unit, so 2^40 stays 1024.0 Gb. The last row would
    // read 17179869184.0 if the size went through a double, which rounds it up to 2^64.
    const Case cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 Kb"},
        {1126, "1.0 Kb"},
        {1127, "1.1 Kb"},
        {2047, "1.9 Kb"},
        {1048575, "1023.9 Kb"},
        {1048576, "1.0 Mb"},
        {1073741823, "1023.9 Mb"},
        {1073741824, "1.0 Gb"},
        {5ULL * 1073741824, "5.0 Gb"},
        {1ULL << 40, "1024.0 Gb"},
        {UINT64_MAX, "17179869183.9 Gb"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.size);
        EXPECT_EQ(rivo::stringForFileSize(row.size).toStdString(), row.text);
    }
}

} // namespace
