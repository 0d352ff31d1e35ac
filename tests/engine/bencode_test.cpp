/*
 * Feeds short bencode texts to the parser and compares the result code, the tree of values, the
 * end position and the bytes written back; other tests build trees by hand and save them. Parsed
 * trees go through the helpers parse, save and rawText, so a typical test runs from text to tree
 * and back to text. Built trees follow a fixed order: initialise a container, reserve room, add a
 * child, then initialise the child that was returned. The last test breaks that order, or uses a
 * value of the wrong type, and expects the process to end with a given message.
 */
#include "engine/wire/bencode.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

// The result starts as failure, and endOffset stays 0 unless the parse succeeds, so a refused
// input cannot look like one that was read to its end.
struct Parsed {
    int result = 1;
    BencodeValue value;
    std::size_t endOffset = 0;
};

// Turns the end pointer into an offset while the input still exists, because many callers pass a
// temporary string that is gone once this returns. A test that reads raw spans afterwards should
// keep its input in a named string, as the raw span test does.
Parsed parse(const std::string &input)
{
    Parsed parsed;
    const std::uint8_t *end = nullptr;
    parsed.result = bencodeParse(input.data(), input.size(), &parsed.value, &end);
    // The end pointer starts null and is used only after success; subtracting from it after a
    // failure could mix unrelated pointers.
    if (parsed.result == 0) {
        parsed.endOffset =
            static_cast<std::size_t>(end - reinterpret_cast<const std::uint8_t *>(input.data()));
    }
    return parsed;
}

std::string save(const BencodeValue &value)
{
    return bencodeSave(value).value_or("(none)");
}

// Needs a value that came from the parser, since a built one has no span. The length comes from
// the two pointers, so NUL bytes inside the span are kept.
std::string rawText(const BencodeValue &value)
{
    return std::string(reinterpret_cast<const char *>(value.rawBegin),
                       static_cast<std::size_t>(value.rawEnd - value.rawBegin));
}

