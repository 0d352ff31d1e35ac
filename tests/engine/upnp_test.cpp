// UPnP IGD port mapping: the readers from bytes, and the state machine against a scripted gateway on
// loopback (HTTP server thread, SSDP answered by the test's loop) with the engine's clock in the test's
// hand, so the 500 ms request gap, the 15-minute check and the discovery intervals pass without waiting.
#include "engine/net/http.h"
#include "engine/net/upnp.h"

#include "engine_test_support.h"
#include "upnp_gateway.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

using namespace enginetest;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new enginetest::NetworkEnvironment);

constexpr std::uint64_t kStart = 1'000'000'000'000ull;

int boundUdp(int *port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        throw std::runtime_error("cannot bind a UDP socket");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

void sendDatagram(int fd, const std::string &bytes, const sockaddr_in &to)
{
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

std::string searchAnswer(const std::string &location, const std::string &usn = "uuid:gw-1::upnp:rootdevice")
{
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nUSN: " + usn +
           "\r\nEXT:\r\nSERVER: Test/1.0 UPnP/1.1 Gateway/1.0\r\nLOCATION: " + location + "\r\n\r\n";
}

// The engine's UPnP state with SSDP on loopback: M-SEARCH goes to the test's socket, NOTIFYs come to a
// private listener port. Each step pulses and answers searches through the script; the clock moves on
// only while no request is in flight, so HTTP exchanges with the real server thread never time out.
struct Harness {
    FakeClock clock{kStart};
    int searchSocket = -1;
    int listenPort = 0;
    std::unique_ptr<UpnpState> state;
    std::function<void(const sockaddr_in &)> onSearch = [](const sockaddr_in &) {};
    std::vector<std::uint64_t> searches; // the engine's clock at each M-SEARCH
    std::string lastSearch;

    Harness()
    {
        int searchPort = 0;
        searchSocket = boundUdp(&searchPort);
        close(boundUdp(&listenPort));
        UpnpEndpoints endpoints;
        endpoints.listenGroup.reset();
        endpoints.listenPort = static_cast<std::uint16_t>(listenPort);
        inet_pton(AF_INET, "127.0.0.1", &endpoints.searchAddress);
        endpoints.searchPort = static_cast<std::uint16_t>(searchPort);
        state = upnpCreateWith(endpoints);
    }
    ~Harness()
    {
        upnpFree(state);
        close(searchSocket);
    }

    // A gateway that answers every search with its location.
    void answerWith(ScriptedIgd &igd)
    {
        onSearch = [this, &igd](const sockaddr_in &from) {
            sendDatagram(searchSocket, searchAnswer(igd.location()), from);
        };
    }
    void notify(const std::string &text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(listenPort));
        sendDatagram(searchSocket, text, to);
    }
    bool busy() const
    {
        for (const UpnpDevice &device : state->devices) {
            if (device.request != nullptr) {
                return true;
            }
        }
        return false;
    }
    void step(std::uint64_t advanceMs = 100)
    {
        upnpPulse(state.get());
        char buffer[600];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n =
            recvfrom(searchSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &size);
        if (n > 0) {
            lastSearch.assign(buffer, static_cast<std::size_t>(n));
            searches.push_back(nowMs());
            onSearch(from);
        }
        if (busy()) {
            usleep(300);
        } else {
            clock.advance(advanceMs);
        }
    }
    // Steps until done holds, at most 10 s of real time.
    bool until(const std::function<bool()> &done, std::uint64_t advanceMs = 100)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) {
                return true;
            }
            step(advanceMs);
        }
        return done();
    }
    UpnpDevice *device() { return state->devices.empty() ? nullptr : &state->devices.front(); }
    bool inState(std::uint8_t wanted)
    {
        return device() != nullptr && device()->state == wanted && device()->request == nullptr;
    }
    // Runs idle for a stretch of fake time (no request may be in flight at the end).
    void idle(std::uint64_t ms, std::uint64_t stepMs = 1000)
    {
        const std::uint64_t end = nowMs() + ms;
        until([&] { return nowMs() >= end && !busy(); }, stepMs);
    }
};

