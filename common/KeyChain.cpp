/*
 * Stores, looks up and removes passwords through libsecret's blocking calls, with service and
 * account together as the key. Each operation refuses an empty service or account before it
 * contacts the store, and passes its errors to one logging helper. A failed look-up is repeated
 * once over a new connection, while storing and removing are tried once. The object holds no state
 * of its own, so calls may come in any order.
 */
#include "KeyChain.h"

#include <QDebug>

#include <libsecret/secret.h>

namespace {

// Shared with the feed reader: the schema name is not matched, so entries stored under another
// schema with the same attributes are found too.
const SecretSchema *passwordSchema()
{
    // The attribute names must match those spelled out in each libsecret call below; the null name
    // ends the list.
    static const SecretSchema schema = {"org.rivo.GenericPassword",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Takes ownership of the error and frees it, so the caller must not use its pointer afterwards.
// Null means success and logs nothing.
void logError(const char *what, GError *error)
{
    if (!error)
        return;
    qWarning().noquote() << "Password store:" << what << "failed:" << QString::fromUtf8(error->message);
    g_error_free(error);
}

} // namespace

KeyChain &KeyChain::defaultKeyChain()
{
    static KeyChain keyChain;
    return keyChain;
}

QString KeyChain::genericPasswordForService(const QString &service, const QString &account) const
{
    if (service.isEmpty() || account.isEmpty())
        return QString(QLatin1String(""));
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    auto lookUp = [&](GError **error) {
        return secret_password_lookup_sync(passwordSchema(), nullptr, error, "service", serviceText.constData(),
                                           "account", accountText.constData(), nullptr);
    };
    GError *error = nullptr;
    gchar *password = lookUp(&error);
    // An entry that does not exist gives a null password without an error, so it causes no second
    // attempt.
    if (error) {
        // libsecret keeps one connection to the store for the process; after the store's daemon was
        // restarted that connection names a daemon that is gone. Drop it and ask once more.
        logError("look-up", error);
        // logError has freed the old error, and GLib expects a null error pointer at the start of
        // a call.
        error = nullptr;
        secret_service_disconnect();
        password = lookUp(&error);
        logError("look-up after reconnecting", error);
    }
    if (!password)
        return QString(QLatin1String(""));
    QString text = QString::fromUtf8(password);
    secret_password_free(password);
    return text;
}

bool KeyChain::setGenericPassword(const QString &password, const QString &service, const QString &account)
{
    if (service.isEmpty() || account.isEmpty())
        return false;
    if (password.isEmpty()) {
        removeGenericPasswordForService(service, account);
        return true;
    }
    // The label is for display only; look-ups go by the attributes. Service "news" and account
    // "reader" give "news (reader)".
    const QByteArray label = (service + QStringLiteral(" (") + account + QLatin1Char(')')).toUtf8();
    GError *error = nullptr;
    // Storing under the same attributes replaces the earlier entry.
    const gboolean stored = secret_password_store_sync(
        passwordSchema(), SECRET_COLLECTION_DEFAULT, label.constData(), password.toUtf8().constData(),
        nullptr, &error, "service", service.toUtf8().constData(), "account", account.toUtf8().constData(),
        nullptr);
    logError("store", error);
    return stored;
}

void KeyChain::removeGenericPasswordForService(const QString &service, const QString &account)
{
    if (service.isEmpty() || account.isEmpty())
        return;
    GError *error = nullptr;
    // The return value is false also when nothing matched, so only the error is taken as a
    // failure.
    secret_password_clear_sync(passwordSchema(), nullptr, &error, "service", service.toUtf8().constData(),
                               "account", account.toUtf8().constData(), nullptr);
    logError("removal", error);
}