TEST(Bencode, ScalarsParseOrFail)
{
    // Refused rows carry type 0, because a failed parse must leave the value without a type. The
    // number rows show how lenient the parser is: no digits at all reads as 0, and a plus sign,
    // leading zeros or a leading space are accepted, but a lone sign, a lone space or a space
    // after the digits is refused.
    struct Case {
        std::string input;
        bool ok;
        std::uint8_t type;
        std::int64_t number;
        std::string str;
    };
    const Case cases[] = {
        {"i42e", true, TYPE_INT, 42, ""},
        {"i-3e", true, TYPE_INT, -3, ""},
        {"ie", true, TYPE_INT, 0, ""},
        {"i+7e", true, TYPE_INT, 7, ""},
        {"i 12e", true, TYPE_INT, 12, ""},
        {"i007e", true, TYPE_INT, 7, ""},
        {"i9223372036854775807e", true, TYPE_INT, INT64_MAX, ""},
        {"i-9223372036854775808e", true, TYPE_INT, INT64_MIN, ""},
        {"i9223372036854775808e", false, 0, 0, ""}, // one past the largest: refused, not clamped
        {"i-9223372036854775809e", false, 0, 0, ""},
        {"i12", false, 0, 0, ""},
        {"i1x2e", false, 0, 0, ""},
        {"i-e", false, 0, 0, ""},
        {"i e", false, 0, 0, ""},
        {"i12 e", false, 0, 0, ""},
        {"4:spam", true, TYPE_STR, 0, "spam"},
        {"0:", true, TYPE_STR, 0, ""},
        {"5:spam", false, 0, 0, ""},
        {"-1:", false, 0, 0, ""},
        {"4spam", false, 0, 0, ""},
        {"2147483647:x", false, 0, 0, ""}, // a length that the input cannot hold
        {"2147483648:x", false, 0, 0, ""}, // a length beyond 32 bits
        {"99999999999999999999:x", false, 0, 0, ""},
        {"", false, 0, 0, ""},
        {"i", false, 0, 0, ""},
        {"e", false, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        Parsed parsed = parse(c.input);
        EXPECT_EQ(parsed.result, c.ok ? 0 : 1);
        EXPECT_EQ(parsed.value.type, c.type);
        if (c.ok) {
            EXPECT_EQ(parsed.endOffset, c.input.size());
            EXPECT_EQ(parsed.value.number, c.number);
            EXPECT_EQ(parsed.value.str, c.str);
            EXPECT_EQ(parsed.value.str.c_str()[parsed.value.str.size()], '\0');
        }
    }
}

TEST(Bencode, ContainersParseOrFail)
{
    // The slots are the direct children, with keys and values counted separately: two pairs give
    // 4, and the list inside them counts once. Refused rows expect 0 slots even where children had
    // been read before the error, so no partial tree may remain.
    struct Case {
        std::string input;
        bool ok;
        std::uint8_t type;
        std::size_t slots;
    };
    const Case cases[] = {
        {"le", true, TYPE_LIST, 0},
        {"de", true, TYPE_DICT, 0},
        {"l4:spami7ee", true, TYPE_LIST, 2},
        {"d3:cow3:moo4:spaml1:a1:bee", true, TYPE_DICT, 4},
        {"lleleldeee", true, TYPE_LIST, 3},
        {"d3:fooe", false, 0, 0},  // a key without a value
        {"di1ei2ee", false, 0, 0}, // a key that is no string
        {"dlei1ee", false, 0, 0},
        {"l4:spam", false, 0, 0}, // no closing e
        {"l", false, 0, 0},
        {"li1e", false, 0, 0},
        {"d3:foo", false, 0, 0},
        {"l4:spami7e5:toolonge", false, 0, 0},
        {"lx:e", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        Parsed parsed = parse(c.input);
        EXPECT_EQ(parsed.result, c.ok ? 0 : 1);
        EXPECT_EQ(parsed.value.type, c.type);
        EXPECT_EQ(parsed.value.list.size(), c.slots);
        if (c.ok) {
            EXPECT_EQ(parsed.endOffset, c.input.size());
            // This holds because the accepted rows are already in canonical form; a row such as
            // "li+1ee" would parse but be saved as "li1ee".
            EXPECT_EQ(save(parsed.value), c.input);
        }
    }
}

TEST(Bencode, TrailingBytesAreIgnoredAndTheEndPointsAtThem)
{
    Parsed parsed = parse("d1:ai1eeXYZ");
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.endOffset, 8u);
    // The size of 4 takes in the trailing q, which is ignored. The value still holds the
    // dictionary from above, so this also covers parsing into a value already in use.
    EXPECT_EQ(bencodeParse("i5eq", 4, &parsed.value, nullptr), 0); // the end is optional
    EXPECT_EQ(parsed.value.number, 5);
}

TEST(Bencode, RawSpansCoverEachValueExactly)
{
    // The info hash is taken over the "info" value's bytes as they stand, oddities included.
    const std::string torrent = "d8:announce9:http://x/4:infod6:lengthi+1e4:name1:a4:pathl1:b2:cdeee";
    Parsed parsed = parse(torrent);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(rawText(parsed.value), torrent);
    const BencodeValue *info = bencodeDictFind(&parsed.value, "info");
    ASSERT_NE(info, nullptr);
    // The span runs from the opening d to its own closing e and leaves out the e of the outer
    // dictionary.
    EXPECT_EQ(rawText(*info), "d6:lengthi+1e4:name1:a4:pathl1:b2:cdee");
    EXPECT_EQ(rawText(*bencodeDictFind(info, "length")), "i+1e");
    const BencodeValue *path = bencodeDictFind(info, "path");
    ASSERT_NE(path, nullptr);
    // A list holds its children in order, so index 1 is the second path part. In a dictionary the
    // same field alternates key and value, which is why index 0 below is a key.
    EXPECT_EQ(rawText(path->list[1]), "2:cd");
    EXPECT_EQ(rawText(parsed.value.list[0]), "8:announce"); // keys have spans too
    // A value saved again is canonical, so the raw bytes are what the hash needs.
    EXPECT_NE(save(*info), rawText(*info));
}

TEST(Bencode, DuplicateKeysAreKeptAndTheFirstWins)
{
    Parsed parsed = parse("d1:ai1e1:bi2e1:ai3ee");
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.value.list.size(), 6u);
    EXPECT_EQ(bencodeDictFind(&parsed.value, "a")->number, 1);
    EXPECT_EQ(bencodeDictFind(&parsed.value, "b")->number, 2);
    EXPECT_EQ(bencodeDictFind(&parsed.value, "c"), nullptr);
    EXPECT_EQ(bencodeDictFind(&parsed.value, ""), nullptr);
    // The order of the names asked for decides, not the order in the dictionary: b is tried before
    // a, so the result is 2 although a stands first.
    EXPECT_EQ(bencodeDictFindFirst(&parsed.value, {"name.utf-8", "b", "a"})->number, 2);
    EXPECT_EQ(bencodeDictFindFirst(&parsed.value, {"x", "y"}), nullptr);
    EXPECT_EQ(save(parsed.value), "d1:ai1e1:bi2e1:ai3ee");
}

