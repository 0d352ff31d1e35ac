// The agent's settings: QSettings (organisation "rivo", application "rivoAgent") with the initial values
// that apply while the user has stored nothing under a key.
//
// Main thread only. Every read goes to QSettings, so a change made elsewhere (the preferences window,
// a test writing the file before start) applies at the next read.
#pragma once

#include <QString>
#include <QVariant>

namespace RASettings {

inline constexpr const char *downloadFolder = "downloadFolder";
inline constexpr const char *maxDownloads = "maxDownloads";
inline constexpr const char *torrentPort = "torrentPort";
inline constexpr const char *natTraversal = "natTraversal";
inline constexpr const char *pulsateIcon = "pulsate_icon";
inline constexpr const char *autoDownload = "autoDownload";
inline constexpr const char *autoPlay = "autoPlay";
// Whether an HTTP download whose failure may pass (see RADownloader::failureIsPassing) is tried again
// by itself after a while.
inline constexpr const char *retryFailedDownloads = "retryFailedDownloads";
// Whether downloads wait while the network is metered (on by default), and seeding while on battery
// (off by default).
inline constexpr const char *pauseOnMetered = "pauseOnMetered";
inline constexpr const char *pauseSeedingOnBattery = "pauseSeedingOnBattery";
// Global rate limits in KiB/s, 0 for unlimited (the default): downloads over HTTP, and what torrents
// upload.
inline constexpr const char *downloadLimit = "downloadLimit";
inline constexpr const char *uploadLimit = "uploadLimit";
inline constexpr const char *itunesAdd = "itunes_add";
inline constexpr const char *itunesPlaylistAdd = "itunes_playlist_add";
inline constexpr const char *itunesGenreSet = "itunes_genre_set";
inline constexpr const char *itunesAudioOnly = "itunes_audio_only";
inline constexpr const char *itunesPlaylist = "itunes_playlist";
inline constexpr const char *itunesGenre = "itunes_genre";
// The address of the product's web page, sent inside the User-Agent of every enclosure request.
inline constexpr const char *productWebPage = "productWebPage";

// The value stored under `key`, or its initial value; an invalid QVariant for a key without either.
QVariant value(const QString &key);
bool boolValue(const QString &key);
int intValue(const QString &key);
QString stringValue(const QString &key);
void setValue(const QString &key, const QVariant &value);

// The initial value of `key` alone, whatever is stored.
QVariant initialValue(const QString &key);

// The desktop's download folder: the XDG download folder, ~/Downloads when none is configured. The
// initial download folder, and the first of the download folder menu.
QString xdgDownloadFolder();

// The folder new downloads go to, "~/Desktop" style paths expanded, created (one level) when nothing
// stands at its path. Never ends in "/".
QString downloadFolderPath();

} // namespace RASettings
