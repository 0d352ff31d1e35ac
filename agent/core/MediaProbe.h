// What the media framework can tell about a file before anything plays it: whether it is sound or a
// movie, its picture size and its duration, and which file types it opens at all.
//
// Main thread (any thread works: each probe is independent and synchronous). Probing reads the file
// through GStreamer's discoverer, which may take up to `probeTimeoutMs`; nothing is kept afterwards.
#pragma once

#include <QSize>
#include <QString>

namespace MediaProbe {

inline constexpr int probeTimeoutMs = 5000;

// The media types of post-processing: not openable, sound (no picture), movie (a picture wider than 0).
enum MediaType { NotMedia = 0, Sound = 1, Movie = 2 };

struct Info {
    bool opened = false;
    // The natural size of the first picture stream; 0 x 0 for sound.
    QSize naturalSize{0, 0};
    // Seconds; negative when the file does not say.
    double duration = -1;
};

// Opens and inspects the file. `opened` is false when it does not exist, is no media the installed
// plug-ins can demultiplex and decode, or the probe timed out.
Info probe(const QString &path);

MediaType mediaType(const QString &path);

// Whether a file name's extension (without the dot, any case) is one of the sound and movie types the
// player knows. An empty extension is never one.
bool isMediaFileType(const QString &extension);

} // namespace MediaProbe
