// TechnoratiSub as the feed reader meets it: the bundle loaded through QPluginLoader, instances from
// its principal class, fields set, the confirm button pressed, records and read-back fields compared.
#include "TechnoratiTestSupport.h"

#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <optional>

using namespace technoratitest;

namespace {

const QString defaultEndpoint = QStringLiteral("https://feeds.technorati.example/");

// One loaded bundle per process, as in the feed reader.
RVPluginFactory *factory()
{
    static LoadedBundle bundle(builtBundle());
    return bundle.factory();
}

void setFields(QObject *instance, const QVariantMap &fields)
{
    for (auto it = fields.begin(); it != fields.end(); ++it)
        ASSERT_TRUE(instance->setProperty(it.key().toLatin1().constData(), it.value()))
            << it.key().toStdString();
}

// Presses the confirm button of a fresh new-subscription view; the record the completion received.
std::optional<QVariantMap> save(const Instance &instance)
{
    QPushButton confirm(QStringLiteral("Save"));
    std::optional<QVariantMap> received;
    instance.plugin->newSubscriptionView(&confirm, [&](const QVariantMap &record) { received = record; });
    confirm.click();
    return received;
}

QVariantMap fieldsOf(const QObject *instance, const QStringList &names)
{
    QVariantMap fields;
    for (const QString &name : names)
        fields.insert(name, instance->property(name.toLatin1().constData()));
    return fields;
}

std::string describe(const QVariantMap &fields)
{
    return QJsonDocument(QJsonObject::fromVariantMap(fields)).toJson(QJsonDocument::Compact).toStdString();
}

// The fields each kind reads back into.
QStringList fieldsOfKind(int option)
{
    switch (option) {
    case 0:
        return {QStringLiteral("tags"), QStringLiteral("inclusive")};
    case 1:
        return {QStringLiteral("url")};
    case 2:
        return {QStringLiteral("username")};
    default:
        return {QStringLiteral("andWords"), QStringLiteral("phrase"), QStringLiteral("orWords"),
                QStringLiteral("notWords")};
    }
}

struct SaveCase {
    const char *name;
    QVariantMap fields;
    QString path; // after the feed endpoint
    QString title;
    QString summary;
    QVariantMap fieldsAfter; // fields the save filled in or completed
};

QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap result;
    for (const auto &[key, value] : entries)
        result.insert(key, value);
    return result;
}

const QString keywordsSummary = QStringLiteral("A Technorati feed for keywords: ");

