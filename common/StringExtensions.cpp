/*
 * Helpers that check, convert and clean up text: addresses, digests, timestamps, XML and HTML.
 * They leave their arguments unchanged and keep no results between calls. Timestamps take the
 * longest path: parseDate picks candidate formats from the shape of the text, parseWithFormats
 * tries them in order, parseWithFormat fills the calendar fields, and toDateTime validates those
 * and produces a local time. Text that fits no accepted form gives an empty optional.
 */
#include "common/StringExtensions.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QStringList>

#include <openssl/evp.h>

#include <array>
#include <initializer_list>
#include <memory>

namespace rivo {

namespace {

// Letters and digits of every script pass, not just the ASCII ones. The extra characters are
// looked up only below 0x80, where narrowing to one QChar loses nothing.
bool isClipboardURLCharacter(char32_t codePoint)
{
    static const QString extra = QStringLiteral("+.,-/:?_#&=%@~");
    if (QChar::isLetter(codePoint) || QChar::isDigit(codePoint)) {
        return true;
    }
    return codePoint < 0x80 && extra.contains(QChar(codePoint));
}

// The calendar fields a timestamp format can fill.
struct ParsedTimestamp {
    // The defaults stand for fields a format leaves out, so a format with only a date means
    // midnight.
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // Seconds east of UTC, set only by %z: "-0530" gives -(5 * 3600 + 30 * 60) = -19800.
    std::optional<int> offsetSeconds;
};

// Reads exactly `count` ASCII digits at `position`; never looks past the end of `text`.
std::optional<int> readDigits(QStringView text, qsizetype &position, int count)
{
    if (text.size() - position < count) {
        return std::nullopt;
    }
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t unit = text[position + i].unicode();
        if (unit < u'0' || unit > u'9') {
            return std::nullopt;
        }
        value = value * 10 + (unit - u'0');
    }
    // Moved only once all the digits are read, so a failed read leaves the position where it was.
    position += count;
    return value;
}

// A strict reading of the strftime-like codes %Y %m %d %H %M %S %z: fixed widths, the whole text must
// be consumed, any other character must match itself exactly.
std::optional<ParsedTimestamp> parseWithFormat(QStringView text, QStringView format)
{
    ParsedTimestamp result;
    qsizetype position = 0;
    for (qsizetype f = 0; f < format.size(); ++f) {
        // A '%' that ends the format has no code after it and is matched as an ordinary character.
        if (format[f] != u'%' || f + 1 >= format.size()) {
            if (position >= text.size() || text[position] != format[f]) {
                return std::nullopt;
            }
            ++position;
            continue;
        }
        const char16_t code = format[++f].unicode();
        std::optional<int> value;
        switch (code) {
        case u'Y':
            value = readDigits(text, position, 4);
            // The 0 stored after a failed read never reaches the caller, because the check below
            // the switch returns none. The other fields work the same way.
            result.year = value.value_or(0);
            break;
        case u'm':
            value = readDigits(text, position, 2);
            result.month = value.value_or(0);
            break;
        case u'd':
            value = readDigits(text, position, 2);
            result.day = value.value_or(0);
            break;
        case u'H':
            value = readDigits(text, position, 2);
            result.hour = value.value_or(0);
            break;
        case u'M':
            value = readDigits(text, position, 2);
            result.minute = value.value_or(0);
            break;
        case u'S':
            value = readDigits(text, position, 2);
            result.second = value.value_or(0);
            break;
        case u'z': {
            if (position >= text.size() || (text[position] != u'+' && text[position] != u'-')) {
                return std::nullopt;
            }
            const int sign = text[position] == u'-' ? -1 : 1;
            ++position;
            const std::optional<int> hours = readDigits(text, position, 2);
            const std::optional<int> minutes = hours ? readDigits(text, position, 2) : std::nullopt;
            // minutes is empty whenever hours is, so testing it first guards both dereferences.
            // The offset's range is checked here because toDateTime looks only at the date and the
            // clock time.
            if (!minutes || *hours > 23 || *minutes > 59) {
                return std::nullopt;
            }
            value = sign * (*hours * 3600 + *minutes * 60);
            result.offsetSeconds = value;
            break;
        }
        default:
            return std::nullopt;
        }
        if (!value) {
            return std::nullopt;
        }
    }
    // Leftover text is a mismatch: "202403051" does not fit "%Y%m%d".
    if (position != text.size()) {
        return std::nullopt;
    }
    return result;
}

// Which zone the parsed clock time belongs to: the system's, UTC, or the offset given in the text.
enum class ClockMeaning { Local, UTC, OwnOffset };

std::optional<QDateTime> toDateTime(const ParsedTimestamp &parsed, ClockMeaning meaning)
{
    // The parser checks digits, not calendar ranges, so month 13, 30 February or second 60 is
    // refused here.
    const QDate date(parsed.year, parsed.month, parsed.day);
    const QTime time(parsed.hour, parsed.minute, parsed.second);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    switch (meaning) {
    case ClockMeaning::Local:
        return QDateTime(date, time, Qt::LocalTime);
    case ClockMeaning::UTC:
        return QDateTime(date, time, Qt::UTC).toLocalTime();
    case ClockMeaning::OwnOffset:
        // The instant is kept and only its zone changes: 12:00 with +0200 is 10:00 UTC, then
        // expressed in local time.
        return QDateTime(date, time, Qt::OffsetFromUTC, parsed.offsetSeconds.value_or(0)).toLocalTime();
    }
    return std::nullopt;
}

// The first format that fits decides. If its fields make no valid date the answer is none at once,
// and the remaining formats are not tried.
std::optional<QDateTime> parseWithFormats(QStringView text, std::initializer_list<QStringView> formats,
                                          ClockMeaning meaning)
{
    for (const QStringView format : formats) {
        if (const std::optional<ParsedTimestamp> parsed = parseWithFormat(text, format)) {
            return toDateTime(*parsed, meaning);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> URLFromClipboardText(const QString &text)
{
    // Walks whole code points, so a letter stored as a surrogate pair is judged as one letter.
    for (const char32_t codePoint : text.toUcs4()) {
        if (!isClipboardURLCharacter(codePoint)) {
            return std::nullopt;
        }
    }
    if (!text.contains(QLatin1Char('.'))) {
        return std::nullopt;
    }
    if (text.contains(QStringLiteral("://"))) {
        return text;
    }
    return QStringLiteral("http://") + text;
}

std::optional<QString> URLWithClipboard()
{
    // The clipboard needs a QGuiApplication; a process with a plain QCoreApplication, or with no
    // application object, gets none.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr) {
        return std::nullopt;
    }
    const QClipboard *clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        return std::nullopt;
    }
    const QString text = clipboard->text();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return URLFromClipboardText(text);
}

bool isSortaEqualTo(const QString &receiver, const QString &other)
{
    return receiver.compare(other, Qt::CaseInsensitive) == 0;
}

bool substr(const QString &receiver, const QString &part)
{
    // An empty text is found nowhere, as a search for it finds no range.
    return !part.isEmpty() && receiver.contains(part, Qt::CaseInsensitive);
}

QString trimWhitespace(const QString &receiver)
{
    return receiver.trimmed();
}

// Hashes the UTF-8 bytes and answers 32 lowercase hex digits, or a null string when OpenSSL
// reports a failure.
QString MD5(const QString &receiver)
{
    const QByteArray bytes = receiver.toUtf8();
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The order matters: a null context stops the chain before any EVP call, and each step runs
    // only if the one before it succeeded.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.constData(), static_cast<size_t>(bytes.size())) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        return QString();
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest.data()), static_cast<qsizetype>(length)).toHex());
}

