// Checks the detached Ed25519 signature of the downloaded archive before anything in it is expanded.
//
// Stateless, any thread. The archive is read through a memory map, whole, since Ed25519 signs the
// message itself rather than a digest of it.
#pragma once

#include <QString>

namespace ArchiveSignature {

// Whether `publicKey` is an Ed25519 public key in one of the forms below.
bool isPublicKey(const QString &publicKey);

// True when `signaturePath` holds the 64-byte Ed25519 signature of the file at `archivePath` made with
// the private half of `publicKey`: PEM "PUBLIC KEY", the base64 body between its lines (a
// SubjectPublicKeyInfo), or the 32 raw key bytes in base64. False for every other outcome, with `error`
// saying which: a key that does not parse, a missing or malformed signature, unreadable files, a
// signature that does not match.
bool verifyDetachedSignature(const QString &archivePath, const QString &signaturePath,
                             const QString &publicKey, QString *error = nullptr);

} // namespace ArchiveSignature
