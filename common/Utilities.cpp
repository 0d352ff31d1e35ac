/*
 * Judges reachability from a host name and turns dates, sizes and rectangles into values ready for
 * display. isOnline passes the text through escapedURL, takes the host from the result, asks the
 * resolver and falls back on the proxy environment variables; it never contacts the host itself.
 * The date text joins a day part and a time part, both worked out in local time. Nothing is
 * cached, so each call sees the current clock, locale and environment.
 */
#include "common/Utilities.h"

#include "common/Folders.h"

#include <QCoreApplication>
#include <QLocale>

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace rivo {

namespace {

const char *const textTable = "CommonUtilities";

// True when the resolver knows an address for the host. Names under ".invalid" never resolve (RFC 6761),
// so they are answered here without sending a query that could wait for an unreachable name server.
bool hostResolves(const QString &host)
{
    if (host.isEmpty() || host.endsWith(QStringLiteral(".invalid"), Qt::CaseInsensitive) ||
        host.compare(QStringLiteral("invalid"), Qt::CaseInsensitive) == 0) {
        return false;
    }
    addrinfo hints{};
    // Either IPv4 or IPv6 counts. Naming one socket type keeps the resolver from repeating every
    // address for each type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray name = host.toUtf8();
    const int result = getaddrinfo(name.constData(), nullptr, &hints, &found);
    // The list from getaddrinfo must go back through freeaddrinfo. A unique_ptr holding null never
    // calls its deleter, so a lookup that yields no list frees nothing.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    return result == 0 && found != nullptr;
}

bool proxyConfigured()
{
    static const char *const variables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                            "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    for (const char *variable : variables) {
        // A variable that is set but empty counts as no proxy.
        if (!qEnvironmentVariableIsEmpty(variable)) {
            return true;
        }
    }
    return false;
}

QString capitalised(const QString &words)
{
    QString result = words;
    bool wordStart = true;
    for (QChar &unit : result) {
        if (unit.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            unit = unit.toUpper();
            wordStart = false;
        }
    }
    return result;
}

// The short time format without its seconds field, whatever separator precedes it.
QString timeFormatWithoutSeconds(QString format)
{
    // "ss" is tried before "s", otherwise "HH:mm:ss" would keep a stray "s". Only the separator
    // and the field go, so "h:mm:ss AP" becomes "h:mm AP".
    for (const QChar separator : {QLatin1Char(':'), QLatin1Char('.')}) {
        for (const QLatin1String seconds : {QLatin1String("ss"), QLatin1String("s")}) {
            const QString field = separator + seconds;
            const qsizetype at = format.indexOf(field);
            if (at >= 0) {
                format.remove(at, field.size());
                break;
            }
        }
    }
    return format;
}

} // namespace

bool isOnline(const QString &urlText)
{
    const std::optional<QUrl> url = escapedURL(urlText, QStringLiteral("#%"));
    if (!url) {
        return false;
    }
    // The fully encoded form is ASCII, so an international host name reaches the resolver as
    // Punycode.
    const QString host = url->host(QUrl::FullyEncoded);
    if (host.isEmpty()) {
        return false;
    }
    // Behind a proxy the local resolver may not know outside names, so a failed lookup alone does
    // not mean offline.
    return hostResolves(host) || proxyConfigured();
}

QString commonDateStringWithRelative(const QDateTime &date)
{
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    // Day numbers compare calendar days, not spans of 24 hours: 23:59 seen two minutes later is
    // already "Yesterday".
    const qint64 day = local.date().toJulianDay();
    const qint64 today = QDate::currentDate().toJulianDay();
    QString datePart;
    if (day == today) {
        datePart = capitalised(QCoreApplication::translate(textTable, "Today"));
    } else if (day == today - 1) {
        datePart = capitalised(QCoreApplication::translate(textTable, "Yesterday"));
    } else if (day == today + 1) {
        datePart = capitalised(QCoreApplication::translate(textTable, "Tomorrow"));
    } else {
        datePart = locale.toString(local.date(), QLocale::ShortFormat);
    }
    const QString timePart =
        locale.toString(local.time(), timeFormatWithoutSeconds(locale.timeFormat(QLocale::ShortFormat)));
    return datePart + QStringLiteral(", ") + timePart;
}

int simpleSort(const QVariant &a, const QVariant &b, void *context)
{
    static_cast<void>(context);
    // A pair that is not two strings counts as equal, so the sort sees no order between them.
    if (a.typeId() != QMetaType::QString || b.typeId() != QMetaType::QString) {
        return 0;
    }
    const int order = a.toString().compare(b.toString(), Qt::CaseInsensitive);
    return (order > 0) - (order < 0);
}

QRectF centerRect(const QRectF &inner, const QRectF &outer)
{
    // Half the spare space goes on each side: width 40 inside width 100 at x 10 gives x 40. A
    // larger inner rectangle sticks out equally on both sides.
    return QRectF((outer.width() - inner.width()) * 0.5 + outer.x(),
                  (outer.height() - inner.height()) * 0.5 + outer.y(), inner.width(), inner.height());
}

QString stringForFileSize(std::uint64_t size)
{
    constexpr std::uint64_t kilo = 1024;
    constexpr std::uint64_t mega = 1048576;
    constexpr std::uint64_t giga = 1073741824;
    const auto text = [](const char *format, std::uint64_t whole, std::uint64_t tenths) {
        return QString::asprintf(format, static_cast<unsigned long long>(whole),
                                 static_cast<unsigned long long>(tenths));
    };
    if (size < kilo) {
        return QString::asprintf("%llu bytes", static_cast<unsigned long long>(size));
    }
    if (size < mega) {
        // The divisor is a tenth of the unit rounded up, which keeps the tenths to one digit: the
        // largest remainder, 1023, gives 9, where 102 would give 10. 2000 bytes become "1.9 Kb",
        // since digits are cut off, not rounded.
        return text("%llu.%llu Kb", size / kilo, (size % kilo) / 103);
    }
    if (size < giga) {
        return text("%llu.%llu Mb", size / mega, (size % mega) / 104858);
    }
    return text("%llu.%llu Gb", size / giga, (size % giga) / 107374183);
}

} // namespace rivo
