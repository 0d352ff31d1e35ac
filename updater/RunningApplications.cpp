/*
 * Reads the process table and the desktop entries afresh on each call and caches nothing, so a
 * caller sees the state of that moment. Both sources are reduced to a bundle folder by one suffix
 * test, and launching builds its path with the same suffix. Quitting filters the process list, so
 * it inherits that list's limits on owner and zombies.
 */
#include "RunningApplications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace RunningApplications {

namespace {

// With the name "Foo", "/opt/Foo.app/Contents/MacOS/Foo" gives "/opt/Foo.app". A path of any other
// shape gives an empty string, as does the empty one left by an unreadable link.
QString bundleOfExecutable(QString executable, const QString &name)
{
    // The link of a running program whose file was replaced reads "... (deleted)".
    const QLatin1String deleted(" (deleted)");
    if (executable.endsWith(deleted))
        executable.chop(deleted.size());
    const QString suffix = QStringLiteral("/Contents/MacOS/") + name;
    if (name.isEmpty() || !executable.endsWith(suffix) || executable.size() == suffix.size())
        return {};
    return executable.left(executable.size() - suffix.size());
}

// The first word of an Exec line, honouring the double quotes of the desktop entry format.
QString firstWord(const QString &exec)
{
    const QString text = exec.trimmed();
    if (!text.startsWith(QLatin1Char('"')))
        return text.section(QLatin1Char(' '), 0, 0);
    QString word;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A backslash makes the next character literal, so an escaped quote does not end the word.
        // `"/opt/My App/x" %u` yields `/opt/My App/x`.
        if (c == QLatin1Char('\\') && i + 1 < text.size()) {
            word += text.at(++i);
            continue;
        }
        if (c == QLatin1Char('"'))
            break;
        word += c;
    }
    return word;
}

} // namespace

QList<Application> launchedApplications()
{
    QList<Application> applications;
    const uid_t me = ::getuid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = static_cast<pid_t>(entry.toLong(&numeric));
        // /proc also holds folders that are not processes, such as "sys"; only numeric names are
        // pids.
        if (!numeric || pid <= 0)
            continue;
        const QString folder = QStringLiteral("/proc/") + entry;
        struct stat status {};
        // The folder's owner stands for the process's user. A process may end between the listing
        // and any of these reads, so a failure skips the entry and the scan goes on.
        if (::stat(QFile::encodeName(folder).constData(), &status) != 0 || status.st_uid != me)
            continue;
        // A zombie has ended already; only its entry waits to be collected, and signals cannot reach it.
        QFile stat(folder + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        // The state letter follows the parenthesised name, which may itself contain ")". In "12
        // (a) b) Z 1" only the last parenthesis leads to the Z.
        const qsizetype nameEnd = fields.lastIndexOf(')');
        if (nameEnd < 0 || fields.mid(nameEnd + 1).trimmed().startsWith('Z'))
            continue;
        QFile comm(folder + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        Application application;
        application.pid = pid;
        application.name = QString::fromLocal8Bit(comm.readAll()).trimmed();
        application.bundlePath =
            bundleOfExecutable(QFile::symLinkTarget(folder + QStringLiteral("/exe")), application.name);
        applications.append(application);
    }
    return applications;
}

int askToQuit(const QString &name)
{
    int signalled = 0;
    // Counts signals that were accepted, not processes that have ended; a caller must list again
    // to see who is left. This process is left out even if it bears the name.
    for (const Application &application : launchedApplications())
        if (application.name == name && application.pid != ::getpid() && ::kill(application.pid, SIGTERM) == 0)
            ++signalled;
    return signalled;
}

QString fullPathForApplication(const QString &desktopName)
{
    // A slash would let the name reach outside the applications folders.
    if (desktopName.isEmpty() || desktopName.contains(QLatin1Char('/')))
        return {};
    const QString file = QStandardPaths::locate(QStandardPaths::ApplicationsLocation,
                                                desktopName + QStringLiteral(".desktop"));
    if (file.isEmpty())
        return {};
    QFile entry(file);
    if (!entry.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QString exec;
    QString path;
    bool inMainGroup = false;
    while (!entry.atEnd()) {
        const QString line = QString::fromUtf8(entry.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Other groups, such as desktop actions, can have an Exec of their own, which would
            // overwrite the main one.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        // Only the first "=" splits, so "Exec=env A=b" keeps the value "env A=b".
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Exec"))
            exec = value;
        else if (key == QLatin1String("Path"))
            path = value;
    }
    const QString executable = firstWord(exec);
    const QString name = QFileInfo(executable).fileName();
    // A bare command, or an absolute path outside a bundle, falls through to Path, which may be
    // empty.
    if (executable.startsWith(QLatin1Char('/'))) {
        const QString bundle = bundleOfExecutable(executable, name);
        if (!bundle.isEmpty())
            return bundle;
    }
    return path;
}

QString executableInBundle(const QString &bundlePath, const QString &name)
{
    return bundlePath + QStringLiteral("/Contents/MacOS/") + name;
}

bool launchApplication(const QString &bundlePath, const QString &name)
{
    // True means only that the process was started, not that it keeps running.
    return QProcess::startDetached(executableInBundle(bundlePath, name), {}, QDir::homePath());
}

} // namespace RunningApplications
