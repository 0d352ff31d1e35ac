// UPnP IGD port mapping: finds Internet gateway devices by SSDP (M-SEARCH and NOTIFY), reads each
// device's root description and its connection service's SCPD over HTTP, and forwards the peer
// listening port (TCP) with the service's SOAP actions: check (GetSpecificPortMappingEntry), add and
// delete. A mapping is checked again every 15 minutes and whenever the device announces itself.
//
// Lives on the session's network thread under the shared lock; upnpPulse never blocks (the HTTP client is
// non-blocking). The state owns its sockets and its devices, each device its request.
//
// Everything a device sends is outside input from any host of the local network. Caps: an SSDP datagram
// is read into UPNP_SSDP_MAX bytes, at most UPNP_MAX_DEVICES devices are kept, an HTTP answer larger than
// UPNP_MAX_ANSWER fails while it arrives, a description, SCPD or SOAP answer body larger than
// UPNP_MAX_DOCUMENT is a parse failure, an action keeps at most
// UPNP_MAX_ARGUMENTS arguments. A Location, SCPD or control URL is fetched only when its host is a
// dotted IPv4 address on the same local network (one of this machine's interfaces) as the host that
// sent the SSDP message; any other is logged and ignored, so a datagram cannot make the engine post
// requests to arbitrary hosts.
//
// Gateways of IGD version 1 or higher are accepted (device and service types with any version from 1);
// the service is addressed with the type and version its device describes.
#pragma once

#include "engine/net/http.h"
#include "engine/net/natpmp.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::uint8_t UPNP_STATE_ROOT = 1;
inline constexpr std::uint8_t UPNP_STATE_SCPD = 2;
inline constexpr std::uint8_t UPNP_STATE_READY = 3;
inline constexpr std::uint8_t UPNP_STATE_ADD = 4;
inline constexpr std::uint8_t UPNP_STATE_GET = 5;
inline constexpr std::uint8_t UPNP_STATE_DELETE = 6;
inline constexpr std::uint8_t UPNP_STATE_MAPPED = 7;
inline constexpr std::uint8_t UPNP_STATE_ERROR = 8;

inline constexpr std::uint64_t UPNP_FIRST_DISCOVERY_MS = 1875;
inline constexpr std::uint64_t UPNP_MAX_DISCOVERY_MS = 1800000;
inline constexpr std::uint64_t UPNP_CHECK_MS = 900000;
inline constexpr std::uint64_t UPNP_REQUEST_GAP_MS = 500;
inline constexpr int UPNP_LOOP_LIMIT = 10;
inline constexpr std::size_t UPNP_SSDP_MAX = 512;
inline constexpr std::size_t UPNP_MAX_DEVICES = 8;
inline constexpr std::size_t UPNP_MAX_DOCUMENT = 256u << 10;
// An HTTP answer from a device (headers and body) is cut off as failed beyond this.
inline constexpr std::size_t UPNP_MAX_ANSWER = UPNP_MAX_DOCUMENT + (16u << 10);
inline constexpr std::size_t UPNP_MAX_ARGUMENTS = 32;

// Where SSDP is spoken. The product joins 239.255.255.250:1900 and searches there; tests listen on a
// private port without joining and send their M-SEARCH to a scripted gateway on loopback.
struct UpnpEndpoints {
    std::optional<in_addr> listenGroup; // joined by the listener; none: bound without joining
    std::uint16_t listenPort = 1900;
    in_addr searchAddress{}; // where M-SEARCH goes (239.255.255.250 by default)
    std::uint16_t searchPort = 1900;
    UpnpEndpoints();
};

struct UpnpArgument {
    std::string name;
    std::string stateVariable;
    char direction = 'i'; // 'i' or 'o'
};

struct UpnpAction {
    std::string name;
    std::vector<UpnpArgument> args;
};

inline constexpr int UPNP_ACTION_GET = 0;
inline constexpr int UPNP_ACTION_ADD = 1;
inline constexpr int UPNP_ACTION_DELETE = 2;