class UpnpGateway : public ::testing::TestWithParam<int> {};

TEST_P(UpnpGateway, MapsChecksMovesAndRemovesTheMapping)
{
    const int version = GetParam();
    ScriptedIgd igd(version);
    Harness h;
    h.answerWith(igd);
    upnpStart(h.state.get());
    EXPECT_EQ(upnpStatus(h.state.get()), NAT_STATUS_NO_GATEWAY);
    upnpSetPort(h.state.get(), 9090);
    ASSERT_TRUE(h.until([&] { return h.inState(UPNP_STATE_MAPPED); }));
    EXPECT_EQ(upnpStatus(h.state.get()), NAT_STATUS_MAPPED);
    EXPECT_EQ(h.searches.size(), 1u) << "no search while a device works";
    EXPECT_EQ(h.lastSearch,
              "M-SEARCH * HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.state->endpoints.searchPort) +
                  "\r\nMan: \"ssdp:discover\"\r\nST: upnp:rootdevice\r\nMX: 3\r\n\r\n");
    EXPECT_EQ(igd.actions(),
              (std::vector<std::string>{"GetSpecificPortMappingEntry 9090", "AddPortMapping 9090",
                                        "GetSpecificPortMappingEntry 9090"}));
    ASSERT_EQ(igd.mappings().count(9090), 1u);
    EXPECT_EQ(igd.mappings()[9090].client, "127.0.0.1");
    EXPECT_EQ(igd.mappings()[9090].internalPort, 9090);

    // The service is addressed with the version the device describes, in the header and the envelope.
    const std::string service = "urn:schemas-upnp-org:service:WANIPConnection:" + std::to_string(version);
    const std::vector<SeenRequest> requests = igd.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /rootDesc.xml");
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /WANIPCn.xml");
    const SeenRequest &add = requests[3];
    EXPECT_EQ(add.method + " " + add.path, "POST /ctl/IPConn");
    EXPECT_EQ(add.serviceType, service);
    EXPECT_NE(add.headers.find("\r\nContent-type: text/xml; encoding=\"utf-8\"\r\n"), std::string::npos);
    EXPECT_EQ(
        add.body,
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><s:Envelope    "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"    "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">  <s:Body>    <u:AddPortMapping "
        "xmlns:u=\"" +
            service +
            "\">      <NewEnabled>1</NewEnabled>      <NewLeaseDuration>0</NewLeaseDuration>      "
            "<NewRemoteHost></NewRemoteHost>      <NewExternalPort>9090</NewExternalPort>      "
            "<NewInternalPort>9090</NewInternalPort>      <NewProtocol>TCP</NewProtocol>      "
            "<NewInternalClient>127.0.0.1</NewInternalClient>      "
            "<NewPortMappingDescription>Added by rivo</NewPortMappingDescription>    </u:AddPortMapping>  "
            "</s:Body></s:Envelope>");

    // Checked again after 15 minutes, not before.
    h.idle(899000);
    EXPECT_EQ(igd.actions().size(), 3u);
    h.idle(2000);
    ASSERT_TRUE(h.until([&] { return h.inState(UPNP_STATE_MAPPED) && igd.actions().size() == 4; }));
    EXPECT_EQ(upnpStatus(h.state.get()), NAT_STATUS_MAPPED) << "a re-check keeps the status";

    // A repeated NOTIFY from the device makes it check at its next pulse.
    h.notify(
        "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: "
        "uuid:gw-1::upnp:rootdevice\r\nLOCATION: " +
        igd.location() + "\r\n\r\n");
    ASSERT_TRUE(h.until([&] { return igd.actions().size() == 5; }));
    EXPECT_EQ(h.state->devices.size(), 1u);

    // A new listening port: the old mapping goes before the new one comes.
    upnpSetPort(h.state.get(), 9091);
    ASSERT_TRUE(h.until([&] { return h.inState(UPNP_STATE_MAPPED) && h.device()->mappedPort == 9091; }));
    const std::vector<std::string> actions = igd.actions();
    EXPECT_EQ(std::vector<std::string>(actions.begin() + 5, actions.end()),
              (std::vector<std::string>{"DeletePortMapping 9090", "GetSpecificPortMappingEntry 9091",
                                        "AddPortMapping 9091", "GetSpecificPortMappingEntry 9091"}));
    EXPECT_EQ(igd.mappings().count(9090), 0u);
    EXPECT_EQ(igd.mappings().count(9091), 1u);

    // Stopping removes the mapping, then forgets the device.
    upnpStop(h.state.get());
    EXPECT_EQ(upnpStatus(h.state.get()), NAT_STATUS_UNMAPPING);
    ASSERT_TRUE(h.until([&] { return h.state->devices.empty(); }));
    EXPECT_EQ(upnpStatus(h.state.get()), NAT_STATUS_OFF);
    EXPECT_TRUE(igd.mappings().empty());
    EXPECT_EQ(igd.actions().back(), "DeletePortMapping 9091");
}

