// Loopback counterparts for the tracker client's tests: a real opentracker started in a temporary folder
// with its own whitelist, and a scripted tracker that answers each request with what the test's
// function returns (for answers opentracker will not give on demand: failures, warnings, redirects,
// silence, odd bodies).
//
// Both listen on 127.0.0.1 on a port the system picked free, end only what they started and leave
// nothing behind. Every wait in them is bounded.
#pragma once

#include "loopback_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>

namespace enginetest {

// opentracker serving the info hashes given (hex, 40 characters each) on 127.0.0.1:port(), TCP and UDP.
class OpenTracker {
public:
    explicit OpenTracker(const std::vector<std::string> &hexHashes)
    {
        std::string whitelist;
        for (const std::string &hash : hexHashes) {
            whitelist += hash + "\n";
        }
        writeFile(dir_ / "whitelist.txt", whitelist);
        // It changes root into the folder and drops to an unprivileged user, who must still read it.
        chmod(dir_.path().c_str(), 0755);
        chmod((dir_ / "whitelist.txt").c_str(), 0644);
        for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
            port_ = freeLoopbackPort();
            start();
        }
        if (pid_ < 0) {
            throw std::runtime_error("opentracker did not start: " + readFile(dir_ / "opentracker.log"));
        }
        // It reads the whitelist a moment after it accepts connections; until then every announce is
        // refused as not authorized, which a loaded machine makes the tests see.
        if (!hexHashes.empty() && !waitForWhitelist(hexHashes.front())) {
            throw std::runtime_error("opentracker did not load its whitelist: " +
                                     readFile(dir_ / "opentracker.log"));
        }
    }
    ~OpenTracker()
    {
        if (pid_ > 0) {
            endChild(pid_);
        }
    }
    OpenTracker(const OpenTracker &) = delete;
    OpenTracker &operator=(const OpenTracker &) = delete;

    int port() const { return port_; }

private:
    // A stopped announce for the hash by a peer that was never there: refused while the whitelist is not
    // loaded, answered normally afterwards, and it leaves no peer behind in the swarm.
    bool waitForWhitelist(const std::string &hexHash) const
    {
        std::string request = "GET /announce?info_hash=";
        for (std::size_t i = 0; i + 1 < hexHash.size(); i += 2) {
            request += '%';
            request += hexHash.substr(i, 2);
        }
        request += "&peer_id=-probe-000000000000&port=1&uploaded=0&downloaded=0&left=0&event=stopped"
                   "&compact=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string answer = exchange(request);
            if (!answer.empty() && answer.find("failure reason") == std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Sends the request and reads the answer until the tracker closes, within two seconds.
    std::string exchange(const std::string &request) const
    {
        const int fd = connectLoopback(port_);
        if (fd < 0) {
            return {};
        }
        timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string answer;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (int reads = 0; reads < 64; ++reads) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                answer.append(buffer, static_cast<std::size_t>(got));
            }
        }
        close(fd);
        return answer;
    }

    void start()
    {
        const std::string portText = std::to_string(port_);
        const std::string log = dir_ / "opentracker.log";
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execlp("opentracker", "opentracker", "-i", "127.0.0.1", "-p", portText.c_str(), "-P",
                   portText.c_str(), "-d", dir_.path().c_str(), "-w", "/whitelist.txt",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (canConnect(port_)) {
                return;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) { // exited: the port was taken meanwhile
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Answers every connection on 127.0.0.1:port() with reply(request); a reply with hold set is not sent
// at all, the connection staying open until the client goes or the server ends.
class ScriptedTracker {
public:
    struct Reply {
        std::string bytes;
        bool hold = false;
    };
    using Responder = std::function<Reply(const std::string &request)>;

    explicit ScriptedTracker(Responder responder) : responder_(std::move(responder))
    {
        listening_ = listenLoopback(&port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedTracker()
    {
        stop_ = true;
        thread_.join();
        for (std::thread &worker : workers_) {
            worker.join();
        }
        close(listening_);
    }
    ScriptedTracker(const ScriptedTracker &) = delete;
    ScriptedTracker &operator=(const ScriptedTracker &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The request lines (first line of each request) received so far.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    std::size_t count(const std::string &pathPrefix)
    {
        std::size_t n = 0;
        for (const std::string &line : requests()) {
            n += line.rfind("GET " + pathPrefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    static std::string ok(const std::string &body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

private:
    bool ready(int fd, short events)
    {
        pollfd one{fd, events, 0};
        return poll(&one, 1, 20) > 0;
    }

    void serve()
    {
        while (!stop_) {
            if (!ready(listening_, POLLIN)) {
                continue;
            }
            const int connection = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                // Each connection on its own thread, so that one held open does not stall the others.
                workers_.emplace_back([this, connection] {
                    serveOne(connection);
                    close(connection);
                });
            }
        }
    }

    void serveOne(int connection)
    {
        std::string request;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop_ && request.find("\r\n\r\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (!ready(connection, POLLIN)) {
                continue;
            }
            const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request.substr(0, request.find("\r\n")));
        }
        const Reply reply = responder_(request);
        if (reply.hold) {
            char byte;
            while (!stop_) {
                if (ready(connection, POLLIN) && recv(connection, &byte, 1, MSG_DONTWAIT) <= 0) {
                    return;
                }
            }
            return;
        }
        std::size_t done = 0;
        while (!stop_ && done < reply.bytes.size()) {
            if (!ready(connection, POLLOUT)) {
                continue;
            }
            const ssize_t n =
                send(connection, reply.bytes.data() + done, reply.bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    Responder responder_;
    int listening_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_; // touched only by thread_, then joined after it
};

// A 200 answer carrying body.
inline std::string httpOk(const std::string &body)
{
    return ScriptedTracker::ok(body);
}

// One compact peer entry: the IPv4 address and the port, both in network order.
inline std::string compactPeer(const char *ip, int port)
{
    in_addr address{};
    inet_pton(AF_INET, ip, &address);
    std::string entry(reinterpret_cast<const char *>(&address.s_addr), 4);
    entry.push_back(static_cast<char>(port >> 8));
    entry.push_back(static_cast<char>(port & 0xFF));
    return entry;
}

} // namespace enginetest