std::vector<SaveCase> saveCases()
{
    return {
        {"tags joined with AND",
         map({{"option", 0}, {"tags", "cats dogs"}, {"inclusive", true}}),
         "feed/posts/tag/cats+AND+dogs",
         "Technorati: cats dogs",
         "A Technorati feed for tags: cats dogs",
         {}},
        {"tags joined with OR",
         map({{"option", 0}, {"tags", "cats dogs"}, {"inclusive", false}}),
         "feed/posts/tag/cats+OR+dogs",
         "Technorati: cats dogs",
         "A Technorati feed for tags: cats dogs",
         {}},
        {"tags, inclusive never set",
         map({{"option", 0}, {"tags", "cats dogs"}}),
         "feed/posts/tag/cats+OR+dogs",
         "Technorati: cats dogs",
         "A Technorati feed for tags: cats dogs",
         {}},
        {"one tag",
         map({{"option", 0}, {"tags", "kittens"}, {"inclusive", true}}),
         "feed/posts/tag/kittens",
         "Technorati: kittens",
         "A Technorati feed for tags: kittens",
         {}},
        {"blanks in a row stay as empty tags",
         map({{"option", 0}, {"tags", "cats  dogs"}}),
         "feed/posts/tag/cats+OR++OR+dogs",
         "Technorati: cats  dogs",
         "A Technorati feed for tags: cats  dogs",
         {}},
        {"empty tags", map({{"option", 0}, {"tags", ""}}), "feed/posts/tag/puppy", "Technorati: puppy",
         "A Technorati feed for tags: puppy", map({{"tags", "puppy"}})},
        {"address without a scheme", map({{"option", 1}, {"url", "www.example.com/blog"}}),
         "search/http://www.example.com/blog", "Technorati: http://www.example.com/blog",
         "A Technorati feed for url: http://www.example.com/blog",
         map({{"url", "http://www.example.com/blog"}})},
        {"address with a scheme",
         map({{"option", 1}, {"url", "https://example.net/a"}}),
         "search/https://example.net/a",
         "Technorati: https://example.net/a",
         "A Technorati feed for url: https://example.net/a",
         {}},
        {"address with search/ in it",
         map({{"option", 1}, {"url", "http://blog.example/search/cats"}}),
         "search/http://blog.example/search/cats",
         "Technorati: http://blog.example/search/cats",
         "A Technorati feed for url: http://blog.example/search/cats",
         {}},
        {"address on the feed endpoint",
         map({{"option", 1}, {"url", "https://feeds.technorati.example/x"}}),
         "search/https://feeds.technorati.example/x",
         "Technorati: https://feeds.technorati.example/x",
         "A Technorati feed for url: https://feeds.technorati.example/x",
         {}},
        {"empty address", map({{"option", 1}, {"url", ""}}), "search/https://www.example.org/",
         "Technorati: https://www.example.org/", "A Technorati feed for url: https://www.example.org/",
         map({{"url", "https://www.example.org/"}})},
        {"favourites",
         map({{"option", 2}, {"username", "alice"}}),
         "faves/alice?format=rss",
         "alice's Technorati faves",
         "A Technorati feed for alice's faves",
         {}},
        {"favourites with an empty user name", map({{"option", 2}, {"username", ""}}),
         "faves/example?format=rss", "example's Technorati faves", "A Technorati feed for example's faves",
         map({{"username", "example"}})},
        {"every keyword field",
         map({{"option", 3}, {"andWords", "a b"}, {"phrase", "c d"}, {"orWords", "e f"}, {"notWords", "g"}}),
         "search/a+AND+b+%22c+d%22+(e+OR+f)+NOT+g",
         "a b c d e f",
         keywordsSummary + "a+AND+b+\"c+d\"+(e+OR+f)+NOT+g",
         {}},
        {"a lone not-word",
         map({{"option", 3}, {"notWords", "x"}}),
         "search/+NOT+x",
         "",
         keywordsSummary + "+NOT+x",
         {}},
        {"two not-words",
         map({{"option", 3}, {"andWords", "a"}, {"notWords", "x y"}}),
         "search/a+NOT+x+NOT+y",
         "a",
         keywordsSummary + "a+NOT+x+NOT+y",
         {}},
        {"a phrase alone",
         map({{"option", 3}, {"phrase", "c d"}}),
         "search/%22c+d%22",
         "c d",
         keywordsSummary + "\"c+d\"",
         {}},
        {"one or-word after a phrase",
         map({{"option", 3}, {"phrase", "c"}, {"orWords", "e"}}),
         "search/%22c%22+(e)",
         "c e",
         keywordsSummary + "\"c\"+(e)",
         {}},
        {"no keywords at all", map({{"option", 3}}), "search/", "", keywordsSummary, {}},
        // Keywords that begin like an address are still keywords.
        {"keywords beginning with http",
         map({{"option", 3}, {"andWords", "httpd config"}}),
         "search/httpd+AND+config",
         "httpd config",
         keywordsSummary + "httpd+AND+config",
         {}},
        {"a keyword that is an address",
         map({{"option", 3}, {"andWords", "http://example.com/x"}}),
         "search/http%3A%2F%2Fexample.com%2Fx",
         "http://example.com/x",
         keywordsSummary + "http://example.com/x",
         {}},
        // Each word is encoded, the joins are not: the summary shows the words as typed.
        {"keywords with the joins' own characters",
         map({{"option", 3}, {"andWords", "c++ & stuff"}, {"phrase", "50% \"off\""}, {"orWords", "(a) b)"},
              {"notWords", "x+y"}}),
         "search/c%2B%2B+AND+%26+AND+stuff+%2250%25+%22off%22%22+(%28a%29+OR+b%29)+NOT+x%2By",
         "c++ & stuff 50% \"off\" (a) b)",
         keywordsSummary + "c+++AND+&+AND+stuff+\"50%+\"off\"\"+((a)+OR+b))+NOT+x+y",
         {}},
        {"keywords that are the joins themselves",
         map({{"option", 3}, {"andWords", "rock AND roll"}, {"phrase", "NOT me"}, {"orWords", "OR x"},
              {"notWords", "AND"}}),
         "search/rock+AND+%41ND+AND+roll+%22%4EOT+me%22+(%4FR+OR+x)+NOT+%41ND",
         "rock AND roll NOT me OR x",
         keywordsSummary + "rock+AND+AND+AND+roll+\"NOT+me\"+(OR+OR+x)+NOT+AND",
         {}},
        {"keywords beyond ASCII",
         map({{"option", 3}, {"andWords", "Müller straße"}}),
         "search/M%C3%BCller+AND+stra%C3%9Fe",
         "Müller straße",
         keywordsSummary + "Müller+AND+straße",
         {}},
        {"tags with the joins' own characters",
         map({{"option", 0}, {"tags", "c++ a&b AND"}, {"inclusive", false}}),
         "feed/posts/tag/c%2B%2B+OR+a%26b+OR+%41ND",
         "Technorati: c++ a&b AND",
         "A Technorati feed for tags: c++ a&b AND",
         {}},
        {"a user name with a blank and a question mark",
         map({{"option", 2}, {"username", "jo ann?"}}),
         "faves/jo%20ann%3F?format=rss",
         "jo ann?'s Technorati faves",
         "A Technorati feed for jo ann?'s faves",
         {}},
        {"an address beginning with http but no scheme",
         map({{"option", 1}, {"url", "httpd.example.org/docs"}}),
         "search/http://httpd.example.org/docs",
         "Technorati: http://httpd.example.org/docs",
         "A Technorati feed for url: http://httpd.example.org/docs",
         map({{"url", "http://httpd.example.org/docs"}})},
        {"an unknown kind counts as keywords",
         map({{"option", 7}, {"andWords", "solo"}}),
         "search/solo",
         "solo",
         keywordsSummary + "solo",
         {}},
    };
}

