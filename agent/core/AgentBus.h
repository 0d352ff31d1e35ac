// One agent per session: the agent owns the well-known name "org.rivo.rivoAgent" on the session bus,
// and a second start asks the owner to show its window instead of running beside it (two agents would
// both take every hand-over and both write the same queue file).
//
// Main thread only. The object it exports (/org/rivo/rivoAgent, interface org.rivo.rivoAgent, method
// ShowWindow) lives as long as this object; the name goes with the process.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

class AgentBus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.rivo.rivoAgent")
public:
    static constexpr const char *serviceName = "org.rivo.rivoAgent";
    static constexpr const char *objectPath = "/org/rivo/rivoAgent";
    static constexpr const char *interfaceName = "org.rivo.rivoAgent";

    enum class Claim {
        Owned,          // this process is the agent of the session
        TakenByAnother, // another agent runs; `askOwnerToShowWindow` reaches it
        NoBus,          // no session bus: nothing can tell two agents apart
    };

    explicit AgentBus(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    // Exports ShowWindow and asks the bus for the name, never queueing for it.
    Claim claim();
    // Calls ShowWindow on the name's owner; false (with `error` saying why) when it did not answer.
    bool askOwnerToShowWindow(QString *error = nullptr);
    QString lastError() const { return m_error; }

public Q_SLOTS:
    // Called over the bus by a second start.
    Q_SCRIPTABLE void ShowWindow();

Q_SIGNALS:
    void showWindowRequested();

private:
    QDBusConnection m_bus;
    QString m_error;
};
