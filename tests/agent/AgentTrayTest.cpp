// rivoAgent with a real windowing system (Xvfb, xcb) and a tray host stand-in on a private session
// bus: the tray item it registers draws our own cog (no theme icon name), turns while a download runs,
// and offers its menu.
#include "TestSupport.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::waitUntil;

namespace {

constexpr int patience = 20000;

// One entry of the tray item's IconPixmap property: width and height in pixels, then the image at
// four bytes per pixel.
struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};

// Asks for the property through the standard Properties interface and unpacks the reply. An error,
// or no answer within five seconds, gives an empty list, so callers check for that before they use
// an entry.
QList<Pixmap> iconPixmaps(QDBusConnection &bus, const QString &service)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    QList<Pixmap> pixmaps;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return pixmaps;
    // The value sits in a D-Bus variant inside the reply and, being a complex type, arrives as a
    // QDBusArgument still to be unpacked. It is const so that the reading overloads of
    // beginStructure and endStructure are chosen, not the writing ones.
    const QDBusArgument argument =
        reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    argument.beginArray();
    // The limit of 100 entries ends the loop even if a reply of another shape never lets the
    // reader reach the end of the array.
    for (int guard = 0; !argument.atEnd() && guard < 100; ++guard) {
        Pixmap pixmap;
        argument.beginStructure();
        // The fields have to be read in the order in which they are sent.
        argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
        argument.endStructure();
        pixmaps.append(pixmap);
    }
    argument.endArray();
    return pixmaps;
}

QVariant itemProperty(QDBusConnection &bus, const QString &service, const QString &name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierItem") << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    // A failed call ends in an invalid variant, which toString() turns into an empty string.
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

// The labels of a dbusmenu layout, (i a{sv} av) with the children as variants of the same.
void collectLabels(const QDBusArgument &node, QStringList &labels, int depth = 0, QList<int> *ids = nullptr)
{
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    if (properties.contains(QStringLiteral("label"))) {
        labels.append(properties.value(QStringLiteral("label")).toString());
        if (ids)
            ids->append(id);
    }
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        if (depth < 4)
            collectLabels(child.variant().value<QDBusArgument>(), labels, depth + 1, ids);
    }
    node.endArray();
    node.endStructure();
}

// A QObject with a real slot, because QDBusConnection connects signals by slot name. That needs
// moc, hence the .moc include at the end.
class IconChanges : public QObject {
    Q_OBJECT
public:
    int count = 0;
public Q_SLOTS:
    void onNewIcon() { ++count; }
};

