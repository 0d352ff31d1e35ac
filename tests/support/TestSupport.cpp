/*
 * Gives tests a sealed-off desktop: a temporary home, private D-Bus buses, mock services, a
 * virtual X display and small HTTP servers. The helpers that run a program build on OwnedProcess,
 * which stops its child when destroyed, and judge readiness with waitUntil(), which keeps this
 * thread's events moving. The order is home, then bus, then the services on it. The services keep
 * plain pointers to the bus (Keyring also to the home), so these must outlive them, and a mock's
 * query methods may be called only after its start(). FaultServer and SilentServer run inside the
 * test's own process and so need its event loop to turn.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

// The condition is tested before the deadline, so one that already holds gives true even with a
// timeout of 0. The time limit is checked only between tests: a condition that itself blocks, such
// as a D-Bus call, can overrun it by the length of that call.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Process exits, socket data and signals reach the condition only through this call. It
        // returns as soon as nothing is pending, so the short sleep after it keeps the loop from
        // spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void drainPostedEvents()
{
    // A delivered event may post another (a deletion, a queued signal); a few rounds settle them.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, 0);
        // Deferred deletions are held back by a plain sendPostedEvents() or processEvents()
        // outside the loop level that posted them; asking for their type by name delivers them
        // here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// The probing socket is closed on return, so the port is free but not reserved: another process
// can take it before the caller binds it. Callers should bind soon and be ready to try another, as
// Nginx::start() does. Returns 0 when no port could be had.
quint16 freeLoopbackPort()
{
    // Below the kernel's ephemeral range (32768 and up by default): a port the system hands out for
    // port 0 is also what any outgoing connection on the machine may take as its own end before the
    // test binds it, and then the program under test cannot listen there.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The upper bound is exclusive, so the ports tried are 20000 to 31999.
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 32000));
        // Free on every address, as the agent and the engine listen.
        QTcpServer server;
        if (server.listen(QHostAddress::Any, port))
            return port;
    }
    // Last resort after 200 taken ports: the system picks one, checked on loopback only and
    // possibly from the ephemeral range.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

// A file that cannot be opened and an empty file both give an empty array; a test that must tell
// them apart has to check for existence itself.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces earlier content, and a short write counts as failure. The folder must exist already.
// The local QFile closes on return, which flushes the bytes for a process started next.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The runtime folder lies beside the home, not in it, and is made accessible to its owner alone,
// as the XDG rules demand of XDG_RUNTIME_DIR.
TempHome::TempHome()
{
    for (const char *sub :
         {"home", "home/.config", "home/.local/share", "home/.cache", "home/Desktop", "runtime"})
        QDir().mkpath(m_dir.path() + QLatin1Char('/') + QLatin1String(sub));
    ::chmod(QFile::encodeName(m_dir.path() + QStringLiteral("/runtime")).constData(), 0700);
}

QProcessEnvironment TempHome::environment() const
{
    // Starting from the system environment keeps PATH and the like, so programs are still found.
    // Bus addresses are inherited too: whoever wants a private bus must insert its address, as
    // Keyring::start() does.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path() + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Loopback traffic must not wander off to a proxy of the machine running the tests.
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment.remove(QLatin1String(name));
    return environment;
}

// Copies just the listed variables, so the rest of this process's environment stays.
// QT_QPA_PLATFORM is overwritten with offscreen, so a caller that wants to keep its own value must
// read it first and put it back. Call it before the application object is made, since Qt reads the
// platform then.
void TempHome::applyToThisProcess() const
{
    const QProcessEnvironment environment = this->environment();
    for (const char *name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM"})
        qputenv(name, environment.value(QLatin1String(name)).toLocal8Bit());
    for (const char *name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        qunsetenv(name);
}

// Where QSettings puts its file for organization rivo and application rivoAgent once
// XDG_CONFIG_HOME points into this home; the names must match those the test mains set.
QString TempHome::settingsFile() const
{
    return home() + QStringLiteral("/.config/rivo/rivoAgent.conf");
}

OwnedProcess::~OwnedProcess()
{
    terminate();
}

// True means only that the program was launched, not that it is ready to serve; each service
// helper does its own wait for that. The object can be reused: an earlier process is ended and its
// output dropped first.
bool OwnedProcess::start(const QString &program, const QStringList &arguments,
                         const QProcessEnvironment &environment, const QString &workingDirectory)
{
    terminate();
    m_output.clear();
    m_process = std::make_unique<QProcess>();
    // Standard error joins standard output, so output() shows both in one stream.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        m_process->setWorkingDirectory(workingDirectory);
    m_process->start(program, arguments);
    return m_process->waitForStarted(10000);
}

bool OwnedProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

// Asks with SIGTERM first and kills only a process still running after the timeout. A program that
// handles the signal and returns 0 gives 0; one that dies of the signal, has to be killed or was
// never started gives -1. For a process that has already ended, its exit code is returned.
int OwnedProcess::terminate(int timeoutMs)
{
    if (!isRunning())
        return m_process ? m_process->exitCode() : -1;
    ::kill(static_cast<pid_t>(m_process->processId()), SIGTERM);
    if (waitForExit(timeoutMs) && m_process->exitStatus() == QProcess::NormalExit)
        return m_process->exitCode();
    if (isRunning()) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    return -1;
}

// True at once when nothing runs, also when nothing was ever started.
bool OwnedProcess::waitForExit(int timeoutMs)
{
    if (!isRunning())
        return true;
    const bool exited = waitUntil([this] { return !isRunning(); }, timeoutMs);
    // Moves what the process wrote up to its end into m_output; the returned copy is not needed
    // here.
    output();
    return exited;
}

int OwnedProcess::exitCode() const
{
    return m_process ? m_process->exitCode() : -1;
}

// Without a process the answer is CrashExit, so a program that was never started cannot pass for
// one that ended normally.
QProcess::ExitStatus OwnedProcess::exitStatus() const
{
    return m_process ? m_process->exitStatus() : QProcess::CrashExit;
}

// Returns everything since start(), not just what is new, so repeated calls see earlier lines
// again.
QByteArray OwnedProcess::output()
{
    if (m_process)
        m_output += m_process->readAll();
    return m_output;
}

// A port can be lost between freeLoopbackPort() and nginx binding it; nginx then exits and another
// port is tried, five in all. A configuration that cannot be written or a program that cannot be
// launched fails at once, since a new port would not help.
bool Nginx::start(const QString &root, const QString &locations)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeLoopbackPort();
        const QString dir = m_dir.path();
        // Workers running as another user could not read a root-owned temporary folder of mode 700.
        const QString user = ::geteuid() == 0 ? QStringLiteral("user root;\n") : QString();
        // The chained arg() calls fill the lowest remaining number: the folder goes to each %1,
        // then the port to %2. Root and locations go in together, so a percent sequence in one is
        // not filled with the other. The log fields are separated by bars: after a split, index 0
        // is the status, 1 the URI and 4 the Range header. Keep the order, as readers of
        // accessLog() depend on it.
        const QString config =
            user +
            QStringLiteral("worker_processes 1;\n"
                           "error_log %1/error.log;\n"
                           "pid %1/nginx.pid;\n"
                           "events { worker_connections 64; }\n"
                           "http {\n"
                           "  log_format rivo '$status|$request_uri|$http_user_agent|$http_accept_encoding|"
                           "$http_range|$http_if_range|$http_authorization';\n"
                           "  access_log %1/access.log rivo;\n"
                           "  client_body_temp_path %1/body;\n"
                           "  proxy_temp_path %1/proxy;\n"
                           "  fastcgi_temp_path %1/fastcgi;\n"
                           "  uwsgi_temp_path %1/uwsgi;\n"
                           "  scgi_temp_path %1/scgi;\n"
                           "  default_type application/octet-stream;\n"
                           "  sendfile on;\n"
                           "  server {\n"
                           "    listen 127.0.0.1:%2;\n"
                           "    root %3;\n"
                           "%4\n"
                           "  }\n"
                           "}\n")
                .arg(dir)
                .arg(m_port)
                .arg(root, locations);
        if (!writeFile(dir + QStringLiteral("/nginx.conf"), config.toUtf8()))
            return false;
        // With "daemon off" nginx stays the direct child, so isRunning() and the SIGTERM of
        // terminate() concern the real server. The -e option sends errors met before the
        // configuration is read to the same log.
        if (!m_process.start(QStringLiteral("nginx"),
                             {QStringLiteral("-p"), dir, QStringLiteral("-c"),
                              dir + QStringLiteral("/nginx.conf"), QStringLiteral("-e"),
                              dir + QStringLiteral("/error.log"), QStringLiteral("-g"),
                              QStringLiteral("daemon off;")},
                             QProcessEnvironment::systemEnvironment()))
            return false;
        const bool up = waitUntil(
            [this] {
                // An early exit also ends the wait, rather than using up the ten seconds; that is
                // why the process is checked again afterwards.
                if (!m_process.isRunning())
                    return true;
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, m_port);
                return socket.waitForConnected(200);
            },
            10000);
        if (up && m_process.isRunning())
            return true;
        m_process.terminate();
    }
    return false;
}

QString Nginx::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

// The final newline leaves an empty last entry, so two requests give three entries, and a missing
// or empty log gives one empty entry. nginx logs a request when it is finished, so a test may have
// to wait for its line.
QList<QByteArray> Nginx::accessLog() const
{
    return readFile(m_dir.path() + QStringLiteral("/access.log")).split('\n');
}

// The daemon prints its address on standard output once it listens, so that line serves as the
// sign of readiness.
bool PrivateBus::start(const QProcessEnvironment &environment)
{
    const QString socket = QStringLiteral("unix:path=") + m_dir.path() + QStringLiteral("/bus");
    if (!m_process.start(QStringLiteral("dbus-daemon"),
                         {QStringLiteral("--session"), QStringLiteral("--nofork"),
                          QStringLiteral("--print-address=1"), QStringLiteral("--address=") + socket},
                         environment))
        return false;
    const bool ready = waitUntil(
        [this] {
            // Gives QProcess up to 50 ms to take in output. The lines are then searched in all the
            // output so far.
            m_process.process()->waitForReadyRead(50);
            for (const QByteArray &line : m_process.output().split('\n'))
                if (line.startsWith("unix:")) {
                    m_address = QString::fromUtf8(line.trimmed());
                    return true;
                }
            // True here may mean that the daemon has exited, hence the check of the address below.
            return !m_process.isRunning();
        },
        10000);
    return ready && !m_address.isEmpty();
}

// Qt keeps connections by name for the whole process and hands back an existing one of that name
// without looking at the address. Use a name for one bus only.
QDBusConnection PrivateBus::connect(const QString &name)
{
    return QDBusConnection::connectToBus(m_address, name);
}

bool PrivateBus::waitForName(const QString &service, int timeoutMs)
{
    // The bus's folder is part of the connection name, so two buses in one test program do not
    // share a connection.
    QDBusConnection connection = connect(QStringLiteral("testsupport-wait-") + m_dir.path());
    return waitUntil(
        [&] {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
            call << service;
            // An error or a reply that takes over a second counts as "not yet", and the question
            // is asked again. The service's process is not watched, so one that dies early is
            // noticed only when the time is up.
            const QDBusMessage reply = connection.call(call, QDBus::Block, 1000);
            return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
        },
        timeoutMs);
}

// Works only after a start(), whose bus and home it reuses, so the new daemon finds the files the
// old one left in that home.
bool Keyring::restart()
{
    if (!m_bus || !m_home)
        return false;
    m_process.terminate();
    QDBusConnection watcher = m_bus->connect(QStringLiteral("keyring-restart"));
    // The old daemon's name must be gone from the bus first; otherwise the wait in start() could
    // be satisfied by the old owner.
    if (!waitUntil([&] { return !watcher.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")); },
                   15000))
        return false;
    return start(*m_bus, *m_home);
}

bool Keyring::start(PrivateBus &bus, const TempHome &home)
{
    m_bus = &bus;
    m_home = &home;
    QProcessEnvironment environment = home.environment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    if (!m_process.start(QStringLiteral("gnome-keyring-daemon"),
                         {QStringLiteral("--unlock"), QStringLiteral("--components=secrets"),
                          QStringLiteral("--foreground")},
                         environment))
        return false;
    m_process.process()->write("test");
    // With --unlock the daemon reads the password from standard input up to its end, so the
    // channel has to be closed before it can go on.
    m_process.process()->closeWriteChannel();
    return bus.waitForName(QStringLiteral("org.freedesktop.secrets"), 15000);
}

// Call this before anything in the process uses the session bus: Qt opens that connection once and
// does not follow later changes of the variable. Only the bus address is set here; the home's
// variables reach child programs through environment().
bool KeyringSession::start()
{
    if (!m_home.isValid() || !m_bus.start(m_home.environment()))
        return false;
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().toLocal8Bit());
    return m_keyring.start(m_bus, m_home);
}

QProcessEnvironment KeyringSession::environment() const
{
    QProcessEnvironment environment = m_home.environment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    return environment;
}

namespace {

enum class BusKind { session, system };

// python3-dbusmock with `arguments` on `bus`, which it takes for the session or the system bus as
// `kind` says; true once `service` is on the bus.
bool startDbusmock(OwnedProcess &process, PrivateBus &bus, BusKind kind, const QStringList &arguments,
                   const QString &service, const QProcessEnvironment &environment)
{
    // Only the variable for the chosen bus is replaced; the other bus address stays as the
    // caller's environment has it.
    QProcessEnvironment env = environment;
    env.insert(kind == BusKind::system ? QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS")
                                       : QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               bus.address());
    return process.start(QStringLiteral("/usr/bin/python3"),
                         QStringList{QStringLiteral("-m"), QStringLiteral("dbusmock")} + arguments, env) &&
           bus.waitForName(service, 15000);
}

} // namespace

// The --system option makes dbusmock connect to the system bus, which its environment points to
// the private one.
bool LogindMock::start(PrivateBus &systemBus, const QProcessEnvironment &environment)
{
    m_bus = &systemBus;
    return startDbusmock(m_process, systemBus, BusKind::system,
                         {QStringLiteral("--system"), QStringLiteral("--template"), QStringLiteral("logind")},
                         QStringLiteral("org.freedesktop.login1"), environment);
}

// For example, PrepareForSleep with true announces a coming sleep. A true result means that the
// mock accepted the request, not that the program under test has handled the signal; wait for its
// effect.
bool LogindMock::emitSignal(const QString &name, bool value)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
    // The "b" is the signature of the signal's arguments, one code for the single entry of the
    // list.
    call << QStringLiteral("org.freedesktop.login1.Manager") << name << QStringLiteral("b")
         << QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(value))});
    const QDBusMessage reply =
        m_bus->connect(QStringLiteral("testsupport-logind")).call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Each entry reads what:who:mode, for example "sleep:rivo:delay". A failed call gives an empty
// list, just like no inhibitors.
QStringList LogindMock::inhibitors()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors"));
    const QDBusMessage reply =
        m_bus->connect(QStringLiteral("testsupport-logind")).call(call, QDBus::Block, 5000);
    QStringList found;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return found;
    // The const matters: on a const QDBusArgument, beginArray() and beginStructure() read, while
    // the non-const overloads write.
    const QDBusArgument argument = reply.arguments().value(0).value<QDBusArgument>();
    argument.beginArray();
    // The guard bounds the loop should the reply not have the expected shape, and so caps the
    // result at 1000 entries.
    for (int guard = 0; !argument.atEnd() && guard < 1000; ++guard) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        argument.beginStructure();
        // Fields must be taken in the order of the structure, four strings and two unsigned
        // numbers, including those not used below.
        argument >> what >> who >> why >> mode >> uid >> pid;
        argument.endStructure();
        found.append(what + QLatin1Char(':') + who + QLatin1Char(':') + mode);
    }
    argument.endArray();
    return found;
}

bool NotificationDaemonMock::start(PrivateBus &sessionBus, const QProcessEnvironment &environment)
{
    m_bus = &sessionBus;
    return startDbusmock(m_process, sessionBus, BusKind::session,
                         {QStringLiteral("--template"), QStringLiteral("notification_daemon")},
                         QStringLiteral("org.freedesktop.Notifications"), environment);
}

namespace {

QDBusMessage mockCall(PrivateBus *bus, const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.DBus.Mock"), method);
    call.setArguments(arguments);
    return bus->connect(QStringLiteral("testsupport-notifications")).call(call, QDBus::Block, 5000);
}

// D-Bus values as plain Qt values: lists of strings and string-keyed dictionaries unpacked.
QVariant plain(const QVariant &value)
{
    // Variants can be nested, so the content is unpacked again until none is left.
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return plain(value.value<QDBusVariant>().variant());
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return value;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() == QLatin1String("as"))
        return qdbus_cast<QStringList>(argument);
    if (argument.currentSignature() == QLatin1String("a{sv}")) {
        // Converting the dictionary unpacks only its outer level; values that are themselves
        // containers are still D-Bus arguments and need their own pass.
        QVariantMap map = qdbus_cast<QVariantMap>(argument);
        for (auto entry = map.begin(); entry != map.end(); ++entry)
            *entry = plain(*entry);
        return map;
    }
    if (argument.currentSignature() == QLatin1String("av")) {
        QVariantList list = qdbus_cast<QVariantList>(argument);
        for (QVariant &entry : list)
            entry = plain(entry);
        return list;
    }
    // Other signatures, such as "ai", stay a QDBusArgument, which the test must unpack itself.
    return value;
}

// The argument lists of the calls a dbusmock object recorded, from its GetMethodCalls answer.
QList<QVariantList> recordedCalls(const QDBusMessage &reply)
{
    QList<QVariantList> calls;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return calls;
    const QDBusArgument argument = reply.arguments().value(0).value<QDBusArgument>();
    argument.beginArray();
    for (int guard = 0; !argument.atEnd() && guard < 1000; ++guard) {
        // Each record is a time followed by the argument list; the time is not used but has to be
        // read to reach the arguments.
        qulonglong timestamp = 0;
        QVariantList arguments;
        argument.beginStructure();
        argument >> timestamp >> arguments;
        argument.endStructure();
        for (QVariant &value : arguments)
            value = plain(value);
        calls.append(arguments);
    }
    argument.endArray();
    return calls;
}

} // namespace

// One list per Notify call, arguments in call order and already unpacked: index 3 is the summary,
// 5 the actions as a QStringList and 6 the hints as a QVariantMap. No calls and a failed query
// both give an empty list.
QList<QVariantList> NotificationDaemonMock::notifyCalls()
{
    return recordedCalls(mockCall(m_bus, QStringLiteral("GetMethodCalls"), {QStringLiteral("Notify")}));
}

bool NotificationDaemonMock::emitActionInvoked(uint id, const QString &actionKey)
{
    const QVariantList arguments{QVariant::fromValue(QDBusVariant(id)),
                                 QVariant::fromValue(QDBusVariant(actionKey))};
    // The signature "us" must match the list: the unsigned id, then the action key. The list
    // travels as one argument of EmitSignal.
    return mockCall(m_bus, QStringLiteral("EmitSignal"),
                    {QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"),
                     QStringLiteral("us"), QVariant::fromValue(arguments)})
               .type() == QDBusMessage::ReplyMessage;
}

// Separates the steps of a test: notifyCalls() afterwards reports just the later calls.
bool NotificationDaemonMock::clearCalls()
{
    return mockCall(m_bus, QStringLiteral("ClearCalls"), {}).type() == QDBusMessage::ReplyMessage;
}

// Tries up to 20 random display numbers from 100 to 899; a number already in use costs one
// attempt. If Xvfb cannot be launched at all, it gives up at once.
bool VirtualDisplay::start(const QProcessEnvironment &environment)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = 100 + static_cast<int>(QRandomGenerator::global()->bounded(800));
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        if (QFile::exists(socket) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
            continue;
        if (!m_process.start(QStringLiteral("Xvfb"),
                             {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"),
                              QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp")},
                             environment))
            return false;
        // Another test may have taken the number a moment ago: then Xvfb gives up and the next one is tried.
        waitUntil([&] { return !m_process.isRunning() || QFile::exists(socket); }, 10000);
        // Both checks are needed: the socket may belong to another server that won the number,
        // while the Xvfb started here has exited.
        if (m_process.isRunning() && QFile::exists(socket)) {
            m_display = QStringLiteral(":%1").arg(number);
            return true;
        }
        m_process.terminate();
    }
    return false;
}

namespace {

QDBusMessage watcherCall(PrivateBus *bus, const QString &interface, const QString &method,
                         const QVariantList &arguments)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                       QStringLiteral("/StatusNotifierWatcher"), interface, method);
    call.setArguments(arguments);
    return bus->connect(QStringLiteral("testsupport-watcher")).call(call, QDBus::Block, 5000);
}

} // namespace

// No template is used: dbusmock starts with a bare object, and the properties and the method are
// added over the bus. The name is visible before they exist, so start the program under test only
// after this has returned true.
bool StatusNotifierWatcherMock::start(PrivateBus &sessionBus, const QProcessEnvironment &environment)
{
    m_bus = &sessionBus;
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    if (!startDbusmock(m_process, sessionBus, BusKind::session,
                       {watcher, QStringLiteral("/StatusNotifierWatcher"), watcher}, watcher, environment))
        return false;
    const QString mock = QStringLiteral("org.freedesktop.DBus.Mock");
    const QVariantMap properties{{QStringLiteral("IsStatusNotifierHostRegistered"), true},
                                 {QStringLiteral("ProtocolVersion"), 0},
                                 {QStringLiteral("RegisteredStatusNotifierItems"), QStringList()}};
    return watcherCall(m_bus, mock, QStringLiteral("AddProperties"), {watcher, properties}).type() ==
               QDBusMessage::ReplyMessage &&
           watcherCall(m_bus, mock, QStringLiteral("AddMethod"),
                       {watcher, QStringLiteral("RegisterStatusNotifierItem"), QStringLiteral("s"), QString(),
                        QString()})
                   .type() == QDBusMessage::ReplyMessage;
}

// Read from the recorded calls, not from the RegisteredStatusNotifierItems property. An item that
// registers twice is listed twice, each time with the string it passed.
QStringList StatusNotifierWatcherMock::registeredItems()
{
    QStringList items;
    for (const QVariantList &arguments : recordedCalls(
             watcherCall(m_bus, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"),
                         {QStringLiteral("RegisterStatusNotifierItem")})))
        items.append(arguments.value(0).toString());
    return items;
}

// The name, path and interface are kept because later calls are addressed with them. The mock
// takes the given bus as its session bus.
bool DBusObjectMock::start(PrivateBus &bus, const QProcessEnvironment &environment, const QString &name,
                           const QString &path, const QString &interface)
{
    m_bus = &bus;
    m_name = name;
    m_path = path;
    m_interface = interface;
    return startDbusmock(m_process, bus, BusKind::session, {name, path, interface}, name, environment);
}

// The service name is part of the connection name, so mocks with different names use separate
// connections.
QDBusMessage DBusObjectMock::mockCall(const QString &method, const QVariantList &arguments)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(m_name, m_path, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    call.setArguments(arguments);
    return m_bus->connect(QStringLiteral("testsupport-mock-") + m_name).call(call, QDBus::Block, 5000);
}

// The in and out strings are D-Bus signatures and the code is Python that dbusmock runs for each
// call. Add methods before the program under test calls them.
bool DBusObjectMock::addMethod(const QString &method, const QString &in, const QString &out,
                               const QString &code)
{
    return mockCall(QStringLiteral("AddMethod"), {m_interface, method, in, out, code}).type() ==
           QDBusMessage::ReplyMessage;
}

QList<QVariantList> DBusObjectMock::calls(const QString &method)
{
    return recordedCalls(mockCall(QStringLiteral("GetMethodCalls"), {method}));
}

FaultServer::FaultServer(Responder respond, QObject *parent) : QObject(parent), m_respond(std::move(respond))
{
    QObject::connect(&m_server, &QTcpServer::newConnection, this, &FaultServer::onConnection);
}

bool FaultServer::listen()
{
    // Port 0 lets the system choose, and the server keeps the port it got, so there is no gap in
    // which another process could take it.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString FaultServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FaultServer::onConnection()
{
    // Empties the queue, since several connections may be waiting by the time the slot runs.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        // One buffer per connection, as a request may arrive in pieces. The handler below holds
        // it, so it lives as long as the socket's connection to that handler.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // The request is the header including its blank line: for "GET / HTTP/1.1" the end is
            // found at 14 and 18 bytes are taken. Later bytes stay in the buffer.
            const QByteArray request = buffer->left(end + 4);
            buffer->remove(0, end + 4);
            m_requests.append(request);
            // The second argument counts requests over all connections from 0, so a responder can,
            // say, fail request 0 and answer request 1.
            QByteArray reply = m_respond(request, static_cast<int>(m_requests.size() - 1));
            // A negative limit means no cut. The limit counts header bytes too: with 100, a reply
            // of 250 bytes is sent as its first 100 and the connection closed, while one of 80
            // goes out whole.
            const bool cut = m_cutAfter >= 0 && m_cutAfter < reply.size();
            if (cut)
                reply.truncate(m_cutAfter);
            // Closing with disconnectFromHost() still sends what is queued here first. The header
            // search that follows is case-sensitive, so a responder must spell Content-Length and
            // Connection exactly so.
            socket->write(reply);
            // Answers without a length, and cut ones, end where the connection does.
            if (cut || !reply.contains("Content-Length:") || reply.contains("Connection: close"))
                socket->disconnectFromHost();
        });
    }
}

// Accepts connections and never reads or answers, so a client runs into its own timeout. The
// sockets stay children of the server and are not closed from this side while it lives.
bool SilentServer::start()
{
    if (!listen(QHostAddress::LocalHost, 0))
        return false;
    QObject::connect(this, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = nextPendingConnection())
            socket->setParent(this);
    });
    return true;
}

// The slash is supplied here, unlike in FaultServer::url(), so pass "a" rather than "/a".
QString SilentServer::url(const QString &name) const
{
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(serverPort()).arg(name);
}

} // namespace testsupport
