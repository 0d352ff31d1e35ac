// Design note. Each device walks root -> scpd -> ready -> get -> (add -> get) -> mapped, one HTTP request
// at a time and at most one every 500 ms. Every add, get and delete answer counts towards the loop guard,
// which stops a device whose answers keep it cycling (a gateway that accepts an add and then shows
// someone else's mapping) after ten of them. Discovery runs only while no device works, with its interval
// doubling from 1.875 s to 30 minutes.
#include "engine/net/upnp.h"

#include "engine/net/net.h"
#include "engine/base/utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

const char *const SOAP_ENVELOPE = "http://schemas.xmlsoap.org/soap/envelope/";

std::string dotted(const in_addr &address)
{
    char text[16];
    formatIPv4(&address, text, sizeof text);
    return text;
}

void closeSocket(int &socket)
{
    if (socket >= 0) {
        socketClose(socket);
        socket = -1;
    }
}

// Where a URL of the device points: host, port and path. A path goes to the device itself; an absolute
// URL must name a dotted address on the sender's link.
bool requestTarget(const UpnpDevice &device, const std::string &url, std::string *host, int *port,
                   std::string *path)
{
    if (url.empty() || url[0] == '/') {
        *host = device.deviceHost;
        *port = device.port;
        *path = url.empty() ? "/" : url;
        return true;
    }
    if (httpParseUrl(url.c_str(), static_cast<int>(url.size()), host, port, path) != 0) {
        logMessage(TR_LOG_ERROR, "Invalid HTTP URL from UPnP");
        return false;
    }
    in_addr address{};
    if (parseIPv4(host->c_str(), &address) != 0 || !upnpSameLink(address, device.sender)) {
        logMessage(TR_LOG_ERROR, "upnp device %s: ignoring url %s, not on the local network of %s",
                   device.deviceHost.c_str(), url.c_str(), dotted(device.sender).c_str());
        return false;
    }
    return true;
}

std::unique_ptr<HttpRequest> soapRequest(const UpnpDevice &device, int actionIndex,
                                         const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::string host;
    std::string path;
    int port = 0;
    if (!requestTarget(device, device.controlUrl, &host, &port, &path)) {
        return nullptr;
    }
    const UpnpAction &action = device.actions[actionIndex];
    auto request = httpRequestNew(device.useMPost ? HTTP_METHOD_M_POST : HTTP_METHOD_POST, host, port, "%s",
                                  path.c_str());
    if (request == nullptr) {
        return nullptr;
    }
    httpSetMaxResponse(request.get(), UPNP_MAX_ANSWER);
    httpAddHeader(request.get(), "Content-type", "text/xml; encoding=\"utf-8\"");
    const std::string soapAction = "\"" + device.serviceType + "#" + action.name + "\"";
    httpAddHeader(request.get(), "SOAPAction", soapAction.c_str());
    if (device.useMPost) {
        const std::string man = std::string("\"") + SOAP_ENVELOPE + "\"";
        httpAddHeader(request.get(), "Man", man.c_str());
    }
    httpAddBody(request.get(), "%s", upnpSoapBody(action, device.serviceType, pairs).c_str());
    if (request->state == HTTP_STATE_ERROR) {
        return nullptr;
    }
    return request;
}

std::unique_ptr<HttpRequest> fetchRequest(const UpnpDevice &device, const std::string &url)
{
    std::string host;
    std::string path;
    int port = 0;
    if (device.useMPost || !requestTarget(device, url, &host, &port, &path)) {
        return nullptr;
    }
    auto request = httpRequestNew(HTTP_METHOD_GET, host, port, "%s", path.c_str());
    if (request != nullptr) {
        httpSetMaxResponse(request.get(), UPNP_MAX_ANSWER);
    }
    return request;
}

