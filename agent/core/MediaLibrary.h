// The user's media library, which finished podcasts are handed to: a library folder that keeps a copy
// of every file added (or leaves the file where it is, when the user set it so), M3U playlists in its
// "Playlists" folder and the genre written into the kept file's tags.
//
// Main thread only; every operation is synchronous file work. Names (files, playlists, genres) are
// data: they never choose a folder outside the library, never add a line to a playlist and never pass
// through a shell or a script.
#pragma once

#include <QString>

namespace MediaLibrary {

// Settings of the library itself (the switches of what gets added live with the other agent settings).
inline constexpr const char *folderKey = "mediaLibraryFolder";
inline constexpr const char *keepFilesInPlaceKey = "mediaLibraryKeepsFilesInPlace";

// The library folder: the setting, else the XDG music folder, else ~/Music. Never ends in "/".
QString folder();
bool keepsFilesInPlace();

struct AddResult {
    bool ok = false;
    // Where the library keeps the file (the path handed in when it keeps files in place).
    QString keptPath;
    // Why it failed, for the log.
    QString error;
};

// Adds the file at `path`: a copy in the library folder that is complete on disk before this returns
// (written and synced under a hidden temporary name, tagged with `genre` there and checked, then renamed
// into place), or the file itself, tagged where it stands; then the playlist `playlist` (created when
// missing; none when empty). A playlist or genre that cannot be written is logged and leaves the added
// file in place (untagged), as a library that took the file but not its tags would; only a failed copy
// fails the whole add, and then nothing is left in the library.
AddResult addFile(const QString &path, const QString &playlist, const QString &genre);

// The file of the playlist `name` in the library: name stripped of anything that could leave the
// "Playlists" folder or hide the file, ".m3u" appended.
QString playlistPath(const QString &name);

// The entries of an M3U playlist (comment and blank lines skipped; file: addresses turned into paths).
QStringList playlistEntries(const QString &playlistFile);

// The genre in the tags of `path`; empty when it has none or the file cannot be read.
QString genreOfFile(const QString &path);

} // namespace MediaLibrary
