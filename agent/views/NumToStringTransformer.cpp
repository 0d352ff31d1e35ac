/*
 * Sorts a value by its stored type before converting it, so a text such as "3" counts as no number
 * and reads "0 downloads".
 */
#include "NumToStringTransformer.h"

#include <QCoreApplication>

namespace NumToStringTransformer {

namespace {

bool isNumber(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

} // namespace

QVariant transformedValue(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    if (!isNumber(value))
        return QCoreApplication::translate("NumToStringTransformer", "0 downloads");
    // The integer value of a number cuts its fraction off.
    const auto n = static_cast<int>(value.toDouble());
    // 2.9 is cut to 2 and 1.9 to 1, which takes the singular; 0 and negative numbers fall through
    // to the plural.
    if (n == 1)
        return QCoreApplication::translate("NumToStringTransformer", "1 download");
    // The number goes in after the lookup, so a translation must keep the %d mark.
    return QCoreApplication::translate("NumToStringTransformer", "%d downloads")
        .replace(QLatin1String("%d"), QString::number(n));
}

} // namespace NumToStringTransformer