std::unique_ptr<HttpRequest> requestForState(const UpnpDevice &device)
{
    const std::string port = std::to_string(device.mappedPort);
    switch (device.state) {
    case UPNP_STATE_ROOT:
        return fetchRequest(device, device.rootPath);
    case UPNP_STATE_SCPD:
        return fetchRequest(device, device.scpdUrl);
    case UPNP_STATE_ADD:
        if (device.internalClient.empty()) {
            return nullptr;
        }
        return soapRequest(device, UPNP_ACTION_ADD,
                           {{"PortMappingEnabled", "1"},
                            {"PortMappingLeaseDuration", "0"},
                            {"RemoteHost", ""},
                            {"ExternalPort", port},
                            {"InternalPort", port},
                            {"PortMappingProtocol", "TCP"},
                            {"InternalClient", device.internalClient},
                            {"PortMappingDescription", "Added by rivo"}});
    case UPNP_STATE_GET:
        return soapRequest(device, UPNP_ACTION_GET,
                           {{"RemoteHost", ""}, {"ExternalPort", port}, {"PortMappingProtocol", "TCP"}});
    case UPNP_STATE_DELETE:
        return soapRequest(device, UPNP_ACTION_DELETE,
                           {{"RemoteHost", ""}, {"ExternalPort", port}, {"PortMappingProtocol", "TCP"}});
    default:
        return nullptr;
    }
}

bool is2xx(int code)
{
    return code >= 200 && code <= 299;
}

// The new state after the answer (code, body) to the request of the device's state; UPNP_STATE_ERROR
// unless the answer moves it on.
std::uint8_t handleAnswer(UpnpDevice &device, int code, const char *body, std::size_t bodyLength)
{
    const char *host = device.deviceHost.c_str();
    switch (device.state) {
    case UPNP_STATE_ROOT: {
        if (!is2xx(code)) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: fetch root failed with http code %i", host, code);
            return UPNP_STATE_ERROR;
        }
        UpnpService service;
        if (!upnpParseRoot(body, bodyLength, device.rootPath, &service)) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: parse root failed", host);
            return UPNP_STATE_ERROR;
        }
        device.servicePPP = service.servicePPP;
        device.serviceType = service.serviceType;
        device.controlUrl = service.controlUrl;
        device.scpdUrl = service.scpdUrl;
        logMessage(TR_LOG_DEBUG, "upnp device %s: found scpd \"%s\" and soap \"%s\"", host,
                   device.scpdUrl.c_str(), device.controlUrl.c_str());
        logMessage(TR_LOG_DEBUG, "upnp device %s: parsed root, state root -> scpd", host);
        return UPNP_STATE_SCPD;
    }
    case UPNP_STATE_SCPD:
        if (!is2xx(code)) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: fetch scpd failed with http code %i", host, code);
            return UPNP_STATE_ERROR;
        }
        if (!upnpParseScpd(body, bodyLength, device.actions)) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: parse scpd failed", host);
            return UPNP_STATE_ERROR;
        }
        logMessage(TR_LOG_DEBUG, "upnp device %s: parsed scpd, state scpd -> ready", host);
        device.loopCount = 0;
        return UPNP_STATE_READY;
    case UPNP_STATE_ADD:
        ++device.loopCount;
        if (code == 718) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: add conflict, state add -> delete", host);
            return UPNP_STATE_DELETE;
        }
        if (is2xx(code) || code == 500 || code == 501) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: add attempt, state add -> get", host);
            return UPNP_STATE_GET;
        }
        logMessage(TR_LOG_DEBUG, "upnp device %s: add failed with http code %i", host, code);
        return UPNP_STATE_ERROR;
    case UPNP_STATE_GET: {
        ++device.loopCount;
        if (code == 714 || code == 500 || code == 501) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: no mapping, state get -> add", host);
            return UPNP_STATE_ADD;
        }
        if (!is2xx(code)) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: get failed with http code %i", host, code);
            return UPNP_STATE_ERROR;
        }
        TR_ASSERT_TEXT(device.mappedPort > 0, "0 < dev->mappedport");
        if (device.internalClient.empty()) {
            return UPNP_STATE_ERROR;
        }
        const int verdict = upnpJudgeMapping(body, bodyLength, device.actions[UPNP_ACTION_GET],
                                             device.mappedPort, device.internalClient);
        if (verdict == UPNP_MAPPING_INVALID) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: invalid mapping, state get -> delete", host);
            return UPNP_STATE_DELETE;
        }
        if (verdict == UPNP_MAPPING_GOOD) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: good mapping, state get -> mapped", host);
            device.loopCount = 0;
            device.mappedSince = monotonicMs();
            device.confirmed = true;
            logMessage(TR_LOG_INFO, "upnp successful for port %i", device.mappedPort);
            return UPNP_STATE_MAPPED;
        }
        return UPNP_STATE_ERROR;
    }
    case UPNP_STATE_DELETE:
        ++device.loopCount;
        if (is2xx(code) || code == 714 || code == 500 || code == 501) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: deleted, state delete -> ready", host);
            device.loopCount = 0;
            return UPNP_STATE_READY;
        }
        logMessage(TR_LOG_DEBUG, "upnp device %s: del failed with http code %i", host, code);
        return UPNP_STATE_ERROR;
    default:
        return UPNP_STATE_ERROR;
    }
}