TEST(Bencode, LookupComparesWholeKeysIncludingNuls)
{
    // The explicit length is needed because the literal holds a NUL. The key with the NUL comes
    // first, so a lookup that stopped at NUL would return 1 for "a" instead of 2.
    Parsed parsed = parse(std::string("d2:a\0i1e1:ai2e2:abi3ee", 22));
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(bencodeDictFind(&parsed.value, "a")->number, 2);
    EXPECT_EQ(bencodeDictFind(&parsed.value, "ab")->number, 3);
    EXPECT_EQ(bencodeDictFind(&parsed.value, std::string_view("a\0", 2))->number, 1);
    Parsed list = parse("l1:ai1ee");
    EXPECT_EQ(bencodeDictFind(&list.value, "a"), nullptr); // not a dictionary
}

TEST(Bencode, SavedDictionaryKeepsItsParsedOrder)
{
    // The first and last inputs have unsorted keys. Saving must not sort what was parsed; order is
    // imposed only when a key is added.
    for (const std::string input : {"d1:bi1e1:ai2ee", "d1:ai1e1:bi2ee", "d1:z0:1:ale1:mdee"}) {
        SCOPED_TRACE(input);
        Parsed parsed = parse(input);
        ASSERT_EQ(parsed.result, 0);
        EXPECT_EQ(save(parsed.value), input);
    }
}

TEST(Bencode, StringsWithNulsRoundTrip)
{
    const std::string input("l5:a\0b\0c3:\0\0\0e", 14);
    Parsed parsed = parse(input);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.value.list[0].str, std::string("a\0b\0c", 5));
    EXPECT_EQ(save(parsed.value), input);
}

TEST(Bencode, NestingIsBoundedInTheParserAndTheWriter)
{
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), 'l') +
               std::string(static_cast<std::size_t>(depth), 'e');
    };
    // The outermost list counts as level one, so exactly BENCODE_MAX_DEPTH lists are accepted and
    // one more is refused.
    Parsed deepest = parse(nested(BENCODE_MAX_DEPTH));
    ASSERT_EQ(deepest.result, 0);
    EXPECT_EQ(save(deepest.value), nested(BENCODE_MAX_DEPTH));
    EXPECT_EQ(parse(nested(BENCODE_MAX_DEPTH + 1)).result, 1);
    // These inputs are malformed anyway; what matters is that the call returns a failure instead
    // of exhausting the stack.
    EXPECT_EQ(parse(std::string(100000, 'l')).result, 1);
    EXPECT_EQ(parse(std::string(50000, 'd') + "e").result, 1);

    // A value built one level too deep cannot be written either.
    BencodeValue top;
    bencodeInitList(&top);
    BencodeValue *level = &top;
    // The top list is level one and each pass puts one list inside the last, which makes
    // BENCODE_MAX_DEPTH + 1 levels.
    for (int i = 0; i < BENCODE_MAX_DEPTH; ++i) {
        ASSERT_EQ(bencodeListReserve(level, 1), 0);
        level = bencodeListAdd(level);
        bencodeInitList(level);
    }
    EXPECT_FALSE(bencodeSave(top).has_value());
}

