// Copies of the bundle with parts broken or missing, each loaded through QPluginLoader as the feed
// reader would load it.
#include "TechnoratiTestSupport.h"

#include <QFile>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace technoratitest;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(TechnoratiBundle, MissingFaviconLeavesTheKeyOut)
{
    const BundleCopy copy;
    ASSERT_TRUE(copy.isValid());
    ASSERT_TRUE(QFile::remove(copy.resource(QStringLiteral("technorati_favicon.png"))));
    const LoadedBundle bundle(copy.path());
    const Instance instance = newInstance(bundle.factory());
    ASSERT_TRUE(instance) << bundle.errorString().toStdString();
    QPushButton confirm;
    std::optional<QVariantMap> record;
    instance.plugin->newSubscriptionView(&confirm, [&](const QVariantMap &r) { record = r; });
    confirm.click();
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->contains(QStringLiteral("favicon")));
    EXPECT_EQ(record->keys(), QStringList({"home", "source", "summary", "title"}));
}

struct BrokenCase {
    const char *name;
    std::function<bool(const QString &uiPath)> breakIt;
};

void PrintTo(const BrokenCase &c, std::ostream *out)
{
    *out << c.name;
}

class BrokenDescription : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenDescription, GivesNoInstanceAndTheLogLine)
{
    const BundleCopy copy;
    ASSERT_TRUE(copy.isValid());
    ASSERT_TRUE(GetParam().breakIt(copy.resource(QStringLiteral("TechnoratiSub.ui"))));
    const LoadedBundle bundle(copy.path());
    ASSERT_NE(bundle.factory(), nullptr) << bundle.errorString().toStdString();
    const LogCapture log;
    const Instance instance = newInstance(bundle.factory());
    EXPECT_FALSE(instance);
    EXPECT_EQ(instance.object, nullptr);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Malformed nib file.")))
        << log.lines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    TechnoratiBundle, BrokenDescription,
    testing::Values(BrokenCase{"missing", [](const QString &path) { return QFile::remove(path); }},
                    BrokenCase{"empty", [](const QString &path) { return writeFile(path, {}); }},
                    BrokenCase{"not_a_description",
                               [](const QString &path) { return writeFile(path, "this is not a form\n"); }},
                    BrokenCase{"cut_short",
                               [](const QString &path) {
                                   const QByteArray bytes = readFile(path);
                                   return !bytes.isEmpty() && writeFile(path, bytes.left(bytes.size() / 2));
                               }},
                    // Well formed, but a field has no control to bind to.
                    BrokenCase{"without_a_bound_control",
                               [](const QString &path) {
                                   QByteArray bytes = readFile(path);
                                   const qsizetype at = bytes.indexOf("name=\"notWords\"");
                                   return at >= 0 &&
                                          writeFile(path, bytes.replace(at, 15, "name=\"elsewhere\""));
                               }},
                    // The kind must be chosen from tabs or a list, not from a label.
                    BrokenCase{"option_of_the_wrong_kind",
                               [](const QString &path) {
                                   QByteArray bytes = readFile(path);
                                   const qsizetype tabs = bytes.indexOf("name=\"option\"");
                                   if (tabs < 0)
                                       return false;
                                   bytes.replace(tabs, 13, "name=\"kinds\"");
                                   const qsizetype label = bytes.indexOf("name=\"heading\"");
                                   return label >= 0 &&
                                          writeFile(path, bytes.replace(label, 14, "name=\"option\""));
                               }}),
    [](const testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

// The description is read once per process: later instances build their view from what the first
// one read, even when the file has gone since.
TEST(TechnoratiBundle, LaterInstancesDoNotReadTheDescriptionAgain)
{
    const BundleCopy copy;
    ASSERT_TRUE(copy.isValid());
    const LoadedBundle bundle(copy.path());
    const Instance first = newInstance(bundle.factory());
    ASSERT_TRUE(first);
    ASSERT_TRUE(QFile::remove(copy.resource(QStringLiteral("TechnoratiSub.ui"))));
    const Instance second = newInstance(bundle.factory());
    ASSERT_TRUE(second);
    QWidget *firstView = first.plugin->newSubscriptionView(nullptr, {});
    QWidget *secondView = second.plugin->newSubscriptionView(nullptr, {});
    ASSERT_NE(secondView, nullptr);
    EXPECT_NE(firstView, secondView);
}

// A description that failed to load is not kept: once the file is mended, the next instance loads it.
TEST(TechnoratiBundle, ADescriptionMendedAfterAFailureLoads)
{
    const BundleCopy copy;
    ASSERT_TRUE(copy.isValid());
    const QString ui = copy.resource(QStringLiteral("TechnoratiSub.ui"));
    const QByteArray good = readFile(ui);
    ASSERT_TRUE(writeFile(ui, "<ui"));
    const LoadedBundle bundle(copy.path());
    EXPECT_FALSE(newInstance(bundle.factory()));
    ASSERT_TRUE(writeFile(ui, good));
    const Instance instance = newInstance(bundle.factory());
    ASSERT_TRUE(instance);
    EXPECT_NE(instance.plugin->newSubscriptionView(nullptr, {}), nullptr);
}