// 1 when the device is not in error, 0 when it is.
int devicePulse(UpnpDevice &device, int wantedPort)
{
    const char *host = device.deviceHost.c_str();
    const std::uint64_t now = monotonicMs();
    switch (device.state) {
    case UPNP_STATE_MAPPED:
        if (wantedPort == device.mappedPort) {
            if (now >= device.mappedSince + UPNP_CHECK_MS) {
                logMessage(TR_LOG_DEBUG, "upnp device %s: check mapping, state mapped -> get", host);
                device.state = UPNP_STATE_GET;
            }
            return 1;
        }
        logMessage(TR_LOG_DEBUG, "upnp device %s: change mapping, state mapped -> delete", host);
        device.state = UPNP_STATE_DELETE;
        break;
    case UPNP_STATE_ERROR:
        return 0;
    case UPNP_STATE_READY:
        if (wantedPort < 1) {
            return 1;
        }
        logMessage(TR_LOG_DEBUG, "upnp device %s: want mapping, state ready -> get", host);
        device.mappedPort = wantedPort;
        device.state = UPNP_STATE_GET;
        break;
    default:
        break;
    }
    if (device.request == nullptr) {
        if (now < device.lastRequest + UPNP_REQUEST_GAP_MS) {
            return 1;
        }
        device.lastRequest = now;
        device.request = requestForState(device);
        if (device.request == nullptr) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: http init failed, state %hhu -> error", host,
                       device.state);
            device.useMPost = false;
            device.state = UPNP_STATE_ERROR;
            return 1;
        }
    }
    const char *data = nullptr;
    std::size_t length = 0;
    const int result = httpPulse(device.request.get(), &data, &length);
    if (device.internalClient.empty()) {
        if (const auto local = httpLocalAddress(device.request.get()); local && *local != "0.0.0.0") {
            device.internalClient = *local;
        }
    }
    if (result == HTTP_IN_PROGRESS) {
        return 1;
    }
    if (result == HTTP_FAILED) {
        httpFree(device.request);
        if (device.useMPost) {
            logMessage(TR_LOG_DEBUG, "upnp device %s: http pulse failed, state %hhu -> error", host,
                       device.state);
            device.useMPost = false;
            device.state = UPNP_STATE_ERROR;
        } else {
            device.useMPost = true;
        }
        return 1;
    }
    const int code = httpResponseCode(data, length);
    if (code == 405 && !device.useMPost) {
        device.useMPost = true;
        httpFree(device.request);
        return 1;
    }
    device.useMPost = false;
    if (device.loopCount >= UPNP_LOOP_LIMIT) {
        logMessage(TR_LOG_DEBUG, "upnp device %s: loop detected, state %hhu -> error", host, device.state);
        device.state = UPNP_STATE_ERROR;
        device.loopCount = 0;
        httpFree(device.request);
        return 1;
    }
    const auto bodyStart = httpFindHeaders(data, length);
    const char *body = data + bodyStart.value_or(length);
    const std::size_t bodyLength = length - bodyStart.value_or(length);
    const std::uint8_t before = device.state;
    // An unreadable status line (code -1) is a failed answer like any other code the state does not
    // expect, so a device that answers garbage ends in error instead of being asked forever.
    try {
        device.state = handleAnswer(device, code, body, bodyLength);
    } catch (const std::exception &) { // out of memory while reading the answer: a parse failure
        device.state = UPNP_STATE_ERROR;
    }
    if (device.state != UPNP_STATE_MAPPED && device.state != UPNP_STATE_GET) {
        device.confirmed = false;
    }
    device.lastRequest = monotonicMs();
    httpFree(device.request);
    if (device.state == UPNP_STATE_ERROR) {
        logMessage(TR_LOG_DEBUG, "upnp device %s: error, state %hhu -> error", host, before);
        return 0;
    }
    return 1;
}

