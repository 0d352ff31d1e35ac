// Shared fixtures of the Qt-side tests: a temporary home, owned child processes, bounded waits, free
// loopback ports, a loopback nginx, private D-Bus buses with gnome-keyring and a logind stand-in, and a
// small HTTP server for faults a real server will not show on demand.
//
// Main thread only. Every fixture ends only the processes it started, by their id, and removes its
// temporary folder when destroyed.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QVariant>

#include <functional>
#include <memory>

namespace testsupport {

// Runs the event loop until `condition` holds or `timeoutMs` passed. True when it held.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs);

// Delivers everything already posted to this thread, deferred deletions included, so that whatever a
// finished piece of work still had queued has arrived (or is gone) when it returns. No waiting.
void drainPostedEvents();

// A port free on every address a moment ago, chosen at random below the system's range for outgoing
// connections so that none of them takes it before the test uses it.
quint16 freeLoopbackPort();

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

// A home folder of its own: HOME, XDG_{CONFIG,DATA,CACHE}_HOME and XDG_RUNTIME_DIR (mode 700) all
// inside one temporary folder.
class TempHome {
public:
    TempHome();
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    // The environment a child process needs to live in this home (proxies removed).
    QProcessEnvironment environment() const;
    // Points this process at the home (before anything reads the XDG folders or settings).
    void applyToThisProcess() const;
    QString settingsFile() const;

private:
    QTemporaryDir m_dir;
};

// A child process ended on destruction: SIGTERM, up to five seconds, then SIGKILL, always by its id.
class OwnedProcess {
public:
    OwnedProcess() = default;
    ~OwnedProcess();
    OwnedProcess(const OwnedProcess &) = delete;
    OwnedProcess &operator=(const OwnedProcess &) = delete;

    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
               const QString &workingDirectory = QString());
    // SIGTERM and wait; the exit code, or -1 when it had to be killed or was not running.
    int terminate(int timeoutMs = 5000);
    bool isRunning() const;
    // Waits for the process to exit by itself; false on timeout.
    bool waitForExit(int timeoutMs);
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    // Everything written to standard output and standard error so far.
    QByteArray output();
    QProcess *process() { return m_process.get(); }

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};

// nginx serving `root` on a free loopback port, from a configuration inside its own temporary folder.
// `locations` is inserted into the server block; the access log records the request headers the tests
// look at, one line per request: "STATUS|URI|USER_AGENT|ACCEPT_ENCODING|RANGE|IF_RANGE|AUTHORIZATION?".
class Nginx {
public:
    bool start(const QString &root, const QString &locations = QString());
    quint16 port() const { return m_port; }
    QString url(const QString &path) const;
    QString folder() const { return m_dir.path(); }
    QList<QByteArray> accessLog() const;
    OwnedProcess &process() { return m_process; }

private:
    QTemporaryDir m_dir;
    OwnedProcess m_process;
    quint16 m_port = 0;
};

// A private D-Bus bus (dbus-daemon with the session configuration) on a socket in its own folder.
class PrivateBus {
public:
    bool start(const QProcessEnvironment &environment);
    QString address() const { return m_address; }
    // A connection of this process to the bus, under `name`.
    QDBusConnection connect(const QString &name);
    bool waitForName(const QString &service, int timeoutMs);

private:
    QTemporaryDir m_dir;
    OwnedProcess m_process;
    QString m_address;
    QString m_connectionName;
};

// gnome-keyring's Secret Service on `bus`, unlocked with a throw-away password, living in `home`.
class Keyring {
public:
    bool start(PrivateBus &bus, const TempHome &home);
    // Ends the daemon and starts a new one on the same bus and home (its stored keyring survives), as a
    // desktop session does when the password store's daemon is restarted.
    bool restart();

private:
    PrivateBus *m_bus = nullptr;
    const TempHome *m_home = nullptr;
    OwnedProcess m_process;
};

// What a test suite that reads or writes passwords stands on: a home of its own, a private session bus
// with gnome-keyring on it, and this process's own password-store calls sent to that bus (libsecret
// reads DBUS_SESSION_BUS_ADDRESS, which stays set when the session ends).
class KeyringSession {
public:
    bool start();
    TempHome &home() { return m_home; }
    PrivateBus &bus() { return m_bus; }
    Keyring &keyring() { return m_keyring; }
    // The home's environment on the private session bus, for the processes a test starts.
    QProcessEnvironment environment() const;

private:
    // In this order: the keyring ends before its bus, the bus before the home it lives in.
    TempHome m_home;
    PrivateBus m_bus;
    Keyring m_keyring;
};

