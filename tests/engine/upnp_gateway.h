// A scripted UPnP Internet gateway on loopback for the UPnP tests: an HTTP server thread that serves a
// root description, an SCPD and the WANIPConnection control URL from a small model of a port-mapping
// table, with switches for the misbehaviours real gateways show (405 to POST, 718 conflicts, mappings
// of another client, adds that never show). SSDP is answered by the test's own loop (answerSearches).
//
// Everything listens on 127.0.0.1 on ports the system picks; every wait is bounded.
#pragma once

#include "loopback_servers.h"

#include <map>
#include <mutex>
#include <regex>

namespace enginetest {

inline std::string rootDescription(int version, const std::string &controlUrl = "/ctl/IPConn",
                                   const std::string &scpdUrl = "/WANIPCn.xml",
                                   const std::string &urlBase = "", const char *service = "WANIPConnection")
{
    const std::string v = std::to_string(version);
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>" +
           (urlBase.empty() ? std::string() : "<URLBase>" + urlBase + "</URLBase>") +
           "<device>\n <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:" + v +
           "</deviceType>\n <friendlyName>Scripted gateway</friendlyName>\n"
           " <serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
           "<controlURL>/ctl/L3F</controlURL><SCPDURL>/L3F.xml</SCPDURL></service></serviceList>\n"
           " <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:" +
           v +
           "</deviceType>"
           "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
           "</serviceType><controlURL>/ctl/CmnIfCfg</controlURL><SCPDURL>/WANCfg.xml</SCPDURL></service>"
           "</serviceList>\n  "
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:" +
           v +
           "</deviceType><!-- the connection service -->\n   <serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:" +
           service + ":" + v +
           "</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>" +
           controlUrl + "</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>" + scpdUrl +
           "</SCPDURL></service></serviceList></device></deviceList></device></deviceList>\n"
           " <presentationURL>http://127.0.0.1/</presentationURL></device></root>\r\n";
}

inline std::string scpdArgument(const char *name, const char *direction, const char *variable)
{
    return std::string("<argument><name>") + name + "</name><direction>" + direction +
           "</direction><relatedStateVariable>" + variable + "</relatedStateVariable></argument>";
}

inline std::string serviceDescription()
{
    const std::string key = scpdArgument("NewRemoteHost", "in", "RemoteHost") +
                            scpdArgument("NewExternalPort", "in", "ExternalPort") +
                            scpdArgument("NewProtocol", "in", "PortMappingProtocol");
    const std::string mapping = scpdArgument("NewInternalPort", "DIR", "InternalPort") +
                                scpdArgument("NewInternalClient", "DIR", "InternalClient") +
                                scpdArgument("NewEnabled", "DIR", "PortMappingEnabled") +
                                scpdArgument("NewPortMappingDescription", "DIR", "PortMappingDescription") +
                                scpdArgument("NewLeaseDuration", "DIR", "PortMappingLeaseDuration");
    auto with = [](std::string text, const char *direction) {
        for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) {
            text.replace(at, 3, direction);
        }
        return text;
    };
    return "<?xml version=\"1.0\"?>\n<scpd "
           "xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
           "</specVersion><actionList>"
           "<action><name>GetExternalIPAddress</name><argumentList>" +
           scpdArgument("NewExternalIPAddress", "out", "ExternalIPAddress") +
           "</argumentList></action>"
           "<action><name>AddPortMapping</name><argumentList>" +
           key + with(mapping, "in") +
           "</argumentList></action>"
           "<action><name>GetSpecificPortMappingEntry</name><argumentList>" +
           key + with(mapping, "out") +
           "</argumentList></action>"
           "<action><name>DeletePortMapping</name><argumentList>" +
           key +
           "</argumentList></action></actionList>"
           "<serviceStateTable><stateVariable><name>RemoteHost</name></stateVariable></serviceStateTable></"
           "scpd>\n";
}

