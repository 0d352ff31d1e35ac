// Feeds arbitrary bytes to the bencode parser and checks what must hold for any input: a parse either
// fails leaving nothing, or yields a value whose raw spans nest inside the input, and whose encoding
// parses back to the same value and encodes to the same bytes again.
#include "engine/wire/bencode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "bencode invariant broken: %s\n", what);
        std::abort();
    }
}

// Each child's span lies inside its parent's, and the children follow one another in input order.
void checkSpans(const BencodeValue &value, const std::uint8_t *begin, const std::uint8_t *end)
{
    require(value.rawBegin != nullptr && value.rawEnd != nullptr, "parsed value without a span");
    require(begin <= value.rawBegin && value.rawBegin < value.rawEnd && value.rawEnd <= end,
            "span outside its parent");
    if (value.type == TYPE_LIST || value.type == TYPE_DICT) {
        require(value.type != TYPE_DICT || value.list.size() % 2 == 0, "dictionary with a lone key");
        const std::uint8_t *position = value.rawBegin + 1;
        for (std::size_t i = 0; i < value.list.size(); ++i) {
            const BencodeValue &child = value.list[i];
            require(value.type != TYPE_DICT || i % 2 == 1 || child.type == TYPE_STR, "key not a string");
            checkSpans(child, position, value.rawEnd - 1);
            require(child.rawBegin == position, "gap between children");
            position = child.rawEnd;
        }
        require(position == value.rawEnd - 1 && *position == 'e', "container does not end at its e");
    }
}

bool sameValue(const BencodeValue &a, const BencodeValue &b)
{
    if (a.type != b.type) {
        return false;
    }
    switch (a.type) {
    case TYPE_INT:
        return a.number == b.number;
    case TYPE_STR:
        return a.str == b.str;
    default:
        if (a.list.size() != b.list.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.list.size(); ++i) {
            if (!sameValue(a.list[i], b.list[i])) {
                return false;
            }
        }
        return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    BencodeValue value;
    const std::uint8_t *end = nullptr;
    if (bencodeParse(data, size, &value, &end) != 0) {
        require(value.type == 0 && value.list.empty() && value.str.empty(), "failed parse left a value");
        return 0;
    }
    require(end != nullptr && end > data && end <= data + size, "end position outside the input");
    require(value.rawBegin == data && value.rawEnd == end, "top-level span");
    checkSpans(value, data, end);

    const auto saved = bencodeSave(value);
    require(saved.has_value(), "a parsed value could not be saved");
    BencodeValue again;
    const std::uint8_t *againEnd = nullptr;
    require(bencodeParse(saved->data(), saved->size(), &again, &againEnd) == 0, "saved bytes do not parse");
    require(againEnd == reinterpret_cast<const std::uint8_t *>(saved->data()) + saved->size(),
            "saved bytes parse to a shorter value");
    require(sameValue(value, again), "round trip changed the value");
    const auto savedAgain = bencodeSave(again);
    require(savedAgain.has_value() && *savedAgain == *saved, "encoding is not stable");
    return 0;
}