// Every value counts against the element budget, keys and containers included.
TEST(Bencode, TheElementBudgetCountsEveryValue)
{
    std::string many = "l";
    for (int i = 0; i < 10; ++i) {
        many += "le";
    }
    many += "e"; // 11 values
    BencodeValue value;
    EXPECT_EQ(bencodeParse(many.data(), many.size(), &value, nullptr, 11), 0);
    EXPECT_EQ(value.list.size(), 10u);
    // Ten inner lists fit the budget, but the outer one is the eleventh value. The failure must
    // also clear the result left by the successful call before it.
    EXPECT_EQ(bencodeParse(many.data(), many.size(), &value, nullptr, 10), 1);
    EXPECT_EQ(value.type, 0);
    const std::string dict = "d1:ai1e1:bi2ee"; // the dictionary, two keys, two values
    EXPECT_EQ(bencodeParse(dict.data(), dict.size(), &value, nullptr, 5), 0);
    EXPECT_EQ(bencodeParse(dict.data(), dict.size(), &value, nullptr, 4), 1);
}

TEST(Bencode, BuiltDictionariesStaySorted)
{
    BencodeValue dict;
    bencodeInitDict(&dict);
    // A dictionary reserves room in pairs, a list in single values: 3 here makes room for three
    // keys and their three values.
    ASSERT_EQ(bencodeDictReserve(&dict, 3), 0);
    bencodeDictAdd(&dict, "b");
    bencodeDictAdd(&dict, "a");
    bencodeDictAdd(&dict, "c");
    // A value that was added but never set is the integer 0, hence the i0e after each key.
    EXPECT_EQ(save(dict), "d1:ai0e1:bi0e1:ci0ee");
    EXPECT_EQ(dict.rawBegin, nullptr);

    // An equal key goes after the one already there; the first stays the one found.
    ASSERT_EQ(bencodeDictReserve(&dict, 1), 0);
    bencodeInitString(bencodeDictAdd(&dict, "b"), "second", 0);
    EXPECT_EQ(save(dict), "d1:ai0e1:bi0e1:b6:second1:ci0ee");
    EXPECT_EQ(bencodeDictFind(&dict, "b")->type, TYPE_INT);
}

TEST(Bencode, BuildsAnExtensionHandshake)
{
    BencodeValue message;
    bencodeInitDict(&message);
    ASSERT_EQ(bencodeDictReserve(&message, 3), 0);
    // Room for all three keys is reserved first and they are added in ascending order, so no later
    // add has to shift the slot this pointer refers to.
    BencodeValue *names = bencodeDictAdd(&message, "m");
    bencodeInitDict(names);
    ASSERT_EQ(bencodeDictReserve(names, 1), 0);
    bencodeInitInt(bencodeDictAdd(names, "ut_pex"), 1);
    bencodeInitInt(bencodeDictAdd(&message, "p"), 9090);
    bencodeInitString(bencodeDictAdd(&message, "v"), "rivo 0.1", 0);
    // Children added earlier stay where they were: the pointer into the dictionary is still good.
    EXPECT_EQ(bencodeDictFind(&message, "m"), names + 0);
    BencodeValue *list = bencodeDictFind(&message, "p");
    // Re-initialising in place replaces the integer 9090 with an empty list under the same key.
    bencodeInitList(list);
    ASSERT_EQ(bencodeListReserve(list, 2), 0);
    bencodeInitString(bencodeListAdd(list), "x", 1);
    BencodeValue *second = bencodeListAdd(list);
    EXPECT_EQ(second->type, TYPE_INT);
    EXPECT_EQ(save(message), "d1:md6:ut_pexi1ee1:pl1:xi0ee1:v8:rivo 0.1e");
}