// python3-dbusmock's logind on `systemBus`; `emit` sends one of its manager signals.
class LogindMock {
public:
    bool start(PrivateBus &systemBus, const QProcessEnvironment &environment);
    bool emitSignal(const QString &name, bool value);
    // The inhibitors logind holds, as "what:who:mode".
    QStringList inhibitors();

private:
    PrivateBus *m_bus = nullptr;
    OwnedProcess m_process;
};

// python3-dbusmock's notification daemon on `sessionBus`: records every Notify call and can report a
// click on a notification.
class NotificationDaemonMock {
public:
    bool start(PrivateBus &sessionBus, const QProcessEnvironment &environment);
    // The arguments of every Notify call so far, oldest first: app name, replaces id, icon, summary,
    // body, actions (QStringList), hints (QVariantMap), expire timeout.
    QList<QVariantList> notifyCalls();
    // ActionInvoked(id, actionKey), as the daemon sends it when the user clicks.
    bool emitActionInvoked(uint id, const QString &actionKey);
    bool clearCalls();

private:
    PrivateBus *m_bus = nullptr;
    OwnedProcess m_process;
};

// An X server of its own (Xvfb) on a display number nobody uses, for what needs a real windowing
// system (a tray icon); `display` is the value for DISPLAY.
class VirtualDisplay {
public:
    bool start(const QProcessEnvironment &environment);
    QString display() const { return m_display; }

private:
    OwnedProcess m_process;
    QString m_display;
};

// A tray host's registry (org.kde.StatusNotifierWatcher) from python3-dbusmock on `sessionBus`, with a
// host registered, so applications there see a tray.
class StatusNotifierWatcherMock {
public:
    bool start(PrivateBus &sessionBus, const QProcessEnvironment &environment);
    // The services that registered a tray item so far.
    QStringList registeredItems();

private:
    PrivateBus *m_bus = nullptr;
    OwnedProcess m_process;
};

// Any D-Bus object from python3-dbusmock on `bus`: the service `name` with one object `path` offering
// `interface`, whose methods are added with `addMethod` and whose calls are recorded.
class DBusObjectMock {
public:
    bool start(PrivateBus &bus, const QProcessEnvironment &environment, const QString &name,
               const QString &path, const QString &interface);
    // A method with D-Bus signatures `in` and `out` and python `code` (dbusmock's AddMethod).
    bool addMethod(const QString &method, const QString &in, const QString &out,
                   const QString &code = QString());
    // The arguments of every call of `method` so far, D-Bus lists and dictionaries as plain Qt values.
    QList<QVariantList> calls(const QString &method);

private:
    QDBusMessage mockCall(const QString &method, const QVariantList &arguments);
    PrivateBus *m_bus = nullptr;
    OwnedProcess m_process;
    QString m_name;
    QString m_path;
    QString m_interface;
};

// One-shot HTTP answers for faults: each accepted connection reads a request (headers only) and gets
// the reply that `respond` builds from the request, written as it stands; `cutAfter` bytes of it
// when set (then the connection is closed mid-answer).
class FaultServer : public QObject {
    Q_OBJECT
public:
    using Responder = std::function<QByteArray(const QByteArray &request, int index)>;
    explicit FaultServer(Responder respond, QObject *parent = nullptr);
    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString &path) const;
    const QList<QByteArray> &requests() const { return m_requests; }
    void setCutAfter(qint64 bytes) { m_cutAfter = bytes; }

private:
    void onConnection();
    QTcpServer m_server;
    Responder m_respond;
    QList<QByteArray> m_requests;
    qint64 m_cutAfter = -1;
};

// A loopback server that takes connections and never answers, so a download started against it stays
// running for as long as a test needs.
class SilentServer : public QTcpServer {
public:
    // Listens on 127.0.0.1 at a free port; false when it cannot.
    bool start();
    QString url(const QString &name) const;
};

} // namespace testsupport
