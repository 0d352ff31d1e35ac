// What the desktop knows about a kind of file: its icon and the application that opens it, from the
// shared MIME database and the XDG desktop entries (mimeapps.list, mimeinfo.cache, *.desktop).
//
// Main thread only; synchronous file reads, no caching (the answers change when the user changes
// associations).
#pragma once

#include <QString>

namespace FileTypes {

// Theme icon names for a file name's extension: the specific one first, then the generic one. Views
// turn them into images (QIcon::fromTheme) with their own fallback.
struct IconNames {
    QString specific;
    QString generic;
};
IconNames iconNamesForFileName(const QString &fileName);

// The name of the default application for the file at `path` ("" when the desktop names none).
QString applicationNameForFile(const QString &path);

} // namespace FileTypes
