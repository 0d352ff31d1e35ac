// Expands the feed reader's archive "rivo.zip" into a folder, refusing anything that could place a file
// outside the one bundle "rivo.app" it must hold.
//
// Main thread only (the working folder is changed for the duration of the call, and put back). The
// archive is read in chunks of 32768 bytes and `afterChunk` is called after each one, so the caller can
// show progress and keep its window painting.
//
// Refused, each failing the whole expansion and removing whatever was written: an entry that is not
// under "rivo.app/" (absolute paths, ".." components and every other top-level name included); a
// symbolic link whose target is absolute or leads out of the bundle; a hard link to anything outside it;
// entries other than files, folders and symbolic links; writing through a symbolic link; more than
// `maximumEntries` entries or more than `maximumExpandedSize` bytes of expanded data (counted as written,
// whatever the entries declare). Permissions are kept without set-id bits or group and other write
// access; owners are not restored.
#pragma once

#include <QString>

#include <functional>

namespace ArchiveExpansion {

// Enough for any feed reader we ship, small enough that a zip bomb cannot fill the disk.
inline constexpr qint64 maximumExpandedSize = qint64(1) << 30; // 1 GiB
inline constexpr int maximumEntries = 100000;
inline constexpr qint64 chunkSize = 32768;

struct Limits {
    qint64 expandedSize = maximumExpandedSize;
    int entries = maximumEntries;
};

// `bytesRead` is the running total of archive bytes read so far.
using ChunkHandler = std::function<void(qint64 bytesRead)>;

// Expands `archivePath` into `destinationFolder`, which must exist; afterwards
// `destinationFolder`/rivo.app is a folder. False (with `error` saying why) on any refusal or failure,
// and then nothing of the archive is left in `destinationFolder`.
bool expandArchive(const QString &archivePath, const QString &destinationFolder, const ChunkHandler &afterChunk,
                   QString *error = nullptr, Limits limits = {});

// Whether an entry's path names the bundle or something inside it.
bool isInsideBundle(const QString &entryPath);
// Whether a symbolic link at `entryPath` pointing at `target` stays inside the bundle.
bool isLinkInsideBundle(const QString &entryPath, const QString &target);

} // namespace ArchiveExpansion
