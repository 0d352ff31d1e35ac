// Turns the number of downloads into the count text under the list: "1 download", "3 downloads".
#pragma once

#include <QVariant>

namespace NumToStringTransformer {

// Null for null; "1 download" for a number whose integer value is 1; "%d downloads" for any other
// number; "0 downloads" for anything that is not a number. Texts from the table "NumToStringTransformer".
QVariant transformedValue(const QVariant &value);

} // namespace NumToStringTransformer