void addDevice(UpnpState *state, const SsdpAnnouncement &announcement, const in_addr &sender)
{
    for (UpnpDevice &device : state->devices) {
        if (startsWithCaseless(device.usn, announcement.usn)) {
            device.mappedSince = 0;
            return;
        }
    }
    std::string host;
    std::string path;
    int port = 0;
    if (httpParseUrl(announcement.location.c_str(), static_cast<int>(announcement.location.size()), &host,
                     &port, &path) != 0) {
        logMessage(TR_LOG_ERROR, "Invalid HTTP URL from UPnP");
        return;
    }
    in_addr address{};
    if (parseIPv4(host.c_str(), &address) != 0 || !upnpSameLink(address, sender)) {
        logMessage(TR_LOG_ERROR, "ignoring upnp device at %s: not on the local network of %s",
                   announcement.location.c_str(), dotted(sender).c_str());
        return;
    }
    if (state->devices.size() >= UPNP_MAX_DEVICES) {
        logMessage(TR_LOG_ERROR, "ignoring upnp device at %s: already %zu devices",
                   announcement.location.c_str(), UPNP_MAX_DEVICES);
        return;
    }
    UpnpDevice &device = state->devices.emplace_front();
    device.usn = announcement.usn;
    device.deviceHost = host;
    device.port = port;
    device.rootPath = path;
    device.sender = sender;
    device.actions[UPNP_ACTION_GET].name = "GetSpecificPortMappingEntry";
    device.actions[UPNP_ACTION_ADD].name = "AddPortMapping";
    device.actions[UPNP_ACTION_DELETE].name = "DeletePortMapping";
    device.actions[UPNP_ACTION_GET].args.reserve(8);
    device.actions[UPNP_ACTION_ADD].args.reserve(8);
    device.actions[UPNP_ACTION_DELETE].args.reserve(3);
    logMessage(TR_LOG_INFO, "new upnp device %s, port %i, path %s", host.c_str(), port, path.c_str());
}

// Reads datagrams until the socket would block: 1 when at least one was handled or reading failed.
int readSsdp(UpnpState *state, int socket)
{
    int handled = 0;
    for (;;) {
        char buffer[UPNP_SSDP_MAX];
        sockaddr_in sender{};
        const int received = socketReceive(socket, buffer, sizeof buffer, &sender);
        if (received == NET_WOULD_BLOCK) {
            return handled;
        }
        if ((received & NET_CLOSED) != 0 || received == 0) {
            logMessage(TR_LOG_ERROR, "Could not receive SSDP message (%s)", std::strerror(errno));
            return 1;
        }
        handled = 1;
        SsdpAnnouncement announcement;
        try {
            if (upnpParseSsdp(buffer, static_cast<std::size_t>(received), &announcement)) {
                addDevice(state, announcement, sender.sin_addr);
            }
        } catch (const std::exception &) {
            return 1;
        }
    }
}

void discover(UpnpState *state)
{
    if (state->discoverySocket < 0) {
        state->discoverySocket = socketBind(0, SOCK_DGRAM);
    }
    if (state->discoverySocket >= 0) {
        logMessage(TR_LOG_DEBUG, "sending upnp ssdp discover message");
        char buffer[102];
        const std::string group = dotted(state->endpoints.searchAddress);
        const int length =
            std::snprintf(buffer, sizeof buffer,
                          "M-SEARCH * HTTP/1.1\r\nHost: %s:%i\r\nMan: \"ssdp:discover\"\r\nST: %s\r\n"
                          "MX: 3\r\n\r\n",
                          group.c_str(), state->endpoints.searchPort, "upnp:rootdevice");
        TR_ASSERT_TEXT(length > 0 && static_cast<int>(sizeof buffer) > length, "(int) sizeof( buf ) > len");
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr = state->endpoints.searchAddress;
        target.sin_port = htons(state->endpoints.searchPort);
        if (sendto(state->discoverySocket, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&target), sizeof target) < 0) {
            if (errno != EAGAIN) {
                logMessage(TR_LOG_ERROR, "Could not send SSDP discover message (%s)", std::strerror(errno));
            }
            closeSocket(state->discoverySocket);
        }
    }
    state->lastDiscovery = monotonicMs();
    state->discoveryInterval = std::min(state->discoveryInterval * 2, UPNP_MAX_DISCOVERY_MS);
}

} // namespace