// Names the row in ctest's list instead of dumping its bytes.
void PrintTo(const SaveCase &c, std::ostream *out)
{
    *out << c.name;
}

class Saving : public testing::TestWithParam<SaveCase> {};

} // namespace

TEST(TechnoratiSub, AnswersTheProtocol)
{
    ASSERT_NE(factory(), nullptr);
    EXPECT_EQ(factory()->principalClassName(), QStringLiteral("TechnoratiSub"));
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    EXPECT_STREQ(instance.object->metaObject()->className(), "TechnoratiSub");
    EXPECT_EQ(instance.plugin->supportedVersion(), 0u);
    EXPECT_EQ(instance.plugin->pluginKey(), QStringLiteral("Technorati"));
    EXPECT_EQ(instance.plugin->pluginDescription(),
              QStringLiteral("Sets up and manages Technorati subscriptions."));
    EXPECT_FALSE(instance.plugin->willProvideFeed());
    EXPECT_FALSE(instance.plugin->willParseFeed());
    bool called = false;
    instance.plugin->provideFeed([&](const QVariantMap &) { called = true; }, {});
    EXPECT_FALSE(called);
    EXPECT_FALSE(instance.plugin->parseFeed(QStringLiteral("<rss/>"), {}).isValid());
}

TEST_P(Saving, BuildsTheAddressTitleAndSummary)
{
    const SaveCase &c = GetParam();
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    setFields(instance.object.get(), c.fields);
    const std::optional<QVariantMap> record = save(instance);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("source").toString(), defaultEndpoint + c.path);
    EXPECT_EQ(record->value("title").toString(), c.title);
    EXPECT_EQ(record->value("summary").toString(), c.summary);
    EXPECT_EQ(record->value("home").toString(), QStringLiteral("https://technorati.example/"));
    EXPECT_TRUE(record->contains("favicon"));
    for (auto it = c.fieldsAfter.begin(); it != c.fieldsAfter.end(); ++it)
        EXPECT_EQ(instance.object->property(it.key().toLatin1().constData()), it.value())
            << it.key().toStdString();
}

