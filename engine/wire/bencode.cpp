// Design note. The parser is recursive descent over [position, end) and checks the remaining length
// before every byte it reads, so it never needs a terminator and never reads past the input whatever the
// bytes are. Numbers are read in place (the input may be read-only). Each container level counts
// against BENCODE_MAX_DEPTH, which bounds the recursion of the parser, the writer and the destructor. A
// value at least two bytes long is needed for every element, so a hostile input can make at most
// length / 2 elements, and a string is only copied once its bytes are known to be present.
#include "engine/wire/bencode.h"

#include "engine/base/utils.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <new>

namespace {

bool isSpace(std::uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads [begin, end) as a signed decimal the way a standard string-to-integer conversion does (leading
// white space, one optional sign), requiring the number to fill the span exactly. An empty span is 0.
// A number outside [minimum, maximum] is refused instead of being clamped.
bool readDecimal(const std::uint8_t *begin, const std::uint8_t *end, std::int64_t minimum,
                 std::int64_t maximum, std::int64_t *out)
{
    if (begin == end) {
        *out = 0;
        return true;
    }
    const std::uint8_t *p = begin;
    while (p < end && isSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end) {
        return false; // no digits: the conversion would stop before the terminator
    }
    // Accumulate as a negative number, whose range reaches one further than the positive one.
    std::int64_t value = 0;
    const std::int64_t floor = negative ? minimum : -maximum;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const int digit = *p - '0';
        if (value < floor / 10 || value * 10 < floor + digit) {
            return false;
        }
        value = value * 10 - digit;
    }
    *out = negative ? value : -value;
    return true;
}

class Parser {
public:
    Parser(const std::uint8_t *inputEnd, std::size_t maxElements) : end(inputEnd), elementsLeft(maxElements) {}

    // Parses the value starting at begin into value; on success *next is one past it.
    bool parse(const std::uint8_t *begin, BencodeValue &value, int depth, const std::uint8_t **next)
    {
        if (end - begin < 2 || elementsLeft == 0) {
            return false;
        }
        --elementsLeft;
        const std::uint8_t *after = nullptr;
        bool parsed = false;
        switch (*begin) {
        case 'i':
            parsed = parseInt(begin, value, &after);
            break;
        case 'l':
        case 'd':
            parsed = parseContainer(begin, value, depth + 1, &after);
            break;
        default:
            parsed = parseString(begin, value, &after);
            break;
        }
        if (!parsed) {
            return false;
        }
        value.rawBegin = begin;
        value.rawEnd = after;
        *next = after;
        return true;
    }

private:
    bool parseInt(const std::uint8_t *begin, BencodeValue &value, const std::uint8_t **next)
    {
        const auto *digits = begin + 1;
        const auto *terminator = static_cast<const std::uint8_t *>(
            std::memchr(digits, 'e', static_cast<std::size_t>(end - digits)));
        std::int64_t number = 0;
        if (terminator == nullptr ||
            !readDecimal(digits, terminator, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), &number)) {
            return false;
        }
        value.type = TYPE_INT;
        value.number = number;
        *next = terminator + 1;
        return true;
    }

    bool parseString(const std::uint8_t *begin, BencodeValue &value, const std::uint8_t **next)
    {
        const auto *colon =
            static_cast<const std::uint8_t *>(std::memchr(begin, ':', static_cast<std::size_t>(end - begin)));
        std::int64_t length = 0;
        if (colon == nullptr ||
            !readDecimal(begin, colon, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max(), &length) ||
            length < 0 || length > end - (colon + 1)) {
            return false;
        }
        value.type = TYPE_STR;
        value.str.assign(reinterpret_cast<const char *>(colon + 1), static_cast<std::size_t>(length));
        *next = colon + 1 + length;
        return true;
    }

    bool parseContainer(const std::uint8_t *begin, BencodeValue &value, int depth, const std::uint8_t **next)
    {
        if (depth > BENCODE_MAX_DEPTH) {
            return false;
        }
        const bool dictionary = *begin == 'd';
        value.type = dictionary ? TYPE_DICT : TYPE_LIST;
        const std::uint8_t *position = begin + 1;
        for (;;) {
            if (position >= end) {
                return false; // the input ends before the closing "e"
            }
            if (*position == 'e') {
                break;
            }
            BencodeValue &element = value.list.emplace_back();
            if (!parse(position, element, depth, &position)) {
                return false;
            }
            const bool keyPosition = dictionary && value.list.size() % 2 == 1;
            if (keyPosition && element.type != TYPE_STR) {
                return false;
            }
        }
        if (dictionary && value.list.size() % 2 != 0) {
            return false; // a key without a value
        }
        *next = position + 1;
        return true;
    }

    const std::uint8_t *end;
    std::size_t elementsLeft;
};

bool writeValue(std::string &out, const BencodeValue &value, int depth)
{
    switch (value.type) {
    case TYPE_INT: {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value.number);
        out.push_back('i');
        out.append(digits, result.ptr);
        out.push_back('e');
        return true;
    }
    case TYPE_STR: {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value.str.size());
        out.append(digits, result.ptr);
        out.push_back(':');
        out.append(value.str);
        return true;
    }
    case TYPE_LIST:
    case TYPE_DICT:
        if (depth + 1 > BENCODE_MAX_DEPTH) {
            return false;
        }
        out.push_back(value.type == TYPE_LIST ? 'l' : 'd');
        for (const BencodeValue &element : value.list) {
            if (!writeValue(out, element, depth + 1)) {
                return false;
            }
        }
        out.push_back('e');
        return true;
    default:
        return true; // nothing to write for a value of no known type
    }
}