INSTANTIATE_TEST_SUITE_P(IgdVersions, UpnpGateway, ::testing::Values(1, 2));

// Maps port 9090 on a gateway with the misbehaviour that configure sets; the requests it saw.
std::vector<SeenRequest> requestsUntilMapped(const std::function<void(ScriptedIgd &)> &configure)
{
    ScriptedIgd igd;
    configure(igd);
    Harness h;
    h.answerWith(igd);
    upnpStart(h.state.get());
    upnpSetPort(h.state.get(), 9090);
    EXPECT_TRUE(h.until([&] { return h.inState(UPNP_STATE_MAPPED); }));
    EXPECT_EQ(igd.mappings()[9090].client, "127.0.0.1");
    return igd.requests();
}

// The SOAP calls among requests, as "METHOD Action PORT".
std::vector<std::string> calls(const std::vector<SeenRequest> &requests)
{
    std::vector<std::string> out;
    for (const SeenRequest &r : requests) {
        if (!r.soapAction.empty()) {
            out.push_back(r.method + " " + r.soapAction + " " +
                          ScriptedIgd::argument(r.body, "NewExternalPort"));
        }
    }
    return out;
}

TEST(UpnpGatewayFaults, ConflictAnotherClientAndMPost)
{
    const std::string get = "POST GetSpecificPortMappingEntry 9090";
    const std::string add = "POST AddPortMapping 9090";
    const std::string del = "POST DeletePortMapping 9090";
    // 718 on add: the existing mapping is deleted and the add repeated.
    EXPECT_EQ(calls(requestsUntilMapped([](ScriptedIgd &igd) {
                  igd.conflictAdds = 1;
                  igd.getMissingCode = 714;
              })),
              (std::vector<std::string>{get, add, del, get, add, get}));
    // Another client's mapping: delete, then add ours.
    EXPECT_EQ(calls(requestsUntilMapped([](ScriptedIgd &igd) {
                  igd.setMapping(9090, {"10.9.9.9", 9090});
              })),
              (std::vector<std::string>{get, del, get, add, get}));
    // 405 to POST: the same call again by M-POST (the gateway checks its Man header).
    EXPECT_EQ(calls(requestsUntilMapped([](ScriptedIgd &igd) { igd.refusePost = true; })),
              (std::vector<std::string>{get, "M-" + get, add, "M-" + add, get, "M-" + get}));
}

