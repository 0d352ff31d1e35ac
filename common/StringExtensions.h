// Small, stateless questions about text that comes from feeds and the user. Nothing changes its input.
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace rivo {

// An address taken from the clipboard's plain text, or none (see the implementation for the rules).
std::optional<QString> URLWithClipboard();
// The same rules applied to a given text, so they can be used without a clipboard.
std::optional<QString> URLFromClipboardText(const QString &text);

bool isSortaEqualTo(const QString &receiver, const QString &other);
bool substr(const QString &receiver, const QString &part);
QString trimWhitespace(const QString &receiver);
QString MD5(const QString &receiver);
bool imageURL(const QString &receiver);
bool validURLScheme(const QString &receiver);
std::optional<QDateTime> parseDate(const QString &receiver);
QString decodeXML(const QString &receiver);
QString encodeXML(const QString &receiver);
QString trimHTML(const QString &receiver);
QString whiteWash(const QString &receiver);

} // namespace rivo
