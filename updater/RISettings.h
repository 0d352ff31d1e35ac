// The updater's settings of the deployment, in QSettings (organisation "rivo", application
// "rivoUpdater"). Read-only for the updater; an absent key has the default given here.
//
// Main thread only.
#pragma once

#include <QString>
#include <QUrl>

namespace RISettings {

// Where "rivo.zip" is published: the archive address is this folder address followed by "rivo.zip".
inline constexpr char archiveURL[] = "archiveURL";
// The feed reader's web page, quoted in the User-Agent.
inline constexpr char productWebPage[] = "productWebPage";
// The download server's user name; the password is in the Secret Service.
inline constexpr char serverUser[] = "serverUser";
inline constexpr char bundleIdentifier[] = "bundleIdentifier";
inline constexpr char defaultInstallPath[] = "defaultInstallPath";
// The program that runs the replacement command as the super-user.
inline constexpr char elevationCommand[] = "elevationCommand";
// An Ed25519 public key (PEM, or the 32 raw bytes in base64). When set, "rivo.zip.sig" must verify.
inline constexpr char archivePublicKey[] = "archivePublicKey";
// A PEM file of certificate authorities trusted for the download besides the system's.
inline constexpr char caCertificates[] = "caCertificates";

QString stringValue(const char *key);

// The file the settings are read from.
QString fileName();

// The archive address: archiveURL with "rivo.zip" appended.
QString archiveAddress();

// Whether downloaded code may come from `url`: https (its certificate is checked), or plain http to a
// loopback address only.
bool isTrustedTransport(const QUrl &url);

} // namespace RISettings