TEST(UpnpGatewayFaults, LoopGuardStopsADeviceThatNeverShowsItsMapping)
{
    ScriptedIgd igd;
    igd.forgetAdds = true;
    Harness h;
    h.answerWith(igd);
    StderrCapture log;
    ScopedLogLevel level("2");
    upnpStart(h.state.get());
    upnpSetPort(h.state.get(), 9090);
    ASSERT_TRUE(h.until([&] { return h.inState(UPNP_STATE_ERROR); }));
    EXPECT_EQ(upnpStatus(h.state.get()), NAT_STATUS_ERROR);
    // Ten answers (get, add, get, ...) and the eleventh is where the guard stops it.
    EXPECT_EQ(igd.actions().size(), 11u);
    const std::string text = log.text();
    EXPECT_NE(text.find("upnp device 127.0.0.1: loop detected, state 5 -> error"), std::string::npos) << text;
    // A device in error no longer counts as working, so discovery resumes.
    const std::size_t searches = h.searches.size();
    h.idle(60000);
    EXPECT_GT(h.searches.size(), searches);
}

TEST(UpnpDiscovery, WithoutAGatewaySearchesAtDoublingIntervalsUpToHalfAnHour)
{
    Harness h;
    upnpStart(h.state.get());
    upnpSetPort(h.state.get(), 9090);
    const std::uint64_t start = nowMs();
    h.until([&] { return nowMs() - start > 8000000; }, 5000);
    ASSERT_GE(h.searches.size(), 12u);
    EXPECT_LE(h.searches[0] - start, 100u);
    std::uint64_t expected = 3750;
    for (std::size_t i = 1; i < h.searches.size(); ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t gap = h.searches[i] - h.searches[i - 1];
        EXPECT_GE(gap, expected);
        EXPECT_LE(gap, expected + 5000);
        expected = std::min<std::uint64_t>(expected * 2, 1800000);
    }
    EXPECT_EQ(expected, 1800000u);
    EXPECT_EQ(upnpStatus(h.state.get()), NAT_STATUS_NO_GATEWAY);
}

// The machine as the test sees it: loopback only, so that 192.0.2.7 is off the network on every host.
std::vector<UpnpInterface> loopbackOnly()
{
    UpnpInterface loopback;
    loopback.address.s_addr = htonl(INADDR_LOOPBACK);
    loopback.mask.s_addr = htonl(0xFF000000u);
    return {loopback};
}

class ScopedInterfaces {
public:
    explicit ScopedInterfaces(UpnpInterfaceSource source) { upnpInterfacesReplace(source); }
    ~ScopedInterfaces() { upnpInterfacesReplace(nullptr); }
    ScopedInterfaces(const ScopedInterfaces &) = delete;
    ScopedInterfaces &operator=(const ScopedInterfaces &) = delete;
};