// Every saved subscription, edited in an instance that has seen nothing else, reads back into the
// fields that made it, and saving those again gives the same address.
TEST_P(Saving, EditingReadsTheFieldsBack)
{
    const SaveCase &c = GetParam();
    const Instance writer = newInstance(factory());
    ASSERT_TRUE(writer);
    setFields(writer.object.get(), c.fields);
    const std::optional<QVariantMap> record = save(writer);
    ASSERT_TRUE(record);
    const int option = writer.object->property("option").toInt();
    QStringList names = fieldsOfKind(option);
    // One tag leaves no operator in the address to tell how several would have been joined.
    if (option == 0 && !writer.object->property("tags").toString().contains(QLatin1Char(' ')))
        names.removeAll(QStringLiteral("inclusive"));

    const Instance editor = newInstance(factory());
    ASSERT_TRUE(editor);
    QPushButton confirm;
    std::optional<QVariantMap> resaved;
    QWidget *view =
        editor.plugin->editSubscriptionView(&confirm, [&](const QVariantMap &r) { resaved = r; },
                                            {{QStringLiteral("source"), record->value("source")}});
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(editor.object->property("option").toInt(), option > 3 ? 3 : option);
    EXPECT_EQ(fieldsOf(editor.object.get(), names), fieldsOf(writer.object.get(), names))
        << describe(fieldsOf(editor.object.get(), names));
    confirm.click();
    ASSERT_TRUE(resaved);
    EXPECT_EQ(resaved->value("source"), record->value("source"));
}

