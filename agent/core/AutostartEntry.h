// Start at login: the user's XDG autostart entry for rivoAgent,
// $XDG_CONFIG_HOME/autostart/rivoAgent.desktop (default ~/.config/autostart/). The entry is the whole
// setting: the desktop's own session settings may remove it too, and the switch then reads off. Nothing
// goes into the system's autostart folder.
//
// Any thread; no state of its own.
#pragma once

#include <QString>

namespace AutostartEntry {

// The entry's path for the current environment.
QString path();
// Whether the entry exists and is not hidden (Hidden=true is how a desktop switches one off).
bool isEnabled();
// Writes the entry, starting `program` (default: this program's own file), or removes it. Returns false
// and leaves the previous state when the file cannot be written or removed; `error` then says why.
bool setEnabled(bool on, QString *error = nullptr, const QString &program = QString());
// `program` as a desktop entry's Exec value: quoted when needed, with its reserved characters escaped.
QString execValue(const QString &program);

} // namespace AutostartEntry
