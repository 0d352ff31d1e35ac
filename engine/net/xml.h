// The XML scanner: a few functions over a byte range [begin, end) that walk a document by element names
// without building a tree, for UPnP device and service descriptions and SOAP answers.
//
// Every function takes a position and the end of the range and returns a later position, or null
// ("none"). A null position given in is answered with none, so calls chain. Nothing is validated,
// attributes are not read, entities are not decoded and namespace prefixes are ignored when names are
// compared. The scanner never reads outside the range, never recurses (nesting depth costs nothing but
// time linear in the bytes) and allocates only the text that xmlElementText returns.
//
// Comments, CDATA sections, processing instructions and declarations are never elements; one that is
// not terminated inside the range ends the scan (none). Any thread may call these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// After leading whitespace the next bytes equal text (ASCII letters ignoring case when asked) and at
// least one more byte follows inside the range.
bool xmlTextEquals(const char *position, const char *end, const char *text, bool ignoreCase);
// The '<' of the next start tag, skipping comments and the like; none when an end tag comes first or
// no tag follows.
const char *xmlNextTag(const char *position, const char *end);
// The name of the next start tag without its prefix (everything up to the last ':'), its length in
// *length; none for an empty name or no start tag.
const char *xmlTagName(const char *position, const char *end, std::size_t *length);
// For tagBegin at a '<': the position after the tag's '>' (quoted attribute values may hold '>'),
// *empty telling whether it is an empty-element tag "<.../>". None when the tag is not closed.
const char *xmlTagEnd(const char *tagBegin, const char *end, bool *empty);
// The position after the element whose start tag is the next start tag (after its end tag, or after
// the start tag itself when it is empty); end tags' names are not compared.
const char *xmlSkipElement(const char *position, const char *end);
// The character data from an element's content start up to its end tag: CDATA copied verbatim,
// comments and the like dropped, child elements skipped whole. None when no end tag follows.
std::optional<std::string> xmlElementText(const char *contentStart, const char *end);
// The '<' of the first element at this level, from the position on, whose name (prefix dropped) is a
// leading part of name, ignoring case; elements that do not match are skipped whole. None at the end of
// the level or of the range.
const char *xmlFindChild(const char *position, const char *end, const char *name);
// Just after the next start tag; none when it is an empty-element tag or there is none.
const char *xmlContentStart(const char *position, const char *end);