INSTANTIATE_TEST_SUITE_P(TechnoratiSub, Saving, testing::ValuesIn(saveCases()),
                         [](const testing::TestParamInfo<SaveCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(TechnoratiSub, ReadsHandWrittenAddresses)
{
    struct Case {
        const char *path;
        QVariantMap fields;
    };
    const Case cases[] = {
        {"feed/posts/tag/cats+AND+dogs", map({{"option", 0}, {"tags", "cats dogs"}, {"inclusive", true}})},
        {"feed/posts/tag/cats+OR+dogs", map({{"option", 0}, {"tags", "cats dogs"}, {"inclusive", false}})},
        {"feed/posts/tag/puppy", map({{"option", 0}, {"tags", "puppy"}, {"inclusive", false}})},
        // The operator is a word of its own: tags that merely contain one stay whole.
        {"feed/posts/tag/ANDROID", map({{"option", 0}, {"tags", "ANDROID"}, {"inclusive", false}})},
        {"feed/posts/tag/ORegon+AND+portland",
         map({{"option", 0}, {"tags", "ORegon portland"}, {"inclusive", true}})},
        {"faves/bob?format=rss", map({{"option", 2}, {"username", "bob"}})},
        {"search/http://example.com/x", map({{"option", 1}, {"url", "http://example.com/x"}})},
        {"search/a+AND+b", map({{"option", 3}, {"andWords", "a b"}})},
        {"search/a+b", map({{"option", 3}, {"andWords", "a b"}})},
        {"search/%22c+d%22+e", map({{"option", 3}, {"phrase", "c d e"}})},
        {"search/(e+OR+f)+g", map({{"option", 3}, {"orWords", "e f"}, {"andWords", "g"}})},
        {"search/a+NOT", map({{"option", 3}, {"andWords", "a"}, {"notWords", ""}})},
        // Only an absolute web address is an address.
        {"search/httpd+AND+config", map({{"option", 3}, {"andWords", "httpd config"}})},
        {"search/HTTPS://Example.com/", map({{"option", 1}, {"url", "HTTPS://Example.com/"}})},
        {"search/http:x", map({{"option", 3}, {"andWords", "http:x"}})},
        // Addresses saved before the words were encoded read back as they did.
        {"search/c+++AND+stuff", map({{"option", 3}, {"andWords", "c   stuff"}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const Instance instance = newInstance(factory());
        ASSERT_TRUE(instance);
        instance.plugin->editSubscriptionView(nullptr, {},
                                              {{QStringLiteral("source"), defaultEndpoint + c.path}});
        EXPECT_EQ(fieldsOf(instance.object.get(), c.fields.keys()), c.fields)
            << describe(fieldsOf(instance.object.get(), c.fields.keys()));
    }
}

TEST(TechnoratiSub, EditingAKeywordSearchClearsKeywordsLeftFromAnother)
{
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    instance.plugin->editSubscriptionView(
        nullptr, {}, {{"source", defaultEndpoint + "search/a+AND+b+%22c+d%22+(e+OR+f)+NOT+g"}});
    EXPECT_EQ(instance.object->property("phrase").toString(), QStringLiteral("c d"));
    instance.plugin->editSubscriptionView(nullptr, {}, {{"source", defaultEndpoint + "search/solo"}});
    EXPECT_EQ(fieldsOf(instance.object.get(), fieldsOfKind(3)),
              map({{"andWords", "solo"}, {"phrase", ""}, {"orWords", ""}, {"notWords", ""}}));
}

TEST(TechnoratiSub, EditingWithoutASourceKeepsTheFields)
{
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    setFields(instance.object.get(), map({{"option", 2}, {"username", "carol"}, {"tags", "x"}}));
    EXPECT_NE(instance.plugin->editSubscriptionView(nullptr, {}, {{"title", "no source here"}}), nullptr);
    EXPECT_EQ(fieldsOf(instance.object.get(), {"option", "username", "tags"}),
              map({{"option", 2}, {"username", "carol"}, {"tags", "x"}}));
}

TEST(TechnoratiSub, UsesTheServiceAddressesFromItsSettings)
{
    {
        QSettings settings(QStringLiteral("rivo"), QStringLiteral("technoratiPlugin"));
        settings.setValue("feedEndpoint", "http://feeds.test/technorati"); // no "/" at the end
        settings.setValue("homePage", "http://home.test/");
        settings.setValue("exampleURL", "http://example.test/page");
        settings.setValue("exampleUsername", "someone");
    }
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    setFields(instance.object.get(), map({{"option", 1}}));
    std::optional<QVariantMap> record = save(instance);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("source").toString(),
              QStringLiteral("http://feeds.test/technorati/search/http://example.test/page"));
    EXPECT_EQ(record->value("home").toString(), QStringLiteral("http://home.test/"));
    setFields(instance.object.get(), map({{"option", 2}}));
    record = save(instance);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("source").toString(),
              QStringLiteral("http://feeds.test/technorati/faves/someone?format=rss"));

    const Instance editor = newInstance(factory());
    ASSERT_TRUE(editor);
    editor.plugin->editSubscriptionView(nullptr, {}, {{"source", record->value("source")}});
    EXPECT_EQ(editor.object->property("username").toString(), QStringLiteral("someone"));
    QSettings(QStringLiteral("rivo"), QStringLiteral("technoratiPlugin")).clear();
}

TEST(TechnoratiSub, ViewControlsAreBoundToTheFields)
{
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    QPushButton confirm;
    QWidget *view = instance.plugin->newSubscriptionView(&confirm, {});
    ASSERT_NE(view, nullptr);
    QObject *fields = instance.object.get();

    for (const char *name : {"tags", "andWords", "phrase", "orWords", "notWords", "url", "username"}) {
        SCOPED_TRACE(name);
        auto *edit = view->findChild<QLineEdit *>(QLatin1String(name));
        ASSERT_NE(edit, nullptr);
        edit->setText(QStringLiteral("typed"));
        EXPECT_EQ(fields->property(name).toString(), QStringLiteral("typed"));
        fields->setProperty(name, QStringLiteral("set"));
        EXPECT_EQ(edit->text(), QStringLiteral("set"));
    }
    auto *inclusive = view->findChild<QCheckBox *>(QStringLiteral("inclusive"));
    ASSERT_NE(inclusive, nullptr);
    inclusive->setChecked(true);
    EXPECT_TRUE(fields->property("inclusive").toBool());
    fields->setProperty("inclusive", false);
    EXPECT_FALSE(inclusive->isChecked());
    auto *option = view->findChild<QTabWidget *>(QStringLiteral("option"));
    ASSERT_NE(option, nullptr);
    ASSERT_EQ(option->count(), 4);
    option->setCurrentIndex(2);
    EXPECT_EQ(fields->property("option").toInt(), 2);
    fields->setProperty("option", 1);
    EXPECT_EQ(option->currentIndex(), 1);

    // What the save fills in shows in the view.
    fields->setProperty("option", 0);
    fields->setProperty("tags", QString());
    confirm.click();
    EXPECT_EQ(view->findChild<QLineEdit *>(QStringLiteral("tags"))->text(), QStringLiteral("puppy"));
}

TEST(TechnoratiSub, SettersAnnounceOnlyChanges)
{
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    QSignalSpy tags(instance.object.get(), SIGNAL(tagsChanged()));
    QSignalSpy option(instance.object.get(), SIGNAL(optionChanged()));
    instance.object->setProperty("tags", QStringLiteral("a"));
    instance.object->setProperty("tags", QStringLiteral("a"));
    instance.object->setProperty("option", 3);
    instance.object->setProperty("option", 3);
    EXPECT_EQ(tags.count(), 1);
    EXPECT_EQ(option.count(), 1);
}

// The host's own window: typing into a field and clicking Save, with the latest completion called once
// however often the same button was handed over.
TEST(TechnoratiSub, ConfirmButtonSavesOnceToTheLatestCompletion)
{
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *confirm = new QPushButton(QStringLiteral("Save"), &window);
    int first = 0;
    QList<QVariantMap> latest;
    instance.plugin->newSubscriptionView(confirm, [&](const QVariantMap &) { ++first; });
    instance.plugin->editSubscriptionView(confirm, [&](const QVariantMap &) { ++first; }, {});
    QWidget *view = instance.plugin->newSubscriptionView(
        confirm, [&](const QVariantMap &record) { latest.append(record); });
    layout->addWidget(view);
    layout->addWidget(confirm);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    auto *tags = view->findChild<QLineEdit *>(QStringLiteral("tags"));
    tags->setFocus();
    QTest::keyClicks(tags, QStringLiteral("rock roll"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(first, 0);
    ASSERT_EQ(latest.size(), 1);
    EXPECT_EQ(latest[0].value("source").toString(), defaultEndpoint + "feed/posts/tag/rock+OR+roll");
    layout->removeWidget(view);
    view->setParent(nullptr);
}

TEST(TechnoratiSub, AViewTheHostDestroyedIsBuiltAgain)
{
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    QPushButton confirm;
    {
        QWidget window;
        instance.plugin->newSubscriptionView(&confirm, {})->setParent(&window);
    }
    instance.object->setProperty("tags", QStringLiteral("kept"));
    QWidget *view = instance.plugin->newSubscriptionView(&confirm, {});
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->findChild<QLineEdit *>(QStringLiteral("tags"))->text(), QStringLiteral("kept"));
}

TEST(TechnoratiSub, FaviconIsTheBundlesImage)
{
    const Instance instance = newInstance(factory());
    ASSERT_TRUE(instance);
    const std::optional<QVariantMap> record = save(instance);
    ASSERT_TRUE(record);
    const QString favicon = record->value("favicon").toString();
    EXPECT_EQ(favicon, builtBundle() + QStringLiteral("/Resources/technorati_favicon.png"));
    const QImage image(favicon);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(32, 32));
    EXPECT_EQ(qAlpha(image.pixel(16, 16)), 255);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
}

TEST(TechnoratiSub, BundleMetadataNamesThePrincipalClass)
{
    const LoadedBundle bundle(builtBundle());
    EXPECT_EQ(bundle.metaData().value("principalClass").toString(), QStringLiteral("TechnoratiSub"));
    EXPECT_EQ(bundle.metaData().value("image").toString(), QStringLiteral("technorati_favicon"));
}
