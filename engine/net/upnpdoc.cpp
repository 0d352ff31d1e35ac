// The UPnP readers over bytes: SSDP datagrams, root descriptions, SCPDs and SOAP answers, and the SOAP
// body of a call. Part of the upnp module; kept apart from its state machine so that tests and fuzz
// targets reach them without sockets.
#include "engine/net/upnp.h"
#include "engine/base/utils.h"
#include "engine/net/xml.h"

#include <atomic>
#include <cstring>
#include <ifaddrs.h>
#include <span>

namespace {

// Exactly the four characters XML counts as white space, compared directly so that the C locale
// has no say in the result.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Moves two indexes inward and copies what lies between them. The second loop stops at begin, so a
// text of blanks only gives an empty string instead of running past the front.
std::string trimmed(const std::string &text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// A header value read "without regard to case over the value's length": a leading part of wanted
// (or all of it) passes.
bool valueIsLeadingPart(std::string_view value, std::string_view wanted)
{
    return value.size() <= wanted.size() && equalCaseless(value, wanted.substr(0, value.size()));
}

// The text of the child named name of the element whose content starts at content, trimmed.
std::optional<std::string> childText(const char *content, const char *end, const char *name)
{
    // The result keeps two cases apart: nullopt when the child is absent or its text cannot be
    // read, an empty string when the element is there without content. Callers that need a value
    // therefore test for both.
    const char *child = xmlFindChild(content, end, name);
    if (child == nullptr) {
        return std::nullopt;
    }
    const char *inside = xmlContentStart(child, end);
    if (inside == nullptr) {
        return std::string(); // an empty-element tag
    }
    auto text = xmlElementText(inside, end);
    if (!text) {
        return std::nullopt;
    }
    return trimmed(*text);
}

// Steps from a position to the content of its child called name. Callers nest these calls to walk
// down several levels and look only at the last result, so the xml helpers have to accept the null
// that a missing level hands them.
const char *enter(const char *position, const char *end, const char *name)
{
    return xmlContentStart(xmlFindChild(position, end, name), end);
}

// Calls visit(content) for each child element named name from position on, in document order.
template <typename Visit> void eachChild(const char *position, const char *end, const char *name, Visit visit)
{
    // visit returns true to go on and false to stop this loop only; an enclosing eachChild is not
    // affected. A child without content is passed over and not visited.
    while (const char *child = xmlFindChild(position, end, name)) {
        if (const char *content = xmlContentStart(child, end)) {
            if (!visit(content)) {
                return;
            }
        }
        // Continues behind the whole element, not behind its opening tag, so a same-named element
        // nested inside this child is not taken for its sibling.
        position = xmlSkipElement(child, end);
    }
}

// Tells whether the device element has a deviceType of the given prefix with any version from 1; a
// device without a deviceType does not match.
bool hasType(const char *content, const char *end, const char *prefix)
{
    const auto type = childText(content, end, "deviceType");
    return type && upnpTypeVersion(*type, prefix) >= 1;
}

// An empty URL, an absolute path and a full http URL are returned as they are. Anything else is
// joined to base with exactly one slash added if base does not end in one: "/igd/" and "ctl" give
// "/igd/ctl", an empty base and "ctl" give "/ctl".
std::string resolveUrl(const std::string &base, const std::string &url)
{
    if (url.empty() || url[0] == '/' || startsWithCaseless(url, "http://")) {
        return url;
    }
    if (!base.empty() && base.back() == '/') {
        return base + url;
    }
    return base + "/" + url;
}

// Reads one argument list for the wanted direction into action, up to the cap.
void readArguments(const char *listContent, const char *end, const char *direction, char code,
                   UpnpAction &action)
{
    // Arguments are appended in document order, which is the order later searches through
    // action.args follow. One with another direction, or lacking a name or a related state
    // variable, is skipped without ending the list.
    eachChild(listContent, end, "argument", [&](const char *argument) {
        const auto wanted = childText(argument, end, "direction");
        if (!wanted || !equalCaseless(*wanted, direction)) {
            return true;
        }
        auto name = childText(argument, end, "name");
        auto variable = childText(argument, end, "relatedStateVariable");
        if (!name || !variable || name->empty() || variable->empty()) {
            return true;
        }
        // The cap counts everything already in the action, so the input and output arguments of
        // one action share it.
        if (action.args.size() >= UPNP_MAX_ARGUMENTS) {
            return false;
        }
        action.args.push_back({std::move(*name), std::move(*variable), code});
        return true;
    });
}

} // namespace

int upnpTypeVersion(const std::string &text, const char *prefix)
{
    const std::string type = trimmed(text);
    const std::size_t prefixLength = std::strlen(prefix);
    // The type must be longer than the prefix, so a bare prefix without a number yields 0.
    if (type.size() <= prefixLength || !startsWithCaseless(type, prefix)) {
        return 0;
    }
    int version = 0;
    for (std::size_t i = prefixLength; i < type.size(); ++i) {
        // At most six digits are taken, which keeps version at 999999 or below and the
        // multiplication clear of int overflow. After the prefix, "2" gives 2, while "2a" and any
        // seven-digit number give 0. A plain "0" also ends as 0, the value for no match.
        if (type[i] < '0' || type[i] > '9' || i - prefixLength >= 6) {
            return 0;
        }
        version = version * 10 + (type[i] - '0');
    }
    return version;
}

// Accepts two forms of datagram: a NOTIFY request, whose type is in NT, and a 2xx response to a
// search, whose type is in ST. Both must then name a root device and carry Location and USN. The
// announcement is written only once all checks have passed, so a false result leaves it untouched.
bool upnpParseSsdp(const char *data, std::size_t length, SsdpAnnouncement *announcement)
{
    std::string method;
    std::string target;
    // The code below reads these entries by position: 0 is NT, 1 ST, 2 NTS, 3 Location, 4 USN. A
    // change of order here has to be carried through to every index.
    HttpHeaderField headers[] = {{"NT", std::nullopt},
                                 {"ST", std::nullopt},
                                 {"NTS", std::nullopt},
                                 {"Location", std::nullopt},
                                 {"USN", std::nullopt}};
    const bool request = httpParseRequestLine(data, length, &method, &target) > 0;
    const auto body = httpFindHeaders(data, length, headers);
    std::optional<std::string_view> type;
    if (request) {
        if (!equalCaseless(method, "NOTIFY") || target != "*" || !body) {
            return false;
        }
        // NTS may be missing, but when present it must fit "ssdp:alive". A device signing off with
        // "ssdp:byebye" is turned away here, since that value is longer than the wanted one.
        if (headers[2].value && !valueIsLeadingPart(*headers[2].value, "ssdp:alive")) {
            return false;
        }
        logMessage(TR_LOG_DEBUG, "found upnp ssdp notify request");
        type = headers[0].value;
    } else {
        const int code = httpResponseCode(data, length);
        if (code < 200 || code > 299 || !body) {
            return false;
        }
        logMessage(TR_LOG_DEBUG, "found upnp ssdp m-search response");
        type = headers[1].value;
    }
    if (!type || !valueIsLeadingPart(*type, "upnp:rootdevice") || !headers[3].value || !headers[4].value) {
        return false;
    }
    announcement->notify = request;
    announcement->location = std::string(*headers[3].value);
    announcement->usn = std::string(*headers[4].value);
    return true;
}

// Walks the fixed nesting root, gateway device, WANDevice, WANConnectionDevice, service, checking
// the type at each device level. The service fields may already be partly filled when the result
// is false, so they count only after true.
bool upnpParseRoot(const char *body, std::size_t length, const std::string &rootPath, UpnpService *service)
{
    if (length > UPNP_MAX_DOCUMENT) {
        return false;
    }
    const char *end = body + length;
    const char *root = enter(body, end, "root");
    if (root == nullptr) {
        return false;
    }
    const std::optional<std::string> urlBase = childText(root, end, "URLBase");
    const char *gateway = enter(root, end, "device");
    if (gateway == nullptr || !hasType(gateway, end, "urn:schemas-upnp-org:device:InternetGatewayDevice:")) {
        return false;
    }
    std::optional<std::string> control;
    std::optional<std::string> scpd;
    // The visitors at the two outer levels return true in every case, so all WAN devices and all
    // their connection devices are looked at.
    eachChild(enter(gateway, end, "deviceList"), end, "device", [&](const char *wan) {
        if (!hasType(wan, end, "urn:schemas-upnp-org:device:WANDevice:")) {
            return true;
        }
        eachChild(enter(wan, end, "deviceList"), end, "device", [&](const char *connection) {
            if (!hasType(connection, end, "urn:schemas-upnp-org:device:WANConnectionDevice:")) {
                return true;
            }
            eachChild(enter(connection, end, "serviceList"), end, "service", [&](const char *entry) {
                const auto type = childText(entry, end, "serviceType");
                if (!type) {
                    return true;
                }
                int ppp = -1;
                // Each candidate type is tested with its own prefix, and the outcome becomes
                // servicePPP: 0 for WANIPConnection, 1 for WANPPPConnection. Other services are
                // passed over.
                if (upnpTypeVersion(*type, "urn:schemas-upnp-org:service:WANIPConnection:") >= 1) {
                    ppp = 0;
                } else if (upnpTypeVersion(*type, "urn:schemas-upnp-org:service:WANPPPConnection:") >= 1) {
                    ppp = 1;
                } else {
                    return true;
                }
                // The URLs, the PPP flag and the type are set together from one service entry, so
                // they cannot come from different services. Returning false ends only this service
                // list; a match in a later connection device replaces all four.
                control = childText(entry, end, "controlURL");
                scpd = childText(entry, end, "SCPDURL");
                service->servicePPP = ppp;
                service->serviceType = *type;
                return false;
            });
            return true;
        });
        return true;
    });
    if (!control || !scpd || control->empty() || scpd->empty()) {
        return false;
    }
    std::string base;
    if (urlBase && !urlBase->empty()) {
        base = *urlBase;
    } else {
        // Without a URLBase, relative URLs start from the directory of the description:
        // "/igd/root.xml" has its last slash at index 4, so the base is "/igd/". A path without a
        // slash leaves the base empty, and resolveUrl then puts a slash in front.
        const std::size_t slash = rootPath.rfind('/');
        base = slash == std::string::npos ? std::string() : rootPath.substr(0, slash + 1);
    }
    service->controlUrl = resolveUrl(base, *control);
    service->scpdUrl = resolveUrl(base, *scpd);
    return true;
}

// Looks up each described action by its exact, case-sensitive name among the three wanted ones. An
// action the device does not describe ends with no arguments, and the result is still true.
bool upnpParseScpd(const char *body, std::size_t length, UpnpAction (&actions)[3])
{
    if (length > UPNP_MAX_DOCUMENT) {
        return false;
    }
    const char *end = body + length;
    const char *list = enter(enter(body, end, "scpd"), end, "actionList");
    if (list == nullptr) {
        return false;
    }
    // Cleared only after the action list has been found, so a false result keeps the earlier
    // arguments. Without the clearing, reading a second SCPD would append to the first one's
    // arguments.
    for (UpnpAction &action : actions) {
        action.args.clear();
    }
    eachChild(list, end, "action", [&](const char *content) {
        const auto name = childText(content, end, "name");
        if (!name) {
            return true;
        }
        for (int i = 0; i < 3; ++i) {
            UpnpAction &action = actions[i];
            if (*name != action.name) {
                continue;
            }
            const char *arguments = enter(content, end, "argumentList");
            readArguments(arguments, end, "in", 'i', action);
            // Output arguments are kept for the query alone, because upnpJudgeMapping needs them
            // to interpret the answer; nothing here reads the results of add and delete. Inputs
            // are read first and so have first claim on the shared cap.
            if (i == UPNP_ACTION_GET) {
                readArguments(arguments, end, "out", 'o', action);
            }
        }
        return true;
    });
    return true;
}

// The answer's element names are chosen by the device, so each is looked up among the output
// arguments of get, and the related state variable tells what the value means. This works only
// after upnpParseScpd has filled get.
int upnpJudgeMapping(const char *body, std::size_t length, const UpnpAction &get, int port,
                     const std::string &internalClient)
{
    if (length > UPNP_MAX_DOCUMENT) {
        return UPNP_MAPPING_INCOMPLETE;
    }
    const char *end = body + length;
    const char *answer =
        enter(enter(enter(body, end, "Envelope"), end, "Body"), end, "GetSpecificPortMappingEntryResponse");
    // Each stays unset until its value is seen, which separates a value that is missing
    // (incomplete) from one that is present but different (invalid). If an element is repeated,
    // the last one counts.
    std::optional<bool> portGood;
    std::optional<bool> clientGood;
    std::optional<bool> enabledGood;
    const char *position = answer;
    while (const char *child = xmlNextTag(position, end)) {
        std::size_t nameLength = 0;
        const char *name = xmlTagName(child, end, &nameLength);
        // Advanced before any continue below, so an unknown or unnamed element cannot hold the
        // loop in place.
        position = xmlSkipElement(child, end);
        if (name == nullptr) {
            continue;
        }
        const UpnpArgument *argument = nullptr;
        for (const UpnpArgument &candidate : get.args) {
            if (candidate.direction == 'o' &&
                equalCaseless(candidate.name, std::string_view(name, nameLength))) {
                argument = &candidate;
                break;
            }
        }
        if (argument == nullptr) {
            continue;
        }
        const char *inside = xmlContentStart(child, end);
        // An empty element or unreadable text becomes an empty string, which then fails its
        // comparison: the value counts as wrong, not as missing.
        const std::string text = inside != nullptr ? xmlElementText(inside, end).value_or("") : std::string();
        const std::string &variable = argument->stateVariable;
        if (equalCaseless(variable, "InternalPort")) {
            const std::string number = trimmed(text);
            // std::stoi throws on text without digits and on overflow, so it runs only on one to
            // five plain digits. "70000" passes this test and simply differs from any valid port;
            // "80x" is a mismatch without being converted.
            bool digits = !number.empty() && number.size() <= 5;
            for (char c : number) {
                digits = digits && c >= '0' && c <= '9';
            }
            portGood = digits && std::stoi(number) == port;
        } else if (equalCaseless(variable, "InternalClient")) {
            clientGood = text == internalClient;
        } else if (equalCaseless(variable, "PortMappingEnabled")) {
            enabledGood = text == "1";
        }
    }
    if (!portGood || !clientGood || !enabledGood) {
        return UPNP_MAPPING_INCOMPLETE;
    }
    return *portGood && *clientGood && *enabledGood ? UPNP_MAPPING_GOOD : UPNP_MAPPING_INVALID;
}

// Builds the call from the argument names the device described, looking each one up by its state
// variable among the input arguments. Elements appear in the order of pairs, so the caller decides
// the argument order.
std::string upnpSoapBody(const UpnpAction &action, const std::string &serviceType,
                         const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><s:Envelope"
                       "    xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
                       "    s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">  <s:Body>    <u:" +
                       action.name + " xmlns:u=\"" + serviceType + "\">";
    for (const auto &[variable, value] : pairs) {
        const UpnpArgument *argument = nullptr;
        for (const UpnpArgument &candidate : action.args) {
            if (candidate.direction == 'i' && equalCaseless(candidate.stateVariable, variable)) {
                argument = &candidate;
                break;
            }
        }
        // A variable the action has no input for ends the list: later pairs are not written
        // either, and the envelope is still closed.
        if (argument == nullptr) {
            break;
        }
        body += "      <" + argument->name + ">" + value + "</" + argument->name + ">";
    }
    body += "    </u:" + action.name + ">  </s:Body></s:Envelope>";
    return body;
}

namespace {

// Null means the machine's own interfaces are used. It is atomic because the replacement may be
// set on a different thread from the one that reads it.
std::atomic<UpnpInterfaceSource> interfaceSource{nullptr};

std::vector<UpnpInterface> machineInterfaces()
{
    std::vector<UpnpInterface> list;
    ifaddrs *interfaces = nullptr;
    // A failed query gives an empty list, with which upnpSameLink finds no network in common and
    // answers false.
    if (getifaddrs(&interfaces) != 0) {
        return list;
    }
    for (const ifaddrs *entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // The null tests come first because entries may lack an address or a netmask; only then
        // may the family be read. The IPv4 check is what makes the casts to sockaddr_in below
        // valid.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        UpnpInterface one;
        one.address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
        one.mask = reinterpret_cast<const sockaddr_in *>(entry->ifa_netmask)->sin_addr;
        list.push_back(one);
    }
    // The addresses have been copied by value into list, so the system's chain can be released
    // before returning.
    freeifaddrs(interfaces);
    return list;
}

} // namespace

void upnpInterfacesReplace(UpnpInterfaceSource source)
{
    interfaceSource.store(source, std::memory_order_release);
}

// The interfaces are read anew on each call, so a changed address or network takes effect at the
// next check.
bool upnpSameLink(in_addr a, in_addr b)
{
    // Loaded once, so the pointer tested for null is the same one that is called, even if it is
    // replaced in between.
    const UpnpInterfaceSource source = interfaceSource.load(std::memory_order_acquire);
    for (const UpnpInterface &entry : source != nullptr ? source() : machineInterfaces()) {
        const in_addr_t mask = entry.mask.s_addr;
        if ((a.s_addr & mask) == (entry.address.s_addr & mask) && (b.s_addr & mask) == (entry.address.s_addr & mask)) {
            return true;
        }
    }
    return false;
}
