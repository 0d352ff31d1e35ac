#include "ArchiveSignature.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace ArchiveSignature {

namespace {

constexpr qint64 signatureLength = 64;
constexpr int rawKeyLength = 32;

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key ed25519Only(Key key)
{
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

Key parsePublicKey(const QString &text)
{
    const QByteArray bytes = text.trimmed().toLatin1();
    if (bytes.startsWith("-----BEGIN")) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
        if (!bio)
            return nullptr;
        return ed25519Only(Key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)));
    }
    // The base64 may have been copied from between the PEM lines, wrapped as it was there.
    QByteArray compact = bytes.simplified();
    compact.replace(' ', QByteArray());
    const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return nullptr;
    const auto *der = reinterpret_cast<const unsigned char *>(decoded.decoded.constData());
    if (decoded.decoded.size() == rawKeyLength)
        return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, der, rawKeyLength));
    // The body of "openssl pkey -pubout": a SubjectPublicKeyInfo, and nothing after it.
    const unsigned char *end = der;
    Key key(d2i_PUBKEY(nullptr, &end, static_cast<long>(decoded.decoded.size())));
    if (end != der + decoded.decoded.size())
        return nullptr;
    return ed25519Only(std::move(key));
}

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

QString localized(const char *text)
{
    return QCoreApplication::translate("RIController", text);
}

} // namespace

bool isPublicKey(const QString &publicKey)
{
    return parsePublicKey(publicKey) != nullptr;
}

bool verifyDetachedSignature(const QString &archivePath, const QString &signaturePath,
                             const QString &publicKey, QString *error)
{
    const Key key = parsePublicKey(publicKey);
    if (!key)
        return fail(error, localized("The archivePublicKey setting is not an Ed25519 public key "
                                     "(PEM, its base64 body, or the 32 raw bytes in base64)"));
    QFile signatureFile(signaturePath);
    if (!signatureFile.open(QIODevice::ReadOnly))
        return fail(
            error,
            localized("Cannot read the signature %1: %2").arg(signaturePath, signatureFile.errorString()));
    const QByteArray signature = signatureFile.read(signatureLength + 1);
    if (signature.size() != signatureLength)
        return fail(error, localized("The signature %1 is %2 bytes long, not 64")
                               .arg(signaturePath)
                               .arg(signatureFile.size()));

    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly))
        return fail(error,
                    localized("Cannot read the archive %1: %2").arg(archivePath, archive.errorString()));
    const qint64 size = archive.size();
    static const unsigned char empty = 0;
    const unsigned char *message = &empty;
    if (size > 0) {
        message = archive.map(0, size);
        if (!message)
            return fail(error,
                        localized("Cannot read the archive %1: %2").arg(archivePath, archive.errorString()));
    }
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(error, localized("Cannot check signatures: out of memory"));
    if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                         static_cast<size_t>(signature.size()), message, static_cast<size_t>(size)) != 1)
        return fail(error, localized("The signature %1 does not verify with the archivePublicKey setting: "
                                     "the archive was changed or signed with another key")
                               .arg(signaturePath));
    return true;
}

} // namespace ArchiveSignature
