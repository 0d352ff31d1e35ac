#include "ServerPassword.h"

#include "common/KeyChain.h"

#include <QHash>

namespace ServerPassword {

QString passwordForAccount(const QString &account)
{
    if (account.isEmpty())
        return QString(QLatin1String(""));
    static QHash<QString, QString> remembered;
    const auto found = remembered.constFind(account);
    if (found != remembered.constEnd())
        return *found;
    const QString password =
        KeyChain::defaultKeyChain().genericPasswordForService(QStringLiteral("rivoUpdater"), account);
    // A store that was locked or not yet running may answer later; only a found password is kept.
    if (!password.isEmpty())
        remembered.insert(account, password);
    return password;
}

} // namespace ServerPassword
