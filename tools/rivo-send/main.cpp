// rivo-send: stands in for the feed reader on the command line. It posts the hand-over and quit messages
// to the agent and prints the reveal requests the agent sends back, over the same D-Bus session signals
// the feed reader uses.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QElapsedTimer>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

const QString path = QStringLiteral("/org/rivo/DistributedNotification");
const QString interface = QStringLiteral("org.rivo.DistributedNotification");
const QString agent = QStringLiteral("rivoAgent");
// How long `quit` waits for the agent to let go of its name.
constexpr int quitPatienceMs = 5000;

// The name the running agent owns on the session bus.
const QString agentService = QStringLiteral("org.rivo.rivoAgent");

int fail(const QString &text)
{
    QTextStream(stderr) << "rivo-send: " << text << '\n';
    return 2;
}

int post(const QString &name, const QList<QVariantMap> &userInfos)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return fail(QStringLiteral("no D-Bus session bus: ") + bus.lastError().message());
    for (const QVariantMap &userInfo : userInfos) {
        QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
        message << agent << QVariant::fromValue(userInfo);
        if (!bus.send(message))
            return fail(QStringLiteral("could not send: ") + bus.lastError().message());
    }
    // The message is a broadcast and goes out either way; the round trip that asks for the agent also
    // makes sure the signal has left before the process does.
    if (!bus.interface()->isServiceRegistered(agentService).value()) {
        QTextStream(stderr) << "rivo-send: warning: no agent is running on this session bus (nobody owns "
                            << agentService << "); the message was broadcast, but nobody took it\n";
        return 1;
    }
    return 0;
}