TEST(UpnpSafety, UrlsOffTheSendersNetworkAreNotFetched)
{
    ScopedInterfaces interfaces(loopbackOnly);
    {
        SCOPED_TRACE("a Location elsewhere or by name makes no device");
        Harness h;
        StderrCapture log;
        upnpStart(h.state.get());
        for (const char *location : {"http://192.0.2.7:80/root.xml", "http://gateway.example/root.xml",
                                     "http://8.8.8.8/desc", "ftp://127.0.0.1/x"}) {
            h.notify("NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: uuid:" +
                     std::string(location) + "\r\nLOCATION: " + location + "\r\n\r\n");
        }
        h.idle(2000, 100);
        EXPECT_TRUE(h.state->devices.empty());
        const std::string text = log.text();
        EXPECT_NE(text.find("ignoring upnp device at http://192.0.2.7:80/root.xml: not on the local network "
                            "of 127.0.0.1"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Invalid HTTP URL from UPnP"), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("a control URL on another host sends nothing there");
        ScriptedIgd igd;
        igd.rootBody = rootDescription(1, "http://192.0.2.7:5000/ctl/IPConn");
        Harness h;
        h.answerWith(igd);
        upnpStart(h.state.get());
        upnpSetPort(h.state.get(), 9090);
        ASSERT_TRUE(h.until([&] { return h.inState(UPNP_STATE_ERROR); }));
        EXPECT_TRUE(igd.actions().empty());
        EXPECT_EQ(upnpStatus(h.state.get()), NAT_STATUS_ERROR);
    }
    {
        SCOPED_TRACE("a SOAP answer that never ends is read no further than the answer cap");
        ScriptedIgd igd;
        igd.endlessSoap = true;
        Harness h;
        h.answerWith(igd);
        upnpStart(h.state.get());
        upnpSetPort(h.state.get(), 9090);
        ASSERT_TRUE(h.until([&] { return h.inState(UPNP_STATE_ERROR); }));
        // What the gateway got rid of: the client's share plus socket buffers, far below the 8 MiB any
        // HTTP answer may have.
        EXPECT_GT(igd.endlessSent(), 0U);
        EXPECT_LT(igd.endlessSent(), HTTP_MAX_RESPONSE / 2);
    }
    {
        // Each answer fits the client's general cap, not the one for UPnP answers.
        SCOPED_TRACE("a SOAP answer above the answer cap is refused");
        ScriptedIgd igd;
        igd.soapPadding = UPNP_MAX_ANSWER;
        Harness h;
        h.answerWith(igd);
        upnpStart(h.state.get());
        upnpSetPort(h.state.get(), 9090);
        ASSERT_TRUE(h.until([&] { return h.inState(UPNP_STATE_ERROR); }));
        EXPECT_EQ(upnpStatus(h.state.get()), NAT_STATUS_ERROR);
    }
    {
        SCOPED_TRACE("a description above the answer cap is not read");
        ScriptedIgd igd;
        igd.rootBody = rootDescription(1) + std::string(UPNP_MAX_ANSWER, ' ');
        Harness h;
        h.answerWith(igd);
        upnpStart(h.state.get());
        upnpSetPort(h.state.get(), 9090);
        ASSERT_TRUE(h.until([&] { return h.inState(UPNP_STATE_ERROR); }));
        EXPECT_EQ(igd.requests().size(), 1u);
    }
    {
        SCOPED_TRACE("devices are capped");
        Harness h;
        upnpStart(h.state.get());
        for (int i = 0; i < 20; ++i) {
            h.notify(
                searchAnswer("http://127.0.0.1:1/d" + std::to_string(i), "uuid:many-" + std::to_string(i)));
        }
        h.step();
        EXPECT_EQ(h.state->devices.size(), UPNP_MAX_DEVICES);
    }
}

// ---- the readers -----------------------------------------------------------------------------------------

TEST(UpnpParseSsdp, TableOfDatagrams)
{
    const std::string location = "LOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n";
    const std::string usn = "USN: uuid:a::upnp:rootdevice\r\n";
    struct Case {
        const char *name;
        std::string datagram;
        bool accepted;
    } cases[] = {
        {"search answer", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n" + location + usn + "\r\n", true},
        {"notify alive",
         "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n" + location + usn + "\r\n", true},
        {"notify without NTS", "notify * HTTP/1.1\r\nNT: UPNP:ROOTDEVICE\r\n" + location + usn + "\r\n",
         true},
        {"leading part of the type", "HTTP/1.1 200 OK\r\nST: upnp:root\r\n" + location + usn + "\r\n", true},
        {"byebye",
         "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\n" + location + usn + "\r\n", false},
        {"other target", "NOTIFY /x HTTP/1.1\r\nNT: upnp:rootdevice\r\n" + location + usn + "\r\n", false},
        {"M-SEARCH of another client",
         "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n" + location + usn + "\r\n", false},
        {"other type",
         "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n" + location + usn + "\r\n",
         false},
        {"error status", "HTTP/1.1 404 Not Found\r\nST: upnp:rootdevice\r\n" + location + usn + "\r\n",
         false},
        {"no location", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n" + usn + "\r\n", false},
        {"no USN", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n" + location + "\r\n", false},
        {"headers not complete", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n" + location + usn, false},
        {"garbage", std::string("\0\xff\r\n\r\n", 6), false},
        {"empty", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SsdpAnnouncement announcement;
        ASSERT_EQ(upnpParseSsdp(c.datagram.data(), c.datagram.size(), &announcement), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(announcement.location, "http://10.0.0.1:5000/rootDesc.xml");
            EXPECT_EQ(announcement.usn, "uuid:a::upnp:rootdevice");
        }
    }
}

TEST(UpnpParseRoot, TableOfDescriptions)
{
    std::string twoConnections = rootDescription(1, "/first", "/first.xml");
    const std::string second =
        "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1"
        "</serviceType><controlURL>/second</controlURL><SCPDURL>/second.xml</SCPDURL></service>"
        "</serviceList></device>";
    twoConnections.insert(twoConnections.rfind("</deviceList></device></deviceList>"), second);
    struct Case {
        const char *name;
        std::string doc;
        std::string rootPath;
        bool ok;
        std::string control;
        std::string scpd;
        std::string serviceType;
        int ppp;
    } cases[] = {
        {"version 1", rootDescription(1), "/rootDesc.xml", true, "/ctl/IPConn", "/WANIPCn.xml",
         "urn:schemas-upnp-org:service:WANIPConnection:1", 0},
        {"version 2", rootDescription(2), "/rootDesc.xml", true, "/ctl/IPConn", "/WANIPCn.xml",
         "urn:schemas-upnp-org:service:WANIPConnection:2", 0},
        {"PPP service", rootDescription(1, "/ctl/PPP", "/PPP.xml", "", "WANPPPConnection"), "/", true,
         "/ctl/PPP", "/PPP.xml", "urn:schemas-upnp-org:service:WANPPPConnection:1", 1},
        {"relative URLs against the root path", rootDescription(1, "ctl", "scpd.xml"), "/igd/desc.xml", true,
         "/igd/ctl", "/igd/scpd.xml", "urn:schemas-upnp-org:service:WANIPConnection:1", 0},
        {"relative URLs against URLBase", rootDescription(1, "ctl", "x/scpd.xml", "http://10.0.0.1:49000"),
         "/d.xml", true, "http://10.0.0.1:49000/ctl", "http://10.0.0.1:49000/x/scpd.xml",
         "urn:schemas-upnp-org:service:WANIPConnection:1", 0},
        {"absolute URLs kept", rootDescription(1, "HTTP://10.0.0.1/c", "/s"), "/", true, "HTTP://10.0.0.1/c",
         "/s", "urn:schemas-upnp-org:service:WANIPConnection:1", 0},
        {"the last connection device wins", twoConnections, "/", true, "/second", "/second.xml",
         "urn:schemas-upnp-org:service:WANPPPConnection:1", 1},
        {"version 0 is no gateway", rootDescription(0), "/", false, "", "", "", 0},
        {"media server",
         std::string("<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                     "</device></root>"),
         "/", false, "", "", "", 0},
        {"no control URL", rootDescription(1, ""), "/", false, "", "", "", 0},
        {"truncated", rootDescription(1).substr(0, 700), "/", false, "", "", "", 0},
        {"not XML", "{\"json\": true}", "/", false, "", "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpnpService service;
        ASSERT_EQ(upnpParseRoot(c.doc.data(), c.doc.size(), c.rootPath, &service), c.ok);
        if (c.ok) {
            EXPECT_EQ(service.controlUrl, c.control);
            EXPECT_EQ(service.scpdUrl, c.scpd);
            EXPECT_EQ(service.serviceType, c.serviceType);
            EXPECT_EQ(service.servicePPP, c.ppp);
        }
    }
    EXPECT_EQ(upnpTypeVersion(" urn:schemas-upnp-org:device:WANDevice:12\n",
                              "urn:schemas-upnp-org:device:WANDevice:"),
              12);
    EXPECT_EQ(
        upnpTypeVersion("urn:schemas-upnp-org:device:WANDevice:1a", "urn:schemas-upnp-org:device:WANDevice:"),
        0);
    EXPECT_EQ(
        upnpTypeVersion("urn:schemas-upnp-org:device:WANDevice:", "urn:schemas-upnp-org:device:WANDevice:"),
        0);
}

TEST(UpnpParseScpd, ArgumentsByDirectionAndTheMappingVerdict)
{
    UpnpAction actions[3];
    actions[UPNP_ACTION_GET].name = "GetSpecificPortMappingEntry";
    actions[UPNP_ACTION_ADD].name = "AddPortMapping";
    actions[UPNP_ACTION_DELETE].name = "DeletePortMapping";
    const std::string scpd = serviceDescription();
    ASSERT_TRUE(upnpParseScpd(scpd.data(), scpd.size(), actions));
    EXPECT_EQ(actions[UPNP_ACTION_ADD].args.size(), 8u);
    EXPECT_EQ(actions[UPNP_ACTION_GET].args.size(), 8u);
    EXPECT_EQ(actions[UPNP_ACTION_DELETE].args.size(), 3u);
    EXPECT_EQ(actions[UPNP_ACTION_GET].args[3].name, "NewInternalPort");
    EXPECT_EQ(actions[UPNP_ACTION_GET].args[3].direction, 'o');
    const std::string notScpd = "<root/>";
    EXPECT_FALSE(upnpParseScpd(notScpd.data(), notScpd.size(), actions));

    // Hostile: thousands of arguments keep to the cap; a document above its cap is not read at all.
    std::string many = "<scpd><actionList><action><name>AddPortMapping</name><argumentList>";
    for (int i = 0; i < 2000; ++i) {
        many += scpdArgument("A", "in", "V");
    }
    many += "</argumentList></action></actionList></scpd>";
    ASSERT_TRUE(upnpParseScpd(many.data(), many.size(), actions));
    EXPECT_EQ(actions[UPNP_ACTION_ADD].args.size(), UPNP_MAX_ARGUMENTS);
    const std::string huge = many + std::string(UPNP_MAX_DOCUMENT, ' ');
    EXPECT_FALSE(upnpParseScpd(huge.data(), huge.size(), actions));

    ASSERT_TRUE(upnpParseScpd(scpd.data(), scpd.size(), actions));
    auto answer = [](const std::string &port, const std::string &client, const std::string &enabled) {
        return "<s:Envelope><s:Body><u:GetSpecificPortMappingEntryResponse><NewInternalPort>" + port +
               "</NewInternalPort><NewInternalClient>" + client + "</NewInternalClient><NewEnabled>" +
               enabled + "</NewEnabled></u:GetSpecificPortMappingEntryResponse></s:Body></s:Envelope>";
    };
    struct Case {
        const char *name;
        std::string body;
        int verdict;
    } cases[] = {
        {"ours", answer("9090", "10.0.0.5", "1"), UPNP_MAPPING_GOOD},
        {"other client", answer("9090", "10.0.0.6", "1"), UPNP_MAPPING_INVALID},
        {"other port", answer("9091", "10.0.0.5", "1"), UPNP_MAPPING_INVALID},
        {"disabled", answer("9090", "10.0.0.5", "0"), UPNP_MAPPING_INVALID},
        {"port not a number", answer("90x0", "10.0.0.5", "1"), UPNP_MAPPING_INVALID},
        {"missing enabled",
         "<Envelope><Body><GetSpecificPortMappingEntryResponse><NewInternalPort>9090</NewInternalPort>"
         "<NewInternalClient>10.0.0.5</NewInternalClient></GetSpecificPortMappingEntryResponse>"
         "</Body></Envelope>",
         UPNP_MAPPING_INCOMPLETE},
        {"fault",
         "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode></s:Fault></s:Body></s:Envelope>",
         UPNP_MAPPING_INCOMPLETE},
        {"empty", "", UPNP_MAPPING_INCOMPLETE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upnpJudgeMapping(c.body.data(), c.body.size(), actions[UPNP_ACTION_GET], 9090, "10.0.0.5"),
                  c.verdict);
    }
}

} // namespace
