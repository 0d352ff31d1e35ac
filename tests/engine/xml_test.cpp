// The XML scanner on a table of documents: gateway descriptions as real devices write them, prefixes,
// comments, CDATA, and truncated or hostile documents, every one read through the same few calls.
#include "engine/net/xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char *endOf(const std::string &text)
{
    return text.data() + text.size();
}

// The text of the first element named name at the top level of doc, or "<none>".
std::string textOf(const std::string &doc, const char *name)
{
    const char *end = endOf(doc);
    const auto text = xmlElementText(xmlContentStart(xmlFindChild(doc.data(), end, name), end), end);
    return text ? *text : "<none>";
}

TEST(XmlElementText, TableOfDocuments)
{
    struct Case {
        const char *name;
        std::string doc;
        const char *element;
        std::string expected;
    } cases[] = {
        {"text, comment, CDATA and a child", "<a>x<!-- c -->y<![CDATA[<z>]]><b>w</b></a>", "a", "xy<z>"},
        {"prefix dropped", "<s:Envelope><s:Body>in</s:Body></s:Envelope>", "Envelope", ""},
        {"prefixed leaf", "<u:Name>n</u:Name>", "Name", "n"},
        {"case ignored", "<DEVICETYPE>t</DEVICETYPE>", "deviceType", "t"},
        {"entities left as written", "<a>&amp;&lt;</a>", "a", "&amp;&lt;"},
        {"processing instruction and declaration dropped",
         "<?xml version='1.0'?><!DOCTYPE a><a>1<?pi x?>2</a>", "a", "12"},
        {"attribute value holding >", "<a href=\"x>y\" b='>'>v</a>", "a", "v"},
        {"skips siblings whole", "<b><a>inner</a></b><a>outer</a>", "a", "outer"},
        {"empty-element sibling skipped", "<b/><a>x</a>", "a", "x"},
        {"empty element has no content", "<a/>", "a", "<none>"},
        {"shorter tag name matches", "<service>s</service><serviceList>l</serviceList>", "serviceList", "s"},
        {"longer tag name does not", "<deviceType>t</deviceType><device>d</device>", "device", "d"},
        {"unterminated comment", "<a>x<!-- never", "a", "<none>"},
        {"unterminated CDATA", "<a><![CDATA[x", "a", "<none>"},
        {"opener cut short", "<a>x<!-", "a", "<none>"},
        {"no end tag", "<a>text", "a", "<none>"},
        {"unterminated tag", "<a", "a", "<none>"},
        {"unterminated quote", "<a b=\">\">", "a", "<none>"},
        {"child never closed", "<a>x<b>y</a>", "a", "<none>"},
        {"end tag first", "</a><a>x</a>", "a", "<none>"},
        {"lone <", "<", "a", "<none>"},
        {"empty document", "", "a", "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textOf(c.doc, c.element), c.expected);
    }
}

TEST(XmlElementText, HostileDocumentsEndWithoutRecursion)
{
    // A million nested elements: skipping one counts depth, it does not recurse.
    std::string deep;
    for (int i = 0; i < 1000000; ++i) {
        deep += "<d>";
    }
    std::string closed = "<x>" + deep;
    for (int i = 0; i < 1000000; ++i) {
        closed += "</d>";
    }
    closed += "</x><a>after</a>";
    EXPECT_EQ(textOf(closed, "a"), "after");
    EXPECT_EQ(textOf("<a>" + deep, "a"), "<none>");
    // A name of a megabyte is scanned, compared and rejected.
    const std::string huge = "<" + std::string(1 << 20, 'n') + ">x</n><a>y</a>";
    EXPECT_EQ(textOf(huge, "a"), "y");
}

TEST(XmlScanner, TagsNamesAndTextComparison)
{
    const std::string doc = "<!-- c --><s:Body attr='1' >x</s:Body><e  />";
    const char *end = endOf(doc);
    const char *tag = xmlNextTag(doc.data(), end);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(*tag, '<');
    std::size_t length = 0;
    const char *name = xmlTagName(doc.data(), end, &length);
    EXPECT_EQ(std::string(name, length), "Body");
    bool empty = true;
    const char *after = xmlTagEnd(tag, end, &empty);
    EXPECT_FALSE(empty);
    EXPECT_EQ(*after, 'x');
    const char *next = xmlSkipElement(doc.data(), end);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(std::string(next), "<e  />");
    EXPECT_NE(xmlTagEnd(next, end, &empty), nullptr);
    EXPECT_TRUE(empty);
    EXPECT_EQ(xmlContentStart(next, end), nullptr);
    const std::string blankName = "< >";
    EXPECT_EQ(xmlTagName(blankName.data(), endOf(blankName), &length), nullptr);
    const std::string openComment = "x <!-- open";
    EXPECT_EQ(xmlNextTag(openComment.data(), endOf(openComment)), nullptr);
    EXPECT_EQ(xmlNextTag(nullptr, end), nullptr);

    struct Case {
        std::string range;
        const char *text;
        bool ignoreCase;
        bool expected;
    } cases[] = {
        {"  urn:x", "urn:x", true, false}, // nothing follows inside the range
        {"  urn:x</a>", "urn:x", true, true}, {"\r\n\tURN:X<", "urn:x", true, true},
        {"URN:X<", "urn:x", false, false},    {"urn:", "urn:x", true, false},
        {"", "urn:x", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        EXPECT_EQ(xmlTextEquals(c.range.data(), endOf(c.range), c.text, c.ignoreCase), c.expected);
    }
}

} // namespace
