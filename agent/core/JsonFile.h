// The agent's own files (queue, seen keys, playlists): written to a temporary file and renamed over the
// old one, so a crash or a full disk never leaves half a file behind.
//
// Main thread only; synchronous.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

namespace JsonFile {

// Replaces the file at `path` with `bytes`. Every write and the sync to the disk are checked before the
// rename: on any failure the old file stays whole, the temporary one goes, and the answer is false with
// the reason in `error` (when given), e.g. "No space left on device".
bool replaceContents(const QString &path, const QByteArray &bytes, QString *error = nullptr);

// Writes `document` to `path` the same way.
bool write(const QString &path, const QJsonDocument &document, QString *error = nullptr);

enum class ReadResult { Missing, Read, Unreadable };

// Reads `path` into `document`. A file that exists but holds no JSON document is Unreadable; the caller
// decides whether to move it aside. `bytes` (when given) receives what the file held, for salvage.
ReadResult read(const QString &path, QJsonDocument *document, QString *error = nullptr,
                QByteArray *bytes = nullptr);

// Renames `path` to a new name beside it ("NAME.unreadable-YYYYMMDD-HHMMSS", a counter added when that
// is taken) so nothing is overwritten. The new path, or empty when the rename failed.
QString moveAside(const QString &path);

// Copies `path` to such a name and leaves it in place. The copy's path, or empty when it failed.
QString copyAside(const QString &path);

} // namespace JsonFile