void resetValue(BencodeValue *value, std::uint8_t type)
{
    *value = BencodeValue{};
    value->type = type;
}

} // namespace

int bencodeParse(const void *input, std::size_t length, BencodeValue *value, const std::uint8_t **end,
                 std::size_t maxElements)
{
    *value = BencodeValue{};
    if (input == nullptr) {
        return 1;
    }
    const auto *begin = static_cast<const std::uint8_t *>(input);
    Parser parser(begin + length, maxElements);
    const std::uint8_t *after = nullptr;
    bool parsed = false;
    try {
        parsed = parser.parse(begin, *value, 0, &after);
    } catch (const std::bad_alloc &) {
        parsed = false;
    }
    if (!parsed) {
        *value = BencodeValue{};
        return 1;
    }
    if (end != nullptr) {
        *end = after;
    }
    return 0;
}

void bencodeFree(BencodeValue *value)
{
    *value = BencodeValue{};
}

const BencodeValue *bencodeDictFind(const BencodeValue *value, std::string_view key)
{
    if (value == nullptr || value->type != TYPE_DICT) {
        return nullptr;
    }
    const std::vector<BencodeValue> &slots = value->list;
    for (std::size_t i = 0; i + 1 < slots.size(); i += 2) {
        if (slots[i].type == TYPE_STR && slots[i].str == key) {
            return &slots[i + 1];
        }
    }
    return nullptr;
}

BencodeValue *bencodeDictFind(BencodeValue *value, std::string_view key)
{
    return const_cast<BencodeValue *>(bencodeDictFind(static_cast<const BencodeValue *>(value), key));
}

BencodeValue *bencodeDictFindFirst(BencodeValue *value, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        if (BencodeValue *found = bencodeDictFind(value, key)) {
            return found;
        }
    }
    return nullptr;
}

std::string bencodeStealString(BencodeValue *value)
{
    TR_ASSERT_TEXT(TYPE_STR == value->type, "TYPE_STR == val->type");
    return std::move(value->str);
}

void bencodeInitString(BencodeValue *value, const void *bytes, int length)
{
    resetValue(value, TYPE_STR);
    if (bytes == nullptr) {
        return;
    }
    const auto *text = static_cast<const char *>(bytes);
    value->str.assign(text, length > 0 ? static_cast<std::size_t>(length) : std::strlen(text));
}

void bencodeInitInt(BencodeValue *value, std::int64_t number)
{
    resetValue(value, TYPE_INT);
    value->number = number;
}

void bencodeInitList(BencodeValue *value)
{
    resetValue(value, TYPE_LIST);
}

void bencodeInitDict(BencodeValue *value)
{
    resetValue(value, TYPE_DICT);
}

namespace {
int reserveSlots(BencodeValue *value, std::size_t slots)
{
    try {
        value->list.reserve(value->list.size() + slots);
    } catch (const std::exception &) {
        return 1;
    }
    return 0;
}
} // namespace

int bencodeListReserve(BencodeValue *value, int n)
{
    TR_ASSERT_TEXT(TYPE_LIST == value->type, "TYPE_LIST == val->type");
    return reserveSlots(value, n > 0 ? static_cast<std::size_t>(n) : 0);
}

int bencodeDictReserve(BencodeValue *value, int n)
{
    TR_ASSERT_TEXT(TYPE_DICT == value->type, "TYPE_DICT == val->type");
    return reserveSlots(value, n > 0 ? 2 * static_cast<std::size_t>(n) : 0);
}

BencodeValue *bencodeListAdd(BencodeValue *list)
{
    TR_ASSERT_TEXT(TYPE_LIST == list->type, "TYPE_LIST == list->type");
    TR_ASSERT_TEXT(list->list.size() < list->list.capacity(), "list->val.l.count < list->val.l.alloc");
    BencodeValue &element = list->list.emplace_back();
    element.type = TYPE_INT;
    return &element;
}

BencodeValue *bencodeDictAdd(BencodeValue *dict, std::string_view key)
{
    TR_ASSERT_TEXT(TYPE_DICT == dict->type, "TYPE_DICT == dict->type");
    TR_ASSERT_TEXT(dict->list.size() + 2 <= dict->list.capacity(),
                   "dict->val.l.count + 2 <= dict->val.l.alloc");
    const std::string keyText(key);
    std::vector<BencodeValue> &slots = dict->list;
    std::size_t i = 0;
    for (; i < slots.size(); i += 2) {
        TR_ASSERT_TEXT(TYPE_STR == slots[i].type, "TYPE_STR == dict->val.l.vals[i].type");
        // Keys compare as NUL-terminated strings.
        if (std::strcmp(keyText.c_str(), slots[i].str.c_str()) < 0) {
            break;
        }
    }
    BencodeValue pair[2];
    pair[0].type = TYPE_STR;
    pair[0].str = keyText;
    bencodeInitInt(&pair[1], 0);
    // Capacity was checked above, so inserting moves only the slots behind the insertion point.
    const auto inserted = slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(i),
                                       std::make_move_iterator(pair), std::make_move_iterator(pair + 2));
    return &*(inserted + 1);
}

std::optional<std::string> bencodeSave(const BencodeValue &value)
{
    std::string out;
    try {
        if (!writeValue(out, value, 0)) {
            return std::nullopt;
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}
