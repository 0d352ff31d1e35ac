// The feed reader's side of a plug-in bundle, for a user and for tests: loads NAME.rvplugin through
// QPluginLoader, asks its principal class for an instance, shows (or fills headless) the instance's
// subscription view with a Save button, and prints what comes back. Main thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace PluginHost {

struct Options {
    QString bundle;
    std::optional<QString> editSource; // --edit SOURCE
    bool headless = false;             // --save
    QStringList assignments;           // FIELD=VALUE after --save
    QString snapshot;                  // --snapshot FILE
};

QString usage();
// Fills `options` from the arguments after the program's name; false with `error` set when they are
// not understood.
bool parseArguments(const QStringList &arguments, Options *options, QString *error);
// Why `options` cannot start (no bundle there, a window but no display), or empty; needs no
// QApplication, so it can be asked before one exists.
QString startError(const Options &options);
// Needs a QApplication. Exit status: 0 saved or drawn, 1 no plug-in or nothing saved, 2 a field that
// the view does not have or cannot take the value.
int run(const Options &options);

} // namespace PluginHost
