// Checks the detached Ed25519 signature of the downloaded archive before anything in it is expanded.
//
// Stateless, any thread. The archive is read through a memory map, whole, since Ed25519 signs the
// message itself rather than a digest of it.
#pragma once

#include <QString>

namespace ArchiveSignature {

// True when `signaturePath` holds the 64-byte Ed25519 signature of the file at `archivePath` made with
// the private half of `publicKey` (PEM "PUBLIC KEY", or the 32 raw key bytes in base64). False for every
// other outcome: a key that does not parse, a missing or malformed signature, unreadable files.
bool verifyDetachedSignature(const QString &archivePath, const QString &signaturePath, const QString &publicKey);

} // namespace ArchiveSignature
