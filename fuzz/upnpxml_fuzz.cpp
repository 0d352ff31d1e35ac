// Feeds arbitrary bytes, as a gateway's HTTP body, to the XML scanner and to the UPnP readers built on
// it: the root description, the SCPD and a GetSpecificPortMappingEntry answer. Every position the
// scanner returns must lie inside the input and after where it started, a walk over the elements must
// end, and what the readers accept must hold together.
#include "engine/net/upnp.h"
#include "engine/net/xml.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "upnpxml invariant broken: %s\n", what);
        std::abort();
    }
}

bool inside(const char *position, const char *begin, const char *end)
{
    return position == nullptr || (position >= begin && position <= end);
}

// Walks every element of every level it can enter, as the readers do, checking each step.
void walk(const char *begin, const char *end)
{
    const char *position = begin;
    for (int elements = 0; position != nullptr && elements < 100000; ++elements) {
        const char *tag = xmlNextTag(position, end);
        require(inside(tag, position, end), "next tag outside");
        if (tag == nullptr) {
            return;
        }
        require(*tag == '<', "next tag is not a '<'");
        std::size_t length = 0;
        const char *name = xmlTagName(tag, end, &length);
        require(name == nullptr || (name > tag && name + length <= end && length > 0), "tag name outside");
        bool empty = false;
        const char *after = xmlTagEnd(tag, end, &empty);
        require(after == nullptr || (after > tag && after <= end), "tag end outside");
        const char *content = xmlContentStart(tag, end);
        require(content == nullptr || content == after, "content does not start after the tag");
        if (const auto text = xmlElementText(content, end)) {
            require(text->size() <= static_cast<std::size_t>(end - begin), "text longer than the input");
        }
        const char *skipped = xmlSkipElement(tag, end);
        require(skipped == nullptr || (skipped > tag && skipped <= end), "skip went backwards or outside");
        // Step into the element when it has content, else past it: both make progress.
        position = content != nullptr ? content : skipped;
        require(position == nullptr || position > tag, "no progress");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const char *begin = reinterpret_cast<const char *>(data);
    const char *end = begin + size;
    if (size == 0) {
        begin = end = "";
    }
    walk(begin, end);
    require(inside(xmlFindChild(begin, end, "serviceList"), begin, end), "find child outside");

    UpnpService service;
    if (upnpParseRoot(begin, size, "/igd/root.xml", &service)) {
        require(!service.controlUrl.empty() && !service.scpdUrl.empty(), "root accepted without its URLs");
        require(service.servicePPP == 0 || service.servicePPP == 1, "service kind");
    }
    UpnpAction actions[3];
    actions[UPNP_ACTION_GET].name = "GetSpecificPortMappingEntry";
    actions[UPNP_ACTION_ADD].name = "AddPortMapping";
    actions[UPNP_ACTION_DELETE].name = "DeletePortMapping";
    if (upnpParseScpd(begin, size, actions)) {
        for (const UpnpAction &action : actions) {
            require(action.args.size() <= UPNP_MAX_ARGUMENTS, "arguments above the cap");
            for (const UpnpArgument &argument : action.args) {
                require(!argument.name.empty() && !argument.stateVariable.empty(),
                        "argument without its texts");
                require(argument.direction == 'i' || argument.direction == 'o', "argument direction");
            }
        }
    }
    const int verdict = upnpJudgeMapping(begin, size, actions[UPNP_ACTION_GET], 9090, "192.168.1.2");
    require(verdict == UPNP_MAPPING_GOOD || verdict == UPNP_MAPPING_INVALID ||
                verdict == UPNP_MAPPING_INCOMPLETE,
            "verdict");
    return 0;
}