// Prints each reveal request as one line: "RARevealItemMessage itemID=ID".
class Listener : public QObject {
    Q_OBJECT
public:
    explicit Listener(int count) : m_left(count) {}

public Q_SLOTS:
    void onMessage(const QDBusMessage &message)
    {
        const QList<QVariant> arguments = message.arguments();
        if (message.signature() != QLatin1String("sa{sv}") || arguments.at(0).toString() != agent)
            return;
        const QVariantMap userInfo = qdbus_cast<QVariantMap>(arguments.at(1));
        QTextStream out(stdout);
        out << message.member();
        for (auto entry = userInfo.begin(); entry != userInfo.end(); ++entry)
            out << ' ' << entry.key() << '=' << entry.value().toString();
        out << Qt::endl;
        if (m_left > 0 && --m_left == 0)
            QCoreApplication::quit();
    }

private:
    int m_left;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rivo-send"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RIVO_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Talks to rivoAgent the way the rivo feed reader does.\n\n"
        "  rivo-send enclosure URL [options]   hand an enclosure over (RANewEnclosureMessage)\n"
        "  rivo-send quit                      ask the agent to quit when it is idle (RArivoQuitMessage);\n"
        "                                      exits 1 when it still runs 5 seconds later\n"
        "  rivo-send listen [--count N]        print each reveal request (RARevealItemMessage)\n\n"
        "The item id defaults to the URL. An enclosure without --action is downloaded only when the\n"
        "agent's autoDownload setting is on; with --action it always starts.\n\n"
        "Exit status: 0 when a running agent got the message, 1 when no agent owns\n"
        "org.rivo.rivoAgent (the message is broadcast all the same), 2 on errors."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("enclosure, quit or listen"));
    parser.addPositionalArgument(QStringLiteral("url"),
                                 QStringLiteral("the enclosure's address (enclosure only)"),
                                 QStringLiteral("[url]"));
    const QCommandLineOption itemID(QStringLiteral("item-id"), QStringLiteral("the feed item's identifier"),
                                    QStringLiteral("ID"));
    const QCommandLineOption subID(QStringLiteral("sub-id"), QStringLiteral("the subscription's identifier"),
                                   QStringLiteral("ID"));
    const QCommandLineOption source(QStringLiteral("source"),
                                    QStringLiteral("the feed's name (selects the stored password)"),
                                    QStringLiteral("NAME"));
    const QCommandLineOption permalink(QStringLiteral("permalink"),
                                       QStringLiteral("the feed item's web page"), QStringLiteral("URL"));
    const QCommandLineOption length(QStringLiteral("length"), QStringLiteral("the enclosure's size in bytes"),
                                    QStringLiteral("N"));
    const QCommandLineOption type(QStringLiteral("type"), QStringLiteral("the enclosure's media type"),
                                  QStringLiteral("MIME"));
    const QCommandLineOption username(
        QStringLiteral("username"),
        QStringLiteral("user name for a protected enclosure; the password comes "
                       "from the password store under \"rivo : SOURCE\""),
        QStringLiteral("NAME"));
    const QCommandLineOption action(QStringLiteral("action"),
                                    QStringLiteral("the user asked for this download explicitly"));
    const QCommandLineOption count(QStringLiteral("count"),
                                   QStringLiteral("listen: exit after N messages (default: never)"),
                                   QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption repeat(QStringLiteral("repeat"),
                                    QStringLiteral("enclosure: hand N enclosures over at once, the URL with "
                                                   "n=1 to n=N added to its query and to the item ID (a burst, "
                                                   "for load tests)"),
                                    QStringLiteral("N"), QStringLiteral("1"));
    parser.addOptions({itemID, subID, source, permalink, length, type, username, action, count, repeat});
    parser.process(app);

    const QStringList arguments = parser.positionalArguments();
    const QString command = arguments.value(0);
    if (command == QLatin1String("enclosure")) {
        if (arguments.size() != 2)
            return fail(QStringLiteral("enclosure needs exactly one URL (see --help)"));
        QVariantMap userInfo{
            {QStringLiteral("url"), arguments.at(1)},
            {QStringLiteral("itemID"), parser.isSet(itemID) ? parser.value(itemID) : arguments.at(1)},
            {QStringLiteral("action"), parser.isSet(action)}};
        const QList<QPair<QCommandLineOption, const char *>> texts{
            {subID, "subID"},   {source, "source"}, {permalink, "permalink"},
            {length, "length"}, {type, "type"},     {username, "username"}};
        for (const auto &[option, key] : texts)
            if (parser.isSet(option))
                userInfo.insert(QLatin1String(key), parser.value(option));
        bool number = false;
        const int times = parser.value(repeat).toInt(&number);
        if (!number || times < 1)
            return fail(QStringLiteral("--repeat needs a number of at least 1"));
        if (times == 1)
            return post(QStringLiteral("RANewEnclosureMessage"), {userInfo});
        QList<QVariantMap> burst;
        burst.reserve(times);
        const QString url = arguments.at(1);
        const QString joint = url.contains(QLatin1Char('?')) ? QStringLiteral("&n=") : QStringLiteral("?n=");
        const QString id = userInfo.value(QStringLiteral("itemID")).toString();
        for (int n = 1; n <= times; ++n) {
            QVariantMap one = userInfo;
            one.insert(QStringLiteral("url"), url + joint + QString::number(n));
            one.insert(QStringLiteral("itemID"), id + QLatin1Char('#') + QString::number(n));
            burst.append(one);
        }
        return post(QStringLiteral("RANewEnclosureMessage"), burst);
    }
    if (command == QLatin1String("quit")) {
        if (arguments.size() != 1)
            return fail(QStringLiteral("quit takes no arguments"));
        const int posted = post(QStringLiteral("RArivoQuitMessage"), {QVariantMap()});
        if (posted != 0)
            return posted;
        // The agent stays while anything is unfinished; a script must be able to tell.
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        QElapsedTimer waited;
        waited.start();
        while (names->isServiceRegistered(agentService).value()) {
            if (waited.elapsed() > quitPatienceMs) {
                QTextStream(stderr) << "rivo-send: the agent is still running " << quitPatienceMs / 1000
                                    << " seconds later (it does not quit while downloads are unfinished)\n";
                return 1;
            }
            QThread::msleep(100);
        }
        return 0;
    }
    if (command == QLatin1String("listen")) {
        // A count that is no number would otherwise mean "never", and a waiting script would hang.
        bool countIsNumber = false;
        const int messages = parser.value(count).toInt(&countIsNumber);
        if (!countIsNumber || messages < 0)
            return fail(
                QStringLiteral("--count takes a number of messages, not \"%1\"").arg(parser.value(count)));
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return fail(QStringLiteral("no D-Bus session bus: ") + bus.lastError().message());
        Listener listener(messages);
        if (!bus.connect(QString(), path, interface, QStringLiteral("RARevealItemMessage"), &listener,
                         SLOT(onMessage(QDBusMessage))))
            return fail(QStringLiteral("cannot listen: ") + bus.lastError().message());
        // Tell a waiting caller (a test, a script) that nothing sent from now on is missed.
        bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
        QTextStream(stdout) << "listening" << Qt::endl;
        return QCoreApplication::exec();
    }
    return fail(command.isEmpty() ? QStringLiteral("no command (see --help)")
                                  : QStringLiteral("unknown command \"%1\" (see --help)").arg(command));
}

#include "main.moc"
