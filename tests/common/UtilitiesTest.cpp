#include "common/Utilities.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QTranslator>
#include <QWidget>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// Sets the proxy variables for one test and puts the previous values back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment()
    {
        for (const char *name : names) {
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
    std::vector<std::optional<QByteArray>> saved;
};

TEST(IsOnline, AResolvableHostIsOnline)
{
    ProxyEnvironment proxies;
    EXPECT_TRUE(rivo::isOnline("http://localhost"));
    EXPECT_TRUE(rivo::isOnline("http://127.0.0.1"));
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
        qunsetenv(name);
    }
}

// A name only the resolver can judge (not under ".invalid", not in /etc/hosts). The case runs again in
// a network namespace of its own, whose only link (loopback) is down: the look-up goes through the
// system's resolver configuration and fails there, and no query leaves this machine.
TEST(IsOnline, ANameTheResolverCannotFindIsOffline)
{
    const char *childFlag = "RIVO_RESOLVER_CHILD";
    if (qEnvironmentVariableIsSet(childFlag)) {
        ProxyEnvironment proxies;
        EXPECT_FALSE(rivo::isOnline("http://rivo-no-such-host.example"));
        EXPECT_FALSE(rivo::isOnline("http://rivo-no-such-host"));
        // The hosts file still answers in there, so the failure above is the resolver's own.
        EXPECT_TRUE(rivo::isOnline("http://localhost"));
        return;
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(childFlag), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("-rn"), QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_filter=IsOnline.ANameTheResolverCannotFindIsOffline")});
    ASSERT_TRUE(child.waitForStarted(10000)) << "unshare (util-linux) is needed";
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(IsOnline, AnAddressThatDoesNotParseIsOfflineEvenWithAProxy)
{
    ProxyEnvironment proxies;
    qputenv("http_proxy", "http://127.0.0.1:3128");
    EXPECT_FALSE(rivo::isOnline("localhost"));
    EXPECT_FALSE(rivo::isOnline("http://localhost/%zz"));
    EXPECT_FALSE(rivo::isOnline(""));
}

// A menu of items, each with an optional submenu, built from titles; everything is owned by the menu.
std::unique_ptr<QMenu> makeMenu(const QList<std::pair<QString, QStringList>> &items)
{
    auto menu = std::make_unique<QMenu>();
    for (const auto &[title, subTitles] : items) {
        if (subTitles.isEmpty()) {
            menu->addAction(title);
        } else {
            QMenu *submenu = menu->addMenu(title);
            for (const QString &subTitle : subTitles) {
                submenu->addAction(subTitle);
            }
        }
    }
    return menu;
}

QAction *item(QMenu *menu, int index)
{
    return menu->actions().at(index);
}

QMenu *sub(QMenu *menu, int index)
{
    return QMenu::menuInAction(item(menu, index));
}

void turnOn(QAction *action)
{
    action->setCheckable(true);
    action->setChecked(true);
}

QList<bool> states(QMenu *menu)
{
    QList<bool> result;
    for (const QAction *action : menu->actions()) {
        result.append(action->isChecked());
    }
    return result;
}

TEST(Menus, SelectAtIndexFallsBackToTheFirstItem)
{
    const auto menu = makeMenu({{"a", {}}, {"b", {}}, {"c", {}}});
    for (const auto &[index, expected] : {std::pair{1, 1}, {2, 2}, {-1, 0}, {3, 0}, {100, 0}, {0, 0}}) {
        SCOPED_TRACE(index);
        rivo::selectMenuItemAtIndex(index, menu.get());
        EXPECT_EQ(rivo::getSelectedMenuItem(menu.get()), expected);
        EXPECT_EQ(states(menu.get()).count(true), 1);
    }
    const auto empty = makeMenu({});
    rivo::selectMenuItemAtIndex(0, empty.get());
    EXPECT_TRUE(empty->actions().isEmpty());
}

TEST(Menus, SelectedItemAndTitle)
{
    const auto menu = makeMenu({{"a", {}}, {"b", {}}, {"c", {}}});
    EXPECT_EQ(rivo::getSelectedMenuItem(menu.get()), 0);
    EXPECT_TRUE(rivo::getSelectedMenuItemTitle(menu.get()).isNull());

    rivo::selectMenuItemWithTitle("c", menu.get());
    EXPECT_EQ(rivo::getSelectedMenuItem(menu.get()), 2);
    EXPECT_EQ(rivo::getSelectedMenuItemTitle(menu.get()), "c");

    rivo::selectMenuItemWithTitle("C", menu.get()); // titles compare case-sensitively
    EXPECT_EQ(states(menu.get()), QList<bool>({false, false, false}));

    turnOn(item(menu.get(), 1));
    turnOn(item(menu.get(), 2));
    EXPECT_EQ(rivo::getSelectedMenuItemTitle(menu.get()), "b");
    rivo::uncheckMenu(menu.get());
    EXPECT_EQ(states(menu.get()), QList<bool>({false, false, false}));
}

TEST(Menus, UncheckMenuLeavesSubmenusAlone)
{
    const auto menu = makeMenu({{"a", {"x", "y"}}});
    turnOn(item(menu.get(), 0));
    turnOn(item(sub(menu.get(), 0), 1));
    rivo::uncheckMenu(menu.get());
    EXPECT_FALSE(item(menu.get(), 0)->isChecked());
    EXPECT_TRUE(item(sub(menu.get(), 0), 1)->isChecked());
}

TEST(Menus, SelectionFromMenuStopsAtTheFirstItemThatIsOn)
{
    const auto menu = makeMenu({{"plain", {}}, {"a", {"x", "y"}}, {"b", {"z"}}});
    int index = -7;
    int subIndex = -7;
    rivo::getSelectionFromMenu(menu.get(), &index, &subIndex);
    EXPECT_EQ(index, -7);
    EXPECT_EQ(subIndex, -7);

    turnOn(item(menu.get(), 1));
    turnOn(item(menu.get(), 2));
    turnOn(item(sub(menu.get(), 2), 0));
    rivo::getSelectionFromMenu(menu.get(), &index, &subIndex);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(subIndex, -7) << "the first item that is on has nothing on in its submenu";

    turnOn(item(sub(menu.get(), 1), 1));
    rivo::getSelectionFromMenu(menu.get(), &index, &subIndex);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(subIndex, 1);

    // An item without a submenu counts as one with an empty submenu.
    rivo::uncheckMenu(menu.get());
    turnOn(item(menu.get(), 0));
    index = subIndex = -7;
    rivo::getSelectionFromMenu(menu.get(), &index, &subIndex);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(subIndex, -7);
}

TEST(Menus, SelectedTitlesGoOnUntilASubmenuItemIsOn)
{
    const auto menu = makeMenu({{"a", {"x"}}, {"plain", {}}, {"b", {"y", "z"}}, {"c", {"w"}}});
    QString title = "unset";
    QString subTitle = "unset";
    turnOn(item(menu.get(), 0));
    turnOn(item(menu.get(), 1));
    turnOn(item(menu.get(), 3));
    rivo::getSelectedTitlesFromMenu(menu.get(), &title, &subTitle);
    EXPECT_EQ(title, "c") << "without a submenu item on, the last item that is on wins";
    EXPECT_EQ(subTitle, "unset");

    turnOn(item(menu.get(), 2));
    turnOn(item(sub(menu.get(), 2), 1));
    turnOn(item(sub(menu.get(), 3), 0));
    rivo::getSelectedTitlesFromMenu(menu.get(), &title, &subTitle);
    EXPECT_EQ(title, "b");
    EXPECT_EQ(subTitle, "z");
}

TEST(Menus, SelectWithTitlesTurnsOnBothOrNothing)
{
    const auto menu = makeMenu({{"Music", {"Rock", "Jazz"}}, {"plain", {}}, {"Video", {"News"}}});
    turnOn(item(menu.get(), 1));
    turnOn(item(sub(menu.get(), 2), 0));

    EXPECT_EQ(rivo::selectMenuItemWithTitles("Music", "Blues", menu.get()), nullptr);
    EXPECT_EQ(states(menu.get()), QList<bool>({false, false, false}));
    EXPECT_EQ(states(sub(menu.get(), 2)), QList<bool>({false})) << "every submenu has been set off";

    QAction *jazz = rivo::selectMenuItemWithTitles("Music", "Jazz", menu.get());
    ASSERT_EQ(jazz, item(sub(menu.get(), 0), 1));
    EXPECT_EQ(states(menu.get()), QList<bool>({true, false, false}));
    EXPECT_EQ(states(sub(menu.get(), 0)), QList<bool>({false, true}));

    EXPECT_EQ(rivo::selectMenuItemWithTitles("Nope", "Jazz", menu.get()), nullptr);
    EXPECT_EQ(states(sub(menu.get(), 0)), QList<bool>({false, false}));
}

TEST(Menus, SelectWithTitlesRemembersTheLastMatches)
{
    // Two items share a title; only the first has the sub-title. The later item is turned on together with
    // the submenu item remembered from the earlier one.
    const auto menu = makeMenu({{"Same", {"Sub", "Sub"}}, {"Same", {"Other"}}});
    QAction *found = rivo::selectMenuItemWithTitles("Same", "Sub", menu.get());
    EXPECT_EQ(found, item(sub(menu.get(), 0), 1));
    EXPECT_EQ(states(menu.get()), QList<bool>({false, true}));
    EXPECT_EQ(states(sub(menu.get(), 0)), QList<bool>({false, true}));
}

TEST(Menus, RemoveMenuKeepsAtMostTheFirstItem)
{
    const auto one = makeMenu({{"only", {}}});
    rivo::removeMenu(one.get(), true);
    EXPECT_EQ(one->actions().size(), 1);
    rivo::removeMenu(one.get(), false);
    EXPECT_TRUE(one->actions().isEmpty());

    const auto menu = makeMenu({{"first", {}}, {"sub", {"x"}}, {"last", {}}});
    QPointer<QMenu> submenu = sub(menu.get(), 1);
    rivo::removeMenu(menu.get(), true);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(item(menu.get(), 0)->text(), "first");
    EXPECT_TRUE(submenu.isNull()) << "a submenu the menu owned goes with its item";

    // An item that belongs to someone else is only taken out of the menu.
    QAction foreign("foreign");
    menu->addAction(&foreign);
    rivo::removeMenu(menu.get(), false);
    EXPECT_TRUE(menu->actions().isEmpty());
    EXPECT_EQ(foreign.text(), "foreign");
}

class Receiver : public QObject {
    Q_OBJECT
public:
    int calls = 0;
public Q_SLOTS:
    void chosen() { ++calls; }
};

TEST(Menus, SetupMenusReplaceTheItemsAndConnectTheAction)
{
    const auto menu = makeMenu({{"All", {}}, {"old", {}}});
    Receiver receiver;
    rivo::setupMenu({"one", "two"}, menu.get(), true, &receiver, SLOT(chosen()));
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(item(menu.get(), 0)->text(), "All");
    EXPECT_EQ(item(menu.get(), 1)->text(), "one");
    EXPECT_EQ(item(menu.get(), 2)->text(), "two");
    EXPECT_TRUE(item(menu.get(), 2)->shortcut().isEmpty());
    item(menu.get(), 2)->trigger();
    EXPECT_EQ(receiver.calls, 1);

    const QList<QVariantMap> records = {
        {{"name", "Rock"}}, {{"name", "Jazz"}, {"other", "x"}}, {{"other", "y"}}};
    rivo::setupMenuWithKey(records, "name", menu.get(), false, &receiver, SLOT(chosen()));
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(item(menu.get(), 0)->text(), "Rock");
    EXPECT_EQ(item(menu.get(), 1)->text(), "Jazz");
    EXPECT_EQ(item(menu.get(), 2)->text(), "");
    item(menu.get(), 0)->trigger();
    EXPECT_EQ(receiver.calls, 2);

    rivo::setupMenu({}, menu.get(), false, nullptr, nullptr);
    EXPECT_TRUE(menu->actions().isEmpty());
}

TEST(Menus, SetupPopUpMenuWithKey)
{
    QComboBox popUp;
    popUp.addItems({"Keep", "drop", "drop"});
    const QList<QVariantMap> records = {{{"title", "A"}}, {{"title", "B"}}};
    rivo::setupPopUpMenuWithKey(records, "title", &popUp, true);
    ASSERT_EQ(popUp.count(), 3);
    EXPECT_EQ(popUp.itemText(0), "Keep");
    EXPECT_EQ(popUp.itemText(1), "A");
    EXPECT_EQ(popUp.itemText(2), "B");
    rivo::setupPopUpMenuWithKey(records, "title", &popUp, false);
    ASSERT_EQ(popUp.count(), 2);
    EXPECT_EQ(popUp.itemText(0), "A");
}

TEST(Views, VisibilityOfDirectSubviews)
{
    QWidget view;
    auto *child = new QLabel("child", &view);
    auto *grandChild = new QLabel("grand child", child);
    rivo::toggleSubViewVisibility(&view, true);
    EXPECT_TRUE(child->isHidden());
    EXPECT_FALSE(grandChild->isHidden());
    rivo::toggleSubViewVisibility(&view, false);
    EXPECT_FALSE(child->isHidden());
}

TEST(Views, FirstEditableTextField)
{
    QWidget view;
    new QLabel("label", &view);
    auto *readOnly = new QLineEdit(&view);
    readOnly->setReadOnly(true);
    auto *container = new QWidget(&view);
    new QLineEdit(container); // not a direct subview
    EXPECT_EQ(rivo::getFirstTextField(&view), nullptr);
    auto *editable = new QLineEdit(&view);
    new QLineEdit(&view);
    EXPECT_EQ(rivo::getFirstTextField(&view), editable);
}

TEST(Views, RemovedSubviewsStayAliveForTheCaller)
{
    QWidget container;
    auto *first = new QLabel("first", &container);
    auto *second = new QLineEdit(&container);
    QList<QWidget *> removed = rivo::removeSubViews(&container);
    std::vector<std::unique_ptr<QWidget>> owned(removed.begin(), removed.end());
    EXPECT_EQ(removed, QList<QWidget *>({first, second}));
    EXPECT_TRUE(container.findChildren<QWidget *>().isEmpty());
    EXPECT_EQ(first->parent(), nullptr);
    EXPECT_EQ(first->text(), "first");
}

// The locale for one test; the previous default comes back afterwards.
class LocaleScope {
public:
    explicit LocaleScope(const QLocale &locale) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(saved); }

private:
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
        return QString();
    }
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
    EXPECT_EQ(rivo::simpleSort(QString("a"), 5, nullptr), 0);
    EXPECT_EQ(rivo::simpleSort(3, 5, nullptr), 0);
    EXPECT_EQ(rivo::simpleSort(QVariant(), QString("a"), nullptr), 0);
}

TEST(Formatting, CenterRectIgnoresTheInnerOrigin)
{
    EXPECT_EQ(rivo::centerRect(QRectF(0, 0, 10, 10), QRectF(0, 0, 100, 50)), QRectF(45, 20, 10, 10));
    EXPECT_EQ(rivo::centerRect(QRectF(300, 300, 10, 10), QRectF(10, 20, 100, 50)), QRectF(55, 40, 10, 10));
    EXPECT_EQ(rivo::centerRect(QRectF(0, 0, 30, 20), QRectF(0, 0, 10, 10)), QRectF(-10, -5, 30, 20));
}

TEST(Formatting, FileSizesTruncateToOneDecimal)
{
    struct Case {
        std::uint64_t size;
        const char *text;
    };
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

#include "UtilitiesTest.moc"
