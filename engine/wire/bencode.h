// The bencode codec: reads and writes the BitTorrent encoding of integers, byte strings, lists and
// dictionaries (.torrent files, tracker answers, extension messages).
//
// Every parsed value remembers the span of input it came from (rawBegin, rawEnd), because a torrent's
// info hash is the SHA-1 of the "info" dictionary's bytes exactly as they stand in the file. The spans
// point into the caller's input, which must outlive any use of them; nothing else keeps pointers into it.
//
// A value owns its children. A dictionary is a flat list: keys (always strings) in the even slots, each
// followed by its value, so a dictionary of n entries holds 2n elements. Parsed dictionaries keep the
// input's key order (duplicates included); dictionaries built with bencodeDictAdd stay sorted.
//
// Results are 0 for success and 1 for failure; the codec logs nothing. Calling an operation on a value
// of the wrong type, or adding without a reserve that left room, is a broken contract (failed-assertion
// report). Not thread-safe per value; distinct values may be used from distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint8_t TYPE_INT = 1;
inline constexpr std::uint8_t TYPE_STR = 2;
inline constexpr std::uint8_t TYPE_LIST = 4;
inline constexpr std::uint8_t TYPE_DICT = 8;

// Lists and dictionaries nested deeper than this are refused by the parser and the writer. Real
// .torrent files and tracker answers nest fewer than ten levels; the margin leaves room for deep file
// trees while keeping the recursion short on any thread's stack.
inline constexpr int BENCODE_MAX_DEPTH = 100;

struct BencodeValue {
    const std::uint8_t *rawBegin = nullptr; // null for values built in memory
    const std::uint8_t *rawEnd = nullptr;
    std::uint8_t type = 0;          // 0: no value yet (a failed parse leaves this)
    std::int64_t number = 0;        // TYPE_INT
    std::string str;                // TYPE_STR: any bytes; str.c_str() is NUL-terminated
    std::vector<BencodeValue> list; // TYPE_LIST elements; TYPE_DICT key, value, key, value ...
};

// Parses one value from length bytes of input (no NUL needed). On success fills value and, when end is
// given, stores the position one past the value; anything after it is ignored. On failure value is left
// empty (type 0) and 1 is returned. An input that holds more than maxElements values (every integer,
// string, list and dictionary counts, keys included) fails as soon as the count is passed: each value
// costs about a hundred bytes of memory, far more than the two or three it takes in the input, so
// callers that parse outside input of their own size cap it.
int bencodeParse(const void *input, std::size_t length, BencodeValue *value,
                 const std::uint8_t **end = nullptr, std::size_t maxElements = SIZE_MAX);

// Releases everything the value owns and leaves it empty.
void bencodeFree(BencodeValue *value);

// The value stored under key (the first such pair), or null when value is not a dictionary or has no
// such key.
BencodeValue *bencodeDictFind(BencodeValue *value, std::string_view key);
const BencodeValue *bencodeDictFind(const BencodeValue *value, std::string_view key);
// The value of the first of keys that is present, or null ("name.utf-8" before "name" and the like).
BencodeValue *bencodeDictFindFirst(BencodeValue *value, std::initializer_list<std::string_view> keys);

// Moves a string value's bytes out to the caller; the value keeps an empty string.
std::string bencodeStealString(BencodeValue *value);

// Makes value a string. A length of 0 or less takes the bytes up to their first NUL (none when null).
void bencodeInitString(BencodeValue *value, const void *bytes, int length);
void bencodeInitInt(BencodeValue *value, std::int64_t number);
// Make value an empty list or dictionary.
void bencodeInitList(BencodeValue *value);
void bencodeInitDict(BencodeValue *value);

// Make room for n more elements (list) or n more pairs (dictionary): until then bencodeListAdd and
// bencodeDictAdd do not move existing children, so pointers to them stay valid. 1 when memory runs out.
int bencodeListReserve(BencodeValue *value, int n);
int bencodeDictReserve(BencodeValue *value, int n);

// Append an element, or insert a pair in sorted key position (after any equal key), initialised as the
// integer 0, and return it for the caller to fill. Needs room left by a reserve.
BencodeValue *bencodeListAdd(BencodeValue *list);
BencodeValue *bencodeDictAdd(BencodeValue *dict, std::string_view key);

// The encoding of value, keys in stored order. None when memory runs out, when the value nests deeper
// than BENCODE_MAX_DEPTH, or when there is nothing to write (a value of none of the four types).
std::optional<std::string> bencodeSave(const BencodeValue &value);
