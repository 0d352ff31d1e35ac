#include "ServerPassword.h"

#include <QDebug>
#include <QHash>

#include <libsecret/secret.h>

namespace ServerPassword {

namespace {

// The same schema as the feed reader's generic passwords; its name is not matched, so entries stored
// by any tool under the same attributes are found.
const SecretSchema *passwordSchema()
{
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

QString lookUp(const QString &account)
{
    GError *error = nullptr;
    gchar *password = secret_password_lookup_sync(passwordSchema(), nullptr, &error, "service", "rivoUpdater",
                                                  "account", account.toUtf8().constData(), nullptr);
    if (error) {
        qWarning().noquote() << "Password store: look-up failed:" << QString::fromUtf8(error->message);
        g_error_free(error);
    }
    if (!password)
        return QString(QLatin1String(""));
    QString text = QString::fromUtf8(password);
    secret_password_free(password);
    return text;
}

} // namespace

QString passwordForAccount(const QString &account)
{
    if (account.isEmpty())
        return QString(QLatin1String(""));
    static QHash<QString, QString> remembered;
    const auto found = remembered.constFind(account);
    if (found != remembered.constEnd())
        return *found;
    const QString password = lookUp(account);
    // A store that was locked or not yet running may answer later; only a found password is kept.
    if (!password.isEmpty())
        remembered.insert(account, password);
    return password;
}

} // namespace ServerPassword
