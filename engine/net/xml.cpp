// Design note. Everything here is a loop over the range with explicit bounds checks before each byte is
// looked at; skipping an element counts its depth instead of recursing, so a document of a million
// nested tags costs one pass and no stack.
#include "engine/net/xml.h"

#include "engine/base/utils.h"

#include <cstring>

namespace {

bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool sameCaseless(const char *a, const char *b, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

enum class Construct { None, Comment, Cdata, Instruction, Declaration, Unterminated };

struct ConstructSpan {
    Construct kind = Construct::None;
    const char *contentBegin = nullptr; // the bytes between opener and terminator
    const char *contentEnd = nullptr;
    const char *after = nullptr; // just after the terminator
};

// What starts at the '<' at `at`: one of the constructs that are never elements, or none.
ConstructSpan constructAt(const char *at, const char *end)
{
    static const struct {
        const char *opener;
        const char *terminator;
        Construct kind;
    } constructs[] = {
        {"<!--", "-->", Construct::Comment},
        {"<![CDATA[", "]]>", Construct::Cdata},
        {"<?", "?>", Construct::Instruction},
        {"<!", ">", Construct::Declaration},
    };
    const auto remaining = static_cast<std::size_t>(end - at);
    for (const auto &construct : constructs) {
        const std::size_t openerLength = std::strlen(construct.opener);
        if (remaining < openerLength) {
            if (std::memcmp(at, construct.opener, remaining) == 0) {
                return {Construct::Unterminated};
            }
            continue;
        }
        if (std::memcmp(at, construct.opener, openerLength) != 0) {
            continue;
        }
        const char *content = at + openerLength;
        const std::size_t terminatorLength = std::strlen(construct.terminator);
        const auto *found = reinterpret_cast<const char *>(memFind(
            content, static_cast<std::size_t>(end - content), construct.terminator, terminatorLength));
        if (found == nullptr) {
            return {Construct::Unterminated};
        }
        return {construct.kind, content, found, found + terminatorLength};
    }
    return {};
}

const char *findByte(const char *position, const char *end, char wanted)
{
    if (position >= end) {
        return nullptr;
    }
    return static_cast<const char *>(std::memchr(position, wanted, static_cast<std::size_t>(end - position)));
}

bool isEndTag(const char *at, const char *end)
{
    return at + 1 == end || at[1] == '/';
}

} // namespace

bool xmlTextEquals(const char *position, const char *end, const char *text, bool ignoreCase)
{
    if (position == nullptr || text == nullptr) {
        return false;
    }
    while (position < end && isWhitespace(*position)) {
        ++position;
    }
    const std::size_t length = std::strlen(text);
    if (position >= end || static_cast<std::size_t>(end - position) <= length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const bool same = ignoreCase ? lower(position[i]) == lower(text[i]) : position[i] == text[i];
        if (!same) {
            return false;
        }
    }
    return true;
}

const char *xmlNextTag(const char *position, const char *end)
{
    if (position == nullptr) {
        return nullptr;
    }
    while (const char *at = findByte(position, end, '<')) {
        const ConstructSpan construct = constructAt(at, end);
        if (construct.kind == Construct::Unterminated) {
            return nullptr;
        }
        if (construct.kind != Construct::None) {
            position = construct.after;
            continue;
        }
        return isEndTag(at, end) ? nullptr : at;
    }
    return nullptr;
}

const char *xmlTagName(const char *position, const char *end, std::size_t *length)
{
    const char *tag = xmlNextTag(position, end);
    if (tag == nullptr) {
        return nullptr;
    }
    const char *name = tag + 1;
    while (name < end && isWhitespace(*name)) {
        ++name;
    }
    const char *nameEnd = name;
    // A '/' cannot be part of a name: it starts the close of an empty-element tag such as <URLBase/>.
    while (nameEnd < end && *nameEnd != '>' && *nameEnd != '/' && !isWhitespace(*nameEnd)) {
        if (*nameEnd == ':') {
            name = nameEnd + 1;
        }
        ++nameEnd;
    }
    if (nameEnd == name) {
        return nullptr;
    }
    *length = static_cast<std::size_t>(nameEnd - name);
    return name;
}

const char *xmlTagEnd(const char *tagBegin, const char *end, bool *empty)
{
    TR_ASSERT_TEXT(tagBegin != nullptr && end > tagBegin && *tagBegin == '<',
                   "NULL != begin && end > begin && TAGBEGIN == *begin");
    char lastSignificant = 0;
    for (const char *p = tagBegin + 1; p < end; ++p) {
        if (*p == '"' || *p == '\'') {
            const char *close = findByte(p + 1, end, *p);
            if (close == nullptr) {
                return nullptr;
            }
            p = close;
            lastSignificant = *p;
            continue;
        }
        if (*p == '>') {
            *empty = lastSignificant == '/';
            return p + 1;
        }
        if (!isWhitespace(*p)) {
            lastSignificant = *p;
        }
    }
    return nullptr;
}

namespace {

// The next start tag: its '<' in *tag, the position after its '>' as the result (none when there is no
// start tag or it is not closed), and whether it is an empty-element tag.
const char *nextStartTag(const char *position, const char *end, const char **tag, bool *empty)
{
    *tag = xmlNextTag(position, end);
    return *tag == nullptr ? nullptr : xmlTagEnd(*tag, end, empty);
}

} // namespace

const char *xmlSkipElement(const char *position, const char *end)
{
    const char *tag = nullptr;
    bool empty = false;
    const char *after = nextStartTag(position, end, &tag, &empty);
    if (after == nullptr || empty) {
        return after;
    }
    std::size_t depth = 1;
    position = after;
    while (const char *at = findByte(position, end, '<')) {
        const ConstructSpan construct = constructAt(at, end);
        if (construct.kind == Construct::Unterminated) {
            return nullptr;
        }
        if (construct.kind != Construct::None) {
            position = construct.after;
            continue;
        }
        if (at + 1 == end) {
            return nullptr;
        }
        if (at[1] == '/') {
            const char *close = findByte(at + 2, end, '>');
            if (close == nullptr) {
                return nullptr;
            }
            position = close + 1;
            if (--depth == 0) {
                return position;
            }
            continue;
        }
        after = xmlTagEnd(at, end, &empty);
        if (after == nullptr) {
            return nullptr;
        }
        if (!empty) {
            ++depth;
        }
        position = after;
    }
    return nullptr;
}

std::optional<std::string> xmlElementText(const char *contentStart, const char *end)
{
    if (contentStart == nullptr) {
        return std::nullopt;
    }
    std::string text;
    const char *position = contentStart;
    try {
        while (const char *at = findByte(position, end, '<')) {
            text.append(position, static_cast<std::size_t>(at - position));
            const ConstructSpan construct = constructAt(at, end);
            if (construct.kind == Construct::Unterminated) {
                return std::nullopt;
            }
            if (construct.kind == Construct::Cdata) {
                text.append(construct.contentBegin,
                            static_cast<std::size_t>(construct.contentEnd - construct.contentBegin));
            }
            if (construct.kind != Construct::None) {
                position = construct.after;
                continue;
            }
            if (isEndTag(at, end)) {
                return text;
            }
            position = xmlSkipElement(at, end);
            if (position == nullptr) {
                return std::nullopt;
            }
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return std::nullopt;
}

const char *xmlFindChild(const char *position, const char *end, const char *name)
{
    TR_ASSERT_TEXT(name != nullptr && *name != '\0', "NULL != begin && NULL != name && 0 < len");
    const std::size_t wantedLength = std::strlen(name);
    while (const char *tag = xmlNextTag(position, end)) {
        std::size_t length = 0;
        const char *tagName = xmlTagName(tag, end, &length);
        if (tagName != nullptr && length <= wantedLength && sameCaseless(tagName, name, length)) {
            return tag;
        }
        position = xmlSkipElement(tag, end);
    }
    return nullptr;
}

const char *xmlContentStart(const char *position, const char *end)
{
    const char *tag = nullptr;
    bool empty = false;
    const char *after = nextStartTag(position, end, &tag, &empty);
    return empty ? nullptr : after;
}
