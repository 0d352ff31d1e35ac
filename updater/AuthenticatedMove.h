// Putting the new application bundle in place of the installed one, with or without administrator
// rights.
//
// Main thread only. Every operation is synchronous: it returns when the replacement is finished or has
// failed. While the privileged command runs (and the system asks for an administrator's password) the
// event loop keeps running so windows keep painting; nothing here reacts to it.
#pragma once

#include <QString>

#include <sys/types.h>

namespace FileManager {

// The destination with ".old" before its extension: "/opt/rivo.app" gives "/opt/rivo.old.app".
QString asidePath(const QString &destination);

// The privileged shell command. It holds no path: the paths reach the shell only through SRC_PATH,
// DST_PATH and TMP_PATH, always quoted.
QByteArray replacementCommand(uid_t owner, gid_t group);

// Whether this user may remove the item at `path` and put another there: its folder is writable.
bool canReplace(const QString &path);

// Moves `source` to `destination` (nothing may stand there), across file systems too: a copy into the
// destination's folder renamed into place, then the source removed. False with `error` on failure, and
// then nothing is left at `destination`.
bool moveItem(const QString &source, const QString &destination, QString *error = nullptr);

// Replaces `destination` with `source` by plain moves, keeping the previous item aside (in a hidden
// folder beside it) until the new one is in place, and putting it back when the new one cannot be moved
// in. True when the new item is in place.
bool replaceKeepingPrevious(const QString &source, const QString &destination, QString *error = nullptr);

// The new item at `source` replaces `destination`: when the user may write both the destination and
// its folder, the destination goes to the Trash and the source is moved in (the old item comes back
// from the Trash when that fails); otherwise `_movePathWithForcedAuthentication`.
bool movePathWithAuthentication(const QString &source, const QString &destination);

// Runs the replacement command as the super-user through the elevationCommand setting (default pkexec):
//   ELEVATION /usr/bin/env SRC_PATH=source DST_PATH=destination TMP_PATH=aside /bin/sh -c COMMAND
// each path a separate argument word. False without running anything when the source or the
// destination is missing or something stands at the aside path; otherwise true exactly when the command
// exited normally with status 0. Afterwards the new item has the numeric owner and group of the old one.
bool _movePathWithForcedAuthentication(const QString &source, const QString &destination);

} // namespace FileManager