TEST(Bencode, InitStringAndSteal)
{
    BencodeValue value;
    // A length of 0 means up to the first NUL, giving "abc"; the explicit 7 below keeps the NUL
    // and what follows it.
    bencodeInitString(&value, "abc\0def", 0);
    EXPECT_EQ(value.str, "abc");
    bencodeInitString(&value, "abc\0def", 7);
    EXPECT_EQ(value.str.size(), 7u);
    bencodeInitString(&value, nullptr, 0);
    EXPECT_EQ(value.type, TYPE_STR);
    EXPECT_EQ(value.str, "");

    Parsed parsed = parse("d4:name5:hello6:pieces3:xyze");
    ASSERT_EQ(parsed.result, 0);
    std::string name = bencodeStealString(bencodeDictFind(&parsed.value, "name"));
    // The string was taken out before the tree is freed, so it must outlive it.
    bencodeFree(&parsed.value);
    EXPECT_EQ(name, "hello");
    EXPECT_EQ(parsed.value.type, 0);
}

TEST(Bencode, NothingToWriteIsNoOutput)
{
    BencodeValue empty;
    EXPECT_FALSE(bencodeSave(empty).has_value());
    BencodeValue list;
    bencodeInitList(&list);
    ASSERT_EQ(bencodeListReserve(&list, 2), 0);
    // Only the unknown child is skipped; the list around it and its other child are still written.
    bencodeListAdd(&list)->type = 0x40; // no known type: written as nothing
    bencodeInitInt(bencodeListAdd(&list), -12);
    EXPECT_EQ(save(list), "li-12ee");
}

TEST(Bencode, ReadsOnlyItsInput)
{
    // Every prefix of a valid value, in a buffer of exactly its size, fails cleanly; AddressSanitizer
    // would catch a read past the end.
    const std::string input = "d8:announce9:http://x/4:infod6:lengthi1e4:name1:aee";
    // The full length is left out. Each shorter prefix lacks at least the closing e of the outer
    // dictionary, so none can be valid.
    for (std::size_t length = 0; length < input.size(); ++length) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> exact(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
        BencodeValue value;
        EXPECT_EQ(bencodeParse(exact.data(), exact.size(), &value), 1);
        EXPECT_EQ(value.type, 0);
    }
    BencodeValue value;
    EXPECT_EQ(bencodeParse(nullptr, 0, &value), 1);
}

using BencodeDeathTest = ::testing::Test;

TEST_F(BencodeDeathTest, ContractViolationsEndTheProcessWithTheirExpression)
{
    // In this style each death statement runs in a freshly started copy of the test program. What
    // a call changes is lost with that process, so the dictionary here stays empty and without
    // room for the cases that follow.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BencodeValue integer;
    bencodeInitInt(&integer, 1);
    BencodeValue list;
    bencodeInitList(&list);
    BencodeValue dict;
    bencodeInitDict(&dict);
    struct Case {
        std::function<void()> call;
        const char *expression;
    };
    // The expressions go into a regular expression, so plus signs and square brackets are escaped.
    const Case cases[] = {
        {[&] { bencodeStealString(&integer); }, "TYPE_STR == val->type"},
        {[&] { bencodeListReserve(&dict, 1); }, "TYPE_LIST == val->type"},
        {[&] { bencodeDictReserve(&list, 1); }, "TYPE_DICT == val->type"},
        {[&] { bencodeListAdd(&dict); }, "TYPE_LIST == list->type"},
        {[&] { bencodeListAdd(&list); }, "list->val.l.count < list->val.l.alloc"},
        {[&] { bencodeDictAdd(&list, "k"); }, "TYPE_DICT == dict->type"},
        {[&] { bencodeDictAdd(&dict, "k"); }, "dict->val.l.count \\+ 2 <= dict->val.l.alloc"},
        {[&] {
             // Room for two pairs keeps the capacity check from being what fails. The first key is
             // then turned into an integer, and the second add meets it while looking for its
             // sorted place.
             bencodeDictReserve(&dict, 2);
             bencodeDictAdd(&dict, "k");
             dict.list[0].type = TYPE_INT;
             bencodeDictAdd(&dict, "l");
         },
         "TYPE_STR == dict->val.l.vals\\[i\\].type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        // The caret ties the message to the start of the error output, so anything printed before
        // it fails the case; the line number may be any.
        EXPECT_DEATH(c.call(),
                     std::string("^bencode\\.cpp:[0-9]+: failed assertion `") + c.expression + "'\n");
    }
}

} // namespace
