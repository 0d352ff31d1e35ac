// Generic passwords in the user's password store (the Secret Service), keyed by service and account.
// The feed reader keeps the passwords of protected sources there, which the agent reads; the updater
// reads the download server's password from there too.
//
// Main thread only; every call is a synchronous round trip to the store. One shared instance
// (`defaultKeyChain`), owned by the process. Passwords are handed back to the caller and never logged.
#pragma once

#include <QString>

class KeyChain {
public:
    static KeyChain &defaultKeyChain();

    KeyChain(const KeyChain &) = delete;
    KeyChain &operator=(const KeyChain &) = delete;

    // The stored password, or "" when service or account is empty or nothing is stored.
    QString genericPasswordForService(const QString &service, const QString &account) const;
    // Stores or replaces the password; an empty password removes the entry. Nothing for an empty service
    // or account. False when the store refused.
    bool setGenericPassword(const QString &password, const QString &service, const QString &account);
    void removeGenericPasswordForService(const QString &service, const QString &account);

private:
    KeyChain() = default;
};