UpnpEndpoints::UpnpEndpoints()
{
    in_addr group{};
    inet_pton(AF_INET, "239.255.255.250", &group);
    listenGroup = group;
    searchAddress = group;
}

UpnpState::~UpnpState()
{
    closeSocket(listener);
    closeSocket(discoverySocket);
}

const char *upnpStateName(std::uint8_t state)
{
    static const char *const names[] = {"root", "scpd", "ready", "add", "get", "delete", "mapped", "error"};
    return state >= UPNP_STATE_ROOT && state <= UPNP_STATE_ERROR ? names[state - 1] : "?";
}

std::unique_ptr<UpnpState> upnpCreate()
{
    return upnpCreateWith(UpnpEndpoints());
}

std::unique_ptr<UpnpState> upnpCreateWith(const UpnpEndpoints &endpoints)
{
    auto state = std::make_unique<UpnpState>();
    state->endpoints = endpoints;
    return state;
}

void upnpFree(std::unique_ptr<UpnpState> &state)
{
    if (state == nullptr) {
        return;
    }
    upnpStop(state.get());
    state.reset();
}

void upnpStart(UpnpState *state)
{
    if (state->running) {
        return;
    }
    logMessage(TR_LOG_INFO, "starting upnp");
    state->running = true;
    state->noWorkingDevice = true;
    if (state->endpoints.listenGroup) {
        state->listener = socketJoinMulticast(state->endpoints.listenPort, &*state->endpoints.listenGroup);
    } else {
        state->listener = socketBind(state->endpoints.listenPort, SOCK_DGRAM);
    }
    state->lastDiscovery = 0;
    state->discoveryInterval = UPNP_FIRST_DISCOVERY_MS;
}

void upnpStop(UpnpState *state)
{
    if (!state->running) {
        return;
    }
    logMessage(TR_LOG_INFO, "stopping upnp");
    state->running = false;
    closeSocket(state->listener);
    closeSocket(state->discoverySocket);
}

void upnpSetPort(UpnpState *state, int port)
{
    logMessage(TR_LOG_DEBUG, "upnp port changed from %i to %i", state->port, port);
    state->port = port;
}

void upnpUnsetPort(UpnpState *state)
{
    logMessage(TR_LOG_DEBUG, "upnp port unset");
    state->port = 0;
}

void upnpPulse(UpnpState *state)
{
    if (!state->running) {
        for (auto it = state->devices.begin(); it != state->devices.end();) {
            UpnpDevice &device = *it;
            if (device.state == UPNP_STATE_READY || device.state == UPNP_STATE_ERROR) {
                logMessage(TR_LOG_INFO, "forgetting upnp device %s", device.deviceHost.c_str());
                it = state->devices.erase(it);
                continue;
            }
            if (device.state == UPNP_STATE_MAPPED) {
                logMessage(TR_LOG_DEBUG, "upnp device %s: stopping upnp, state mapped -> delete",
                           device.deviceHost.c_str());
                device.state = UPNP_STATE_DELETE;
            }
            devicePulse(device, 0);
            ++it;
        }
        return;
    }
    state->noWorkingDevice = true;
    for (UpnpDevice &device : state->devices) {
        if (devicePulse(device, state->port) != 0) {
            state->noWorkingDevice = false;
        }
    }
    const std::uint64_t now = monotonicMs();
    if (state->noWorkingDevice && now > state->lastDiscovery + state->discoveryInterval) {
        discover(state);
    }
    if (state->listener >= 0) {
        readSsdp(state, state->listener);
    }
    if (state->discoverySocket >= 0 && readSsdp(state, state->discoverySocket) != 0) {
        closeSocket(state->discoverySocket);
    }
}

int upnpStatus(const UpnpState *state)
{
    if (!state->running) {
        return state->devices.empty() ? NAT_STATUS_OFF : NAT_STATUS_UNMAPPING;
    }
    bool error = false;
    for (const UpnpDevice &device : state->devices) {
        if (device.state != UPNP_STATE_ERROR && device.mappedPort > 0 && device.confirmed) {
            return NAT_STATUS_MAPPED;
        }
        error = error || device.state == UPNP_STATE_ERROR;
    }
    if (state->devices.empty()) {
        return NAT_STATUS_NO_GATEWAY;
    }
    return error ? NAT_STATUS_ERROR : NAT_STATUS_MAPPING;
}
