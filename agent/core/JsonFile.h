// The agent's own files (queue, seen keys): JSON documents written to a temporary file and renamed over
// the old one, so a crash never leaves half a file behind.
//
// Main thread only; synchronous.
#pragma once

#include <QJsonDocument>
#include <QString>

namespace JsonFile {

// Writes `document` to `path` atomically. False (with `error` set when given) when it could not.
bool write(const QString &path, const QJsonDocument &document, QString *error = nullptr);

enum class ReadResult { Missing, Read, Unreadable };

// Reads `path` into `document`. A file that exists but holds no JSON document is Unreadable; the caller
// decides whether to move it aside.
ReadResult read(const QString &path, QJsonDocument *document, QString *error = nullptr);

// Renames `path` to a new name beside it ("NAME.unreadable-YYYYMMDD-HHMMSS", a counter added when that
// is taken) so nothing is overwritten. The new path, or empty when the rename failed.
QString moveAside(const QString &path);

} // namespace JsonFile