struct UpnpDevice {
    std::string usn;
    std::string deviceHost; // dotted IPv4 of the Location URL
    int port = 80;
    std::string rootPath;
    in_addr sender{}; // who sent the SSDP message: URLs must stay on its link
    int servicePPP = 0;
    std::string serviceType; // as described, e.g. "urn:schemas-upnp-org:service:WANIPConnection:2"
    std::string controlUrl;
    std::string scpdUrl;
    int mappedPort = 0; // dev->mappedport
    // The gateway has shown the mapping as ours and nothing since has said otherwise; a re-check that
    // is under way keeps it.
    bool confirmed = false;
    std::string internalClient;
    std::uint8_t state = UPNP_STATE_ROOT;
    int loopCount = 0;
    std::uint64_t lastRequest = 0;
    std::uint64_t mappedSince = 0;
    bool useMPost = false;
    std::unique_ptr<HttpRequest> request;
    UpnpAction actions[3];
};

struct UpnpState {
    UpnpEndpoints endpoints;
    int port = 0;
    int listener = -1;
    int discoverySocket = -1;
    std::uint64_t lastDiscovery = 0;
    std::uint64_t discoveryInterval = UPNP_FIRST_DISCOVERY_MS;
    bool running = false;
    bool noWorkingDevice = true;
    std::list<UpnpDevice> devices; // newest first

    UpnpState() = default;
    ~UpnpState();
    UpnpState(const UpnpState &) = delete;
    UpnpState &operator=(const UpnpState &) = delete;
};

std::unique_ptr<UpnpState> upnpCreate();
std::unique_ptr<UpnpState> upnpCreateWith(const UpnpEndpoints &endpoints);
// Stops, then forgets every device (mappings still held are not removed: stop and pulse first).
void upnpFree(std::unique_ptr<UpnpState> &state);
void upnpStart(UpnpState *state);
void upnpStop(UpnpState *state);
void upnpSetPort(UpnpState *state, int port);
void upnpUnsetPort(UpnpState *state);
void upnpPulse(UpnpState *state);
int upnpStatus(const UpnpState *state);
const char *upnpStateName(std::uint8_t state);

// ---- readers over bytes ---------------------------------------------------------------------------------
// What an SSDP datagram announces: a root device's USN and Location. False when it is to be ignored.
struct SsdpAnnouncement {
    bool notify = false;
    std::string usn;
    std::string location;
};
bool upnpParseSsdp(const char *data, std::size_t length, SsdpAnnouncement *announcement);

// The connection service of a root description; rootPath is the Location's path (the base of relative
// URLs when the description gives no URLBase).
struct UpnpService {
    int servicePPP = 0;
    std::string serviceType;
    std::string controlUrl;
    std::string scpdUrl;
};
bool upnpParseRoot(const char *body, std::size_t length, const std::string &rootPath, UpnpService *service);
// Fills the arguments of the three actions (names already set) from an SCPD; false on a parse failure.
bool upnpParseScpd(const char *body, std::size_t length, UpnpAction (&actions)[3]);
// The verdict on a GetSpecificPortMappingEntry answer body.
inline constexpr int UPNP_MAPPING_GOOD = 0;
inline constexpr int UPNP_MAPPING_INVALID = 1;
inline constexpr int UPNP_MAPPING_INCOMPLETE = 2;
int upnpJudgeMapping(const char *body, std::size_t length, const UpnpAction &get, int port,
                     const std::string &internalClient);
// The SOAP body of an action call with (state variable, value) pairs.
std::string upnpSoapBody(const UpnpAction &action, const std::string &serviceType,
                         const std::vector<std::pair<std::string, std::string>> &pairs);
// The version N of a type text "PREFIXN" (whitespace around allowed), or 0 when it is not such a type
// with N of at least 1.
int upnpTypeVersion(const std::string &text, const char *prefix);

// Whether a and b lie on one IPv4 network of this machine's interfaces.
bool upnpSameLink(in_addr a, in_addr b);

// One IPv4 interface: its address and netmask, network order.
struct UpnpInterface {
    in_addr address{};
    in_addr mask{};
};
// Tests only: the interfaces upnpSameLink sees, in place of the machine's (null restores them), so that
// what counts as "off the network" does not depend on the host's own addresses.
using UpnpInterfaceSource = std::vector<UpnpInterface> (*)();
void upnpInterfacesReplace(UpnpInterfaceSource source);
