// rivo-plugin-host, the feed reader's side: it loads the bundle through QPluginLoader, fills the
// view and presses Save, and prints what the plug-in handed back.
#include "TechnoratiTestSupport.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace technoratitest;

namespace {

struct HostRun {
    int exitCode = -1;
    QStringList lines; // standard output
    QString errors;    // standard error

    // The JSON after "PREFIX: " on the output line that starts with it.
    QJsonObject json(const QString &prefix) const
    {
        for (const QString &line : lines) {
            if (line.startsWith(prefix + QStringLiteral(": ")))
                return QJsonDocument::fromJson(line.mid(prefix.size() + 2).toUtf8()).object();
        }
        return {};
    }
};

// `display` false: as on a console with no display and no platform chosen.
HostRun runHost(const QStringList &arguments, bool display = true)
{
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *variable : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
        environment.insert(QLatin1String(variable), home.path());
    if (display) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        for (const char *variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(QLatin1String(variable));
    }
    QProcess host;
    host.setProcessEnvironment(environment);
    host.start(QStringLiteral(RIVO_PLUGIN_HOST_PATH), arguments);
    HostRun run;
    if (!host.waitForFinished(60000)) {
        host.kill();
        host.waitForFinished();
        return run;
    }
    run.exitCode = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
    run.lines = QString::fromUtf8(host.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.errors = QString::fromUtf8(host.readAllStandardError());
    return run;
}

const QString endpoint = QStringLiteral("https://feeds.technorati.example/");

} // namespace

TEST(PluginHost, HelpExplainsTheOptions)
{
    const HostRun run = runHost({QStringLiteral("--help")});
    EXPECT_EQ(run.exitCode, 0);
    const QString text = run.lines.join('\n');
    for (const char *option : {"BUNDLE", "--save", "--edit SOURCE", "--snapshot FILE", "record:", "fields:"})
        EXPECT_TRUE(text.contains(QLatin1String(option))) << option;
}

TEST(PluginHost, SavesWhatTheFieldsSay)
{
    const HostRun run = runHost({builtBundle(), QStringLiteral("--save"), QStringLiteral("option=3"),
                                 QStringLiteral("andWords=a b"), QStringLiteral("phrase=c d"),
                                 QStringLiteral("orWords=e f"), QStringLiteral("notWords=g")});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    ASSERT_GE(run.lines.size(), 3);
    EXPECT_EQ(run.lines[0], QStringLiteral("key: Technorati"));
    EXPECT_EQ(run.lines[1], QStringLiteral("description: Sets up and manages Technorati subscriptions."));
    const QJsonObject record = run.json(QStringLiteral("record"));
    EXPECT_EQ(record.value("source").toString(), endpoint + "search/a+AND+b+%22c+d%22+(e+OR+f)+NOT+g");
    EXPECT_EQ(record.value("title").toString(), QStringLiteral("a b c d e f"));
    EXPECT_EQ(record.value("summary").toString(),
              QStringLiteral("A Technorati feed for keywords: a+AND+b+\"c+d\"+(e+OR+f)+NOT+g"));
    EXPECT_EQ(record.value("favicon").toString(), builtBundle() + "/Resources/technorati_favicon.png");
}

TEST(PluginHost, EditPrintsTheFieldsReadBackAndSavesThemAgain)
{
    const QString source = endpoint + "feed/posts/tag/cats+AND+dogs";
    const HostRun run = runHost({builtBundle(), QStringLiteral("--edit"), source, QStringLiteral("--save")});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QJsonObject fields = run.json(QStringLiteral("fields"));
    EXPECT_EQ(fields.value("tags").toString(), QStringLiteral("cats dogs"));
    EXPECT_EQ(fields.value("inclusive").toBool(), true);
    EXPECT_EQ(fields.value("option").toInt(), 0);
    EXPECT_EQ(run.json(QStringLiteral("record")).value("source").toString(), source);

    // A field changed in the edit view ends up in the saved record.
    const HostRun changed = runHost({builtBundle(), QStringLiteral("--edit"), source,
                                     QStringLiteral("--save"), QStringLiteral("inclusive=false")});
    ASSERT_EQ(changed.exitCode, 0) << changed.errors.toStdString();
    EXPECT_EQ(changed.json(QStringLiteral("record")).value("source").toString(),
              endpoint + "feed/posts/tag/cats+OR+dogs");
}

TEST(PluginHost, BrokenDescriptionGivesNoInstance)
{
    const BundleCopy copy;
    ASSERT_TRUE(copy.isValid());
    QFile ui(copy.resource(QStringLiteral("TechnoratiSub.ui")));
    ASSERT_TRUE(ui.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ui.write("<ui version=\"4.0\"><widget");
    ui.close();
    const HostRun run = runHost({copy.path(), QStringLiteral("--save")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.errors.contains(QStringLiteral("Malformed nib file."))) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains(QStringLiteral("gave no instance"))) << run.errors.toStdString();
    EXPECT_TRUE(run.lines.isEmpty());
}

TEST(PluginHost, RefusesWhatItCannotUse)
{
    const QTemporaryDir empty;
    struct Case {
        const char *name;
        QStringList arguments;
        int exitCode;
        const char *error;
        bool display = true;
    };
    const Case cases[] = {
        {"not a bundle", {empty.path(), QStringLiteral("--save")}, 1, "is not a plug-in bundle"},
        // Said before the missing display could abort the process.
        {"not a bundle, no display", {empty.path()}, 1, "is not a plug-in bundle", false},
        {"a window but no display", {builtBundle()}, 1, "no display to show the view on", false},
        {"no bundle", {QStringLiteral("--save")}, 2, "no bundle given"},
        {"unknown option", {builtBundle(), QStringLiteral("--frobnicate")}, 2, "unexpected argument"},
        {"unknown field",
         {builtBundle(), QStringLiteral("--save"), QStringLiteral("colour=red")},
         2,
         "the view has no field \"colour\""},
        {"kind out of range",
         {builtBundle(), QStringLiteral("--save"), QStringLiteral("option=4")},
         2,
         "option takes a number from 0 to 3"},
        {"not a truth value",
         {builtBundle(), QStringLiteral("--save"), QStringLiteral("inclusive=maybe")},
         2,
         "inclusive takes true or false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = runHost(c.arguments, c.display);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.errors.contains(QLatin1String(c.error))) << run.errors.toStdString();
        EXPECT_FALSE(run.lines.join('\n').contains(QStringLiteral("record:")));
    }
}

TEST(PluginHost, SnapshotDrawsTheWindow)
{
    const QTemporaryDir folder;
    const QString picture = folder.filePath(QStringLiteral("host.png"));
    const HostRun run = runHost({builtBundle(), QStringLiteral("--snapshot"), picture,
                                 QStringLiteral("--save"), QStringLiteral("tags=cats dogs")});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_FALSE(run.lines.join('\n').contains(QStringLiteral("record:")));
    const QImage image(picture);
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 300);
    EXPECT_GT(image.height(), 150);
}
