// The desktop services the updater needs, in their Linux forms: the running applications (from /proc),
// an application's bundle by identifier or name (from the XDG desktop entries), asking an application
// to quit (SIGTERM) and launching a bundle.
//
// A bundle is a folder "NAME.app" whose executable is "Contents/MacOS/NAME"; a running copy is a process
// whose name is NAME, and its bundle is its executable's path without "/Contents/MacOS/NAME". Only this
// user's processes count: another user's copy is neither asked to quit nor replaced.
//
// Main thread only; every call is synchronous and cheap.
#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

namespace RunningApplications {

struct Application {
    pid_t pid = 0;
    QString name;
    // Where the running executable lives; empty when it is not inside a bundle.
    QString bundlePath;
};

// This user's processes, in /proc order.
QList<Application> launchedApplications();

// SIGTERM to each of this user's processes named `name`; the number of processes signalled.
int askToQuit(const QString &name);

// The bundle a desktop entry "`desktopName`.desktop" names, through its Exec (an executable inside a
// bundle) or else its Path; empty when there is no such entry or it names neither.
QString fullPathForApplication(const QString &desktopName);

// The bundle's executable for `name`: `bundlePath`/Contents/MacOS/`name`.
QString executableInBundle(const QString &bundlePath, const QString &name);

// Starts the bundle's executable detached from this process. False when it cannot be started.
bool launchApplication(const QString &bundlePath, const QString &name);

} // namespace RunningApplications