TEST(AgentTrayTest, TrayItemDrawsOurCogTurnsItWhileDownloadingAndOffersTheMenu)
{
    testsupport::TempHome home;
    testsupport::VirtualDisplay display;
    ASSERT_TRUE(display.start(home.environment()));
    testsupport::PrivateBus session;
    ASSERT_TRUE(session.start(home.environment()));
    testsupport::StatusNotifierWatcherMock watcher;
    ASSERT_TRUE(watcher.start(session, home.environment()));

    QTemporaryDir root;
    QByteArray body(300 * 1024, Qt::Uninitialized);
    for (char &byte : body)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    ASSERT_TRUE(testsupport::writeFile(root.path() + QStringLiteral("/slow.bin"), body));
    testsupport::Nginx nginx;
    ASSERT_TRUE(nginx.start(root.path(), QStringLiteral("limit_rate 30k;")));

    const QString downloads = home.home() + QStringLiteral("/Downloads-test");
    ASSERT_TRUE(QDir().mkpath(downloads));
    QDir().mkpath(QFileInfo(home.settingsFile()).path());
    ASSERT_TRUE(testsupport::writeFile(
        home.settingsFile(), QStringLiteral("[General]\ndownloadFolder=%1\n").arg(downloads).toUtf8()));
    QProcessEnvironment environment = home.environment();
    environment.insert(QStringLiteral("DISPLAY"), display.display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session.address());
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    // Full stacks, so the leak suppressions can recognise what Qt's tray code keeps until exit.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                                           QStringLiteral(":fast_unwind_on_malloc=0"));
    testsupport::OwnedProcess agent;
    ASSERT_TRUE(agent.start(QStringLiteral(RIVO_AGENT_PATH), {}, environment));

    QStringList items;
    ASSERT_TRUE(waitUntil(
        [&] {
            items = watcher.registeredItems();
            return !items.isEmpty() || !agent.isRunning();
        },
        patience))
        << agent.output().toStdString();
    ASSERT_FALSE(items.isEmpty()) << agent.output().toStdString();
    const QString service = items.first();
    QDBusConnection bus = session.connect(QStringLiteral("tray-test"));

    // Drawn from our pixmaps at several densities: a tray host would look a named icon up in its theme.
    EXPECT_EQ(itemProperty(bus, service, QStringLiteral("IconName")).toString(), QString());
    const QList<Pixmap> resting = iconPixmaps(bus, service);
    ASSERT_GE(resting.size(), 2);
    EXPECT_EQ(resting.at(0).width, 22);
    EXPECT_EQ(resting.at(0).height, 22);
    EXPECT_EQ(resting.at(0).bytes.size(), 22 * 22 * 4);
    EXPECT_EQ(resting.at(1).width, 44);

    QDBusMessage layout = QDBusMessage::createMethodCall(
        service, itemProperty(bus, service, QStringLiteral("Menu")).value<QDBusObjectPath>().path(),
        QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    layout << 0 << -1 << QStringList();
    const QDBusMessage menu = bus.call(layout, QDBus::Block, 5000);
    ASSERT_EQ(menu.type(), QDBusMessage::ReplyMessage) << menu.errorMessage().toStdString();
    QStringList labels;
    QList<int> ids;
    collectLabels(menu.arguments().value(1).value<QDBusArgument>(), labels, 0, &ids);
    const int preferencesID = ids.value(labels.indexOf(QStringLiteral("Preferences…")), -1);
    labels.removeAll(QString());
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Show Downloads"), QStringLiteral("Preferences…"),
                                   QStringLiteral("Quit")}));

    // A running download turns the cog: the host is told of a new icon at every step.
    IconChanges changes;
    ASSERT_TRUE(bus.connect(service, QStringLiteral("/StatusNotifierItem"),
                            QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("NewIcon"), &changes,
                            SLOT(onNewIcon())));
    testsupport::OwnedProcess sender;
    ASSERT_TRUE(sender.start(
        QStringLiteral(RIVO_SEND_PATH),
        {QStringLiteral("enclosure"), nginx.url(QStringLiteral("/slow.bin")), QStringLiteral("--action")},
        environment));
    ASSERT_TRUE(sender.waitForExit(patience));
    ASSERT_TRUE(waitUntil([&] { return changes.count >= 5; }, patience)) << agent.output().toStdString();
    // One reading may catch the frame that looks like the resting cog, or the end of the download:
    // some reading while it turns must differ.
    EXPECT_TRUE(waitUntil(
        [&] {
            const QList<Pixmap> now = iconPixmaps(bus, service);
            return !now.isEmpty() && now.at(0).bytes != resting.at(0).bytes;
        },
        patience));

    // A logout's SIGTERM ends the agent promptly and cleanly even with the preferences window open.
    ASSERT_GE(preferencesID, 0);
    QDBusMessage click = QDBusMessage::createMethodCall(
        service, itemProperty(bus, service, QStringLiteral("Menu")).value<QDBusObjectPath>().path(),
        QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    click << preferencesID << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    const QDBusMessage clicked = bus.call(click, QDBus::Block, 5000);
    ASSERT_EQ(clicked.type(), QDBusMessage::ReplyMessage) << clicked.errorMessage().toStdString();
    // Time for the window to show and its status refresh to run.
    waitUntil([] { return false; }, 1500);
    EXPECT_EQ(agent.terminate(), 0) << agent.output().toStdString();
}

} // namespace

#include "AgentTrayTest.moc"