// Searches the whole text, so "a.png?w=9" counts. Short entries cover longer ones: ".tif" also
// finds ".tiff", and ".mp" finds ".mp3" and ".mp4".
bool imageURL(const QString &receiver)
{
    static const QStringList suffixes = {
        QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".gif"), QStringLiteral(".png"),
        QStringLiteral(".tif"), QStringLiteral(".pdf"),  QStringLiteral(".mov"), QStringLiteral(".mp")};
    for (const QString &suffix : suffixes) {
        if (receiver.contains(suffix, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// "http" covers "https" too. Case matters here, unlike in imageURL.
bool validURLScheme(const QString &receiver)
{
    static const QStringList prefixes = {
        QStringLiteral("http"),  QStringLiteral("data:"), QStringLiteral("mailto:"), QStringLiteral("ftp:"),
        QStringLiteral("feed:"), QStringLiteral("news:"), QStringLiteral("nntp:"),   QStringLiteral("ldap:")};
    for (const QString &prefix : prefixes) {
        if (receiver.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

std::optional<QDateTime> parseDate(const QString &receiver)
{
    QString modified = receiver;
    if (receiver.contains(QLatin1Char('T'), Qt::CaseInsensitive)) {
        if (receiver.endsWith(QLatin1Char('Z'))) {
            // Without separators two formats cover both spellings: "2024-03-05T10:20Z" becomes
            // "20240305T1020Z". The offset branch keeps them, since a '-' there may be the
            // offset's sign, and so lists four formats.
            modified.remove(QLatin1Char('-'));
            modified.remove(QLatin1Char(':'));
            // The clock time is UTC; reading it as UTC directly keeps it right across daylight-saving
            // changes, which shifting a local reading by today's offset would not.
            if (auto date =
                    parseWithFormats(modified, {u"%Y%m%dT%H%MZ", u"%Y%m%dT%H%M%SZ"}, ClockMeaning::UTC)) {
                return date;
            }
        } else if (auto date = parseWithFormats(
                       receiver,
                       {u"%Y-%m-%dT%H:%M%z", u"%Y%m%dT%H%M%z", u"%Y-%m-%dT%H:%M:%S%z", u"%Y%m%dT%H%M%S%z"},
                       ClockMeaning::OwnOffset)) {
            return date;
        }
    } else {
        // A date alone is read as the start of that day in local time.
        modified.remove(QLatin1Char('-'));
        if (auto date = parseWithFormats(modified, {u"%Y%m%d"}, ClockMeaning::Local)) {
            return date;
        }
    }
    // No general-purpose date reading beyond these forms: the text is not a timestamp we know.
    return std::nullopt;
}

QString decodeXML(const QString &receiver)
{
    // Replaced in this order, each over the whole text. "&amp;" follows the other named entities
    // so that "&amp;lt;" ends as "&lt;" and not as "<". The carriage return "&#13;" becomes a line
    // feed.
    static const std::array<std::pair<QStringView, QStringView>, 11> entities = {{
        {u"&lt;", u"<"},
        {u"&gt;", u">"},
        {u"&quot;", u"\""},
        {u"&apos;", u"'"},
        {u"&#13;", u"\n"},
        {u"&amp;", u"&"},
        {u"&#38;", u"&"},
        {u"&#60;", u"<"},
        {u"&#34;", u"\""},
        {u"&#62;", u">"},
        {u"&#39;", u"'"},
    }};
    QString result = receiver;
    for (const auto &[entity, character] : entities) {
        result.replace(entity.toString(), character.toString());
    }
    return result;
}

QString encodeXML(const QString &receiver)
{
    QString result = receiver;
    // The ampersand goes first; later it would also escape the entities just written, turning
    // "&lt;" into "&amp;lt;".
    result.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    result.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    result.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    result.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    result.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
    return result;
}

QString trimHTML(const QString &receiver)
{
    QString result;
    result.reserve(receiver.size());
    // Counts open '<' so that nested ones vanish together, leaving one space when the outermost
    // closes: "a<b<c>d>e" gives "a e". A '>' outside any tag is kept as text.
    qsizetype depth = 0;
    for (const QChar unit : receiver) {
        if (unit == QLatin1Char('<')) {
            ++depth;
        } else if (unit == QLatin1Char('>') && depth > 0) {
            if (depth == 1) {
                result.append(QLatin1Char(' '));
            }
            --depth;
        } else if (depth == 0) {
            result.append(unit);
        }
    }
    return result;
}

QString whiteWash(const QString &receiver)
{
    QString result = receiver;
    result.replace(QLatin1Char('\t'), QLatin1Char(' '));
    // Every pass shortens the text, so these loops end.
    while (result.contains(QStringLiteral("  "))) {
        result.replace(QStringLiteral("  "), QStringLiteral(" "));
    }
    // Spaces are already single here, so one pass on each side of the line breaks removes them,
    // and breaks parted only by a space become neighbours. "a \r\n b" turns into "a\nb" and ends
    // as "a... b".
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    result.replace(QStringLiteral(" \n"), QStringLiteral("\n"));
    result.replace(QStringLiteral("\n "), QStringLiteral("\n"));
    while (result.contains(QStringLiteral("\n\n"))) {
        result.replace(QStringLiteral("\n\n"), QStringLiteral("\n"));
    }
    result.replace(QLatin1Char('\n'), QStringLiteral("... "));
    return result;
}

} // namespace rivo