inline std::string httpAnswer(int code, const std::string &body = "")
{
    return "HTTP/1.1 " + std::to_string(code) +
           " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

struct SeenRequest {
    std::string method;
    std::string path;
    std::string serviceType; // of the SOAPAction header
    std::string soapAction;  // the action name after '#', empty for GETs
    std::string headers;
    std::string body;
};

class ScriptedIgd {
public:
    struct Mapping {
        std::string client;
        int internalPort = 0;
    };

    explicit ScriptedIgd(int version = 1) : version_(version)
    {
        listening_ = listenLoopback(&port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedIgd()
    {
        stop_ = true;
        thread_.join();
        close(listening_);
    }
    ScriptedIgd(const ScriptedIgd &) = delete;
    ScriptedIgd &operator=(const ScriptedIgd &) = delete;

    int port() const { return port_; }
    std::string location() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml"; }

    // Misbehaviours, set before the engine gets there.
    std::string rootBody;     // replaces the root description when not empty
    bool refusePost = false;  // 405 to POST; M-POST with the Man header works
    int conflictAdds = 0;     // this many adds are answered with 718
    bool forgetAdds = false;  // adds are answered 200 and never stored
    int getMissingCode = 500; // answer to a check of a port without mapping
    std::size_t soapPadding = 0; // spaces after the envelope of every successful SOAP answer
    bool endlessSoap = false;     // SOAP requests get a 200 whose body never ends (16 MiB at most)
    std::size_t endlessSent() const { return endlessSent_.load(); }

    std::map<int, Mapping> mappings()
    {
        std::lock_guard guard(lock_);
        return mappings_;
    }
    void setMapping(int port, Mapping mapping)
    {
        std::lock_guard guard(lock_);
        mappings_[port] = mapping;
    }
    std::vector<SeenRequest> requests()
    {
        std::lock_guard guard(lock_);
        return requests_;
    }
    // The SOAP actions in order, as "Action PORT".
    std::vector<std::string> actions()
    {
        std::vector<std::string> out;
        for (const SeenRequest &r : requests()) {
            if (!r.soapAction.empty()) {
                out.push_back(r.soapAction + " " + argument(r.body, "NewExternalPort"));
            }
        }
        return out;
    }

    static std::string argument(const std::string &body, const std::string &name)
    {
        std::smatch match;
        if (std::regex_search(body, match, std::regex("<" + name + ">([^<]*)</" + name + ">"))) {
            return match[1];
        }
        return "";
    }

private:
    std::string answer(const SeenRequest &r)
    {
        if (r.method == "GET") {
            if (r.path == "/rootDesc.xml") {
                return httpAnswer(200, rootBody.empty() ? rootDescription(version_) : rootBody);
            }
            if (r.path == "/WANIPCn.xml") {
                return httpAnswer(200, serviceDescription());
            }
            return httpAnswer(404);
        }
        if (r.method == "POST" && refusePost) {
            return httpAnswer(405);
        }
        if (r.method == "M-POST" &&
            r.headers.find("\r\nMan: \"http://schemas.xmlsoap.org/soap/envelope/\"") == std::string::npos) {
            return httpAnswer(400);
        }
        if (r.path != "/ctl/IPConn") {
            return httpAnswer(404);
        }
        const int port = std::atoi(argument(r.body, "NewExternalPort").c_str());
        std::lock_guard guard(lock_);
        const auto found = mappings_.find(port);
        if (r.soapAction == "GetSpecificPortMappingEntry") {
            if (found == mappings_.end()) {
                return httpAnswer(getMissingCode);
            }
            const std::string service =
                "urn:schemas-upnp-org:service:WANIPConnection:" + std::to_string(version_);
            return httpAnswer(200, padded(
                              "<?xml version=\"1.0\"?>\r\n<s:Envelope "
                              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                              "<u:GetSpecificPortMappingEntryResponse xmlns:u=\"" +
                                  service +
                                  "\">"
                                  "<NewInternalPort>" +
                                  std::to_string(found->second.internalPort) +
                                  "</NewInternalPort><NewInternalClient>" + found->second.client +
                                  "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>x"
                                  "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"
                                  "</u:GetSpecificPortMappingEntryResponse></s:Body></s:Envelope>\r\n"));
        }
        if (r.soapAction == "AddPortMapping") {
            if (conflictAdds > 0) {
                --conflictAdds;
                return httpAnswer(718);
            }
            if (found != mappings_.end() && found->second.client != argument(r.body, "NewInternalClient")) {
                return httpAnswer(500);
            }
            if (!forgetAdds) {
                mappings_[port] = {argument(r.body, "NewInternalClient"),
                                   std::atoi(argument(r.body, "NewInternalPort").c_str())};
            }
            return httpAnswer(200, padded("<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>"));
        }
        if (r.soapAction == "DeletePortMapping") {
            if (found == mappings_.end()) {
                return httpAnswer(714);
            }
            mappings_.erase(found);
            return httpAnswer(200, padded(
                              "<s:Envelope><s:Body><u:DeletePortMappingResponse/></s:Body></s:Envelope>"));
        }
        return httpAnswer(401);
    }

    std::string padded(const std::string &body) const { return body + std::string(soapPadding, ' '); }

    bool ready(int fd, short events)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd one{fd, events, 0};
            if (poll(&one, 1, 10) > 0) {
                return true;
            }
        }
        return false;
    }

    void serveConnection(int connection)
    {
        std::string data;
        char buffer[4096];
        std::size_t bodyStart = std::string::npos;
        std::size_t length = 0;
        while (ready(connection, POLLIN)) {
            const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            data.append(buffer, static_cast<std::size_t>(n));
            if (bodyStart == std::string::npos && (bodyStart = data.find("\r\n\r\n")) != std::string::npos) {
                bodyStart += 4;
                std::smatch match;
                const std::string headers = data.substr(0, bodyStart);
                if (std::regex_search(headers, match,
                                      std::regex("Content-length: *([0-9]+)", std::regex::icase))) {
                    length = std::stoul(match[1]);
                }
            }
            if (bodyStart != std::string::npos && data.size() >= bodyStart + length) {
                break;
            }
        }
        if (bodyStart == std::string::npos) {
            return;
        }
        SeenRequest seen;
        seen.headers = data.substr(0, bodyStart);
        seen.body = data.substr(bodyStart);
        const std::size_t space = seen.headers.find(' ');
        seen.method = seen.headers.substr(0, space);
        seen.path = seen.headers.substr(space + 1, seen.headers.find(' ', space + 1) - space - 1);
        std::smatch match;
        if (std::regex_search(seen.headers, match, std::regex("\r\nSOAPAction: \"([^#\"]*)#([^\"]*)\""))) {
            seen.serviceType = match[1];
            seen.soapAction = match[2];
        }
        {
            std::lock_guard guard(lock_);
            requests_.push_back(seen);
        }
        if (endlessSoap && seen.method != "GET") {
            // Small socket buffers, so that what was sent is close to what the client took.
            const int small = 16384;
            setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<s:Envelope>";
            std::string chunk(65536, ' ');
            std::size_t sent = 0;
            bool first = true;
            while (sent < (16u << 20) && ready(connection, POLLOUT)) {
                const std::string &bytes = first ? head : chunk;
                const ssize_t n = send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                first = false;
                sent += static_cast<std::size_t>(n);
                endlessSent_ = sent;
            }
            return;
        }
        const std::string reply = answer(seen);
        std::size_t sent = 0;
        while (sent < reply.size() && ready(connection, POLLOUT)) {
            const ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    void serve()
    {
        while (!stop_) {
            pollfd one{listening_, POLLIN, 0};
            if (poll(&one, 1, 10) <= 0) {
                continue;
            }
            const int connection = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                serveConnection(connection);
                close(connection);
            }
        }
    }

    int version_;
    int listening_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::map<int, Mapping> mappings_;
    std::vector<SeenRequest> requests_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> endlessSent_{0};
    std::thread thread_;
};

} // namespace enginetest
