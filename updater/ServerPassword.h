// The download server's password, from the user's password store (the Secret Service), under the
// service "rivoUpdater" and the server user name as account, through the shared `KeyChain`.
//
// Main thread only; the look-up is a synchronous round trip to the store, made the first time the
// password is asked for. The password is kept in this process's memory only: never written, logged
// or shown.
#pragma once

#include <QString>

namespace ServerPassword {

// The stored password, or "" when `account` is empty, nothing is stored or the store cannot be reached.
// A password found for an account is remembered for the life of the process.
QString passwordForAccount(const QString &account);

} // namespace ServerPassword
