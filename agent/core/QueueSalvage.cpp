#include "QueueSalvage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace QueueSalvage {

namespace {

// The string value of `key` in raw record text, decoded; null when absent or unreadable, `present`
// telling the two apart.
QString rawStringValue(const QByteArray &text, const char *key, bool *present)
{
    const QString source = QString::fromUtf8(text);
    const QRegularExpression named(QStringLiteral("\"%1\"\\s*:").arg(QLatin1String(key)));
    *present = named.match(source).hasMatch();
    const QRegularExpression value(QStringLiteral("\"%1\"\\s*:\\s*(\"(?:[^\"\\\\\\x00-\\x1f]|\\\\.)*\")")
                                       .arg(QLatin1String(key)));
    const QRegularExpressionMatch match = value.match(source);
    if (!match.hasMatch())
        return {};
    const QJsonDocument decoded =
        QJsonDocument::fromJson(QByteArray("[") + match.captured(1).toUtf8() + QByteArray("]"));
    if (!decoded.isArray() || !decoded.array().at(0).isString())
        return {};
    return decoded.array().at(0).toString();
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The start of the next record after `from`: a "{" that follows "}" and "," with only blanks between,
// which is how one record ends and the next begins. -1 when there is none.
qsizetype nextRecordStart(const QByteArray &bytes, qsizetype from)
{
    for (qsizetype i = from; i < bytes.size(); ++i) {
        if (bytes.at(i) != '}')
            continue;
        qsizetype j = i + 1;
        while (j < bytes.size() && isBlank(bytes.at(j)))
            ++j;
        if (j >= bytes.size() || bytes.at(j) != ',')
            continue;
        ++j;
        while (j < bytes.size() && isBlank(bytes.at(j)))
            ++j;
        if (j < bytes.size() && bytes.at(j) == '{')
            return j;
    }
    return -1;
}

} // namespace

QString keyOfDamagedRecord(const QByteArray &text)
{
    bool hasURL = false;
    bool hasID = false;
    const QString url = rawStringValue(text, "fileURL", &hasURL);
    const QString itemID = rawStringValue(text, "itemID", &hasID);
    if (url.isNull() || (hasID && itemID.isNull()))
        return {};
    return itemID + url;
}

Result salvage(const QByteArray &bytes)
{
    Result result;
    auto damaged = [&](const QByteArray &text) {
        ++result.skipped;
        const QString key = keyOfDamagedRecord(text);
        if (!key.isEmpty())
            result.damagedKeys.append(key);
    };

    qsizetype i = 0;
    while (i < bytes.size() && isBlank(bytes.at(i)))
        ++i;
    if (i < bytes.size() && bytes.at(i) == '[') {
        ++i;
    } else if (i < bytes.size() && bytes.at(i) != '{') {
        // Something stands before the list: the list starts at the first bracket, unless a record
        // comes first.
        ++result.skipped;
        const qsizetype list = bytes.indexOf('[', i);
        const qsizetype record = bytes.indexOf('{', i);
        if (list >= 0 && (record < 0 || list < record))
            i = list + 1;
        else if (record >= 0)
            i = record;
        else
            i = bytes.size();
    }

    bool junk = false;
    while (i < bytes.size()) {
        const char c = bytes.at(i);
        if (c == ']')
            break;
        if (c != '{' && c != '[') {
            // Commas and blanks separate records; anything else at this level is no record.
            if (c != ',' && !isBlank(c) && !junk) {
                junk = true;
                ++result.skipped;
            }
            ++i;
            continue;
        }
        junk = false;
        const qsizetype start = i;
        int depth = 0;
        bool inString = false;
        bool escaped = false;
        qsizetype end = -1;
        for (; i < bytes.size(); ++i) {
            const char d = bytes.at(i);
            if (inString) {
                if (escaped)
                    escaped = false;
                else if (d == '\\')
                    escaped = true;
                else if (d == '"')
                    inString = false;
                continue;
            }
            if (d == '"') {
                inString = true;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) {
                    end = i + 1;
                    break;
                }
            }
        }
        if (end < 0) {
            // Never closed: cut off at the end, or a stray quote or bracket swallowed what follows.
            const qsizetype next = nextRecordStart(bytes, start + 1);
            damaged(bytes.mid(start, next < 0 ? -1 : next - start));
            if (next < 0)
                break;
            i = next;
            continue;
        }
        const QByteArray text = bytes.mid(start, end - start);
        QJsonParseError error;
        const QJsonDocument record = QJsonDocument::fromJson(text, &error);
        if (error.error == QJsonParseError::NoError && record.isObject()) {
            result.records.append(record.object());
            i = end;
        } else if (error.error == QJsonParseError::NoError) {
            ++result.skipped;
            i = end;
        } else {
            // Garbled inside: the brackets may have closed early, so look for the next record boundary.
            const qsizetype next = nextRecordStart(bytes, start + 1);
            damaged(next < 0 || next > end ? text : bytes.mid(start, next - start));
            i = next < 0 || next > end ? end : next;
        }
    }
    return result;
}

} // namespace QueueSalvage
