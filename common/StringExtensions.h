// Small, stateless questions about text that comes from feeds and the user. Nothing changes its input.
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace rivo {

// An address taken from the clipboard's plain text, or none: the text must consist of letters (any
// script), decimal digits and "+.,-/:?_#&=%@~" only and hold a "."; without "://" it gets "http://" in
// front. None as well when there is no QGuiApplication or the clipboard has no text.
std::optional<QString> URLWithClipboard();
// The same rules applied to a given text, so they can be used without a clipboard.
std::optional<QString> URLFromClipboardText(const QString &text);

bool isSortaEqualTo(const QString &receiver, const QString &other);
bool substr(const QString &receiver, const QString &part);
QString trimWhitespace(const QString &receiver);
QString MD5(const QString &receiver);
bool imageURL(const QString &receiver);
bool validURLScheme(const QString &receiver);
// The timestamp forms of feeds ("20060102T1530Z", "2006-01-02T15:30:00Z", "2006-01-02T15:30:00+0100",
// "2006-01-02", ...), answered in local time; none for any other text.
std::optional<QDateTime> parseDate(const QString &receiver);
QString decodeXML(const QString &receiver);
QString encodeXML(const QString &receiver);
QString trimHTML(const QString &receiver);
QString whiteWash(const QString &receiver);

} // namespace rivo
