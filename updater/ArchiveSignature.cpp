#include "ArchiveSignature.h"

#include <QByteArray>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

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

Key parsePublicKey(const QString &text)
{
    const QByteArray bytes = text.trimmed().toLatin1();
    if (bytes.startsWith("-----BEGIN")) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
        if (!bio)
            return nullptr;
        Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
            return nullptr;
        return key;
    }
    const auto decoded = QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != rawKeyLength)
        return nullptr;
    return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char *>(decoded.decoded.constData()),
                                           rawKeyLength));
}

} // namespace

bool verifyDetachedSignature(const QString &archivePath, const QString &signaturePath, const QString &publicKey)
{
    const Key key = parsePublicKey(publicKey);
    if (!key)
        return false;
    QFile signatureFile(signaturePath);
    if (!signatureFile.open(QIODevice::ReadOnly) || signatureFile.size() != signatureLength)
        return false;
    const QByteArray signature = signatureFile.readAll();
    if (signature.size() != signatureLength)
        return false;

    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = archive.size();
    static const unsigned char empty = 0;
    const unsigned char *message = &empty;
    if (size > 0) {
        message = archive.map(0, size);
        if (!message)
            return false;
    }
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            static_cast<size_t>(signature.size()), message, static_cast<size_t>(size)) == 1;
}

} // namespace ArchiveSignature
