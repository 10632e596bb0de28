#include "http/resend_guard.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>

#include "base/ip_literal.h"
#include "http/new_sockets.h"

namespace http {

namespace {

Received received(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return {};
    }
    return {info.tcpi_bytes_received, info.tcpi_data_segs_in};
}

void appendEnd(std::string& key, const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        key.append(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
        key.append(reinterpret_cast<const char*>(&v4->sin_port), sizeof v4->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        key.append(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
        key.append(reinterpret_cast<const char*>(&v6->sin6_port), sizeof v6->sin6_port);
    }
}

// A connection's two ends as the socket knows them.
std::string endsOfSocket(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return {};
    }
    std::string key;
    appendEnd(key, reinterpret_cast<sockaddr*>(&local));
    appendEnd(key, reinterpret_cast<sockaddr*>(&peer));
    return key;
}

// The same from the addresses and ports that libcurl reports for a request's connection.
std::string endsOfConnection(const char* localIp, int localPort, const char* peerIp, int peerPort) {
    std::string key;
    for (auto [ip, port] : {std::pair{localIp, localPort}, std::pair{peerIp, peerPort}}) {
        std::optional<base::IpAddress> parsed = base::parseIpAddress(ip);
        if (!parsed) {
            return {};
        }
        sockaddr_storage address{};
        base::socketAddress(*parsed, static_cast<std::uint16_t>(port), address);
        appendEnd(key, reinterpret_cast<sockaddr*>(&address));
    }
    return key;
}

}  // namespace

// Every socket close-on-exec from birth; counting them tells a pooled connection from a new one.
curl_socket_t onOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (t->resend.lostInResponse) {
        // libcurl is about to send the request again after part of a response: nothing is resent.
        t->resend.cutShort = true;
        return CURL_SOCKET_BAD;
    }
    int fd = openSocket(address->family, address->socktype, address->protocol);
    if (fd < 0) {
        return CURL_SOCKET_BAD;
    }
    struct stat info {};
    fstat(fd, &info);
    t->resend.sockets.emplace_back(fd, info.st_ino);
    if (cleartext(t->request)) {
        t->resend.ledger->sockets[fd] = SocketLedger::Entry{info.st_ino, {}, nullptr, {}};
    }
    return fd;
}

namespace {

// Notes the cleartext connection that a request goes out on, and how much it had received.
void noteRequestConnection(Transfer& t, const char* peerIp, const char* localIp, int peerPort, int localPort) {
    SocketLedger& ledger = *t.resend.ledger;
    std::string ends = endsOfConnection(localIp, localPort, peerIp, peerPort);
    // The one socket this request has opened carries it: its ends are libcurl's, with no need
    // to ask the socket. With more (a name with several addresses), each is asked.
    const bool onlyOne = t.resend.sockets.size() == 1;
    for (auto [fd, inode] : t.resend.sockets) {
        auto entry = ledger.sockets.find(fd);
        if (entry != ledger.sockets.end() && entry->second.inode == inode && entry->second.ends.empty()) {
            entry->second.ends = onlyOne && !ends.empty() ? ends : endsOfSocket(fd);
            ledger.byEnds[entry->second.ends] = fd;
        }
    }
    auto found = ledger.byEnds.find(ends);
    if (found == ledger.byEnds.end()) {
        return;
    }
    SocketLedger::Entry& entry = ledger.sockets[found->second];
    entry.user = &t;
    entry.atRequest = received(found->second);
    t.resend.requestSocket = found->second;
}

// True when bytes wait on the socket that nobody has read.
bool holdsUnreadBytes(int fd) {
    int unread = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace

// libcurl sends a request again by itself when a pooled connection turns out dead; that resend
// must go over a new connection, or the probe would resend more than once, and only when no
// byte of a response arrived.
int onRequestReady(void* user, char* peerIp, char* localIp, int peerPort, int localPort) {
    auto* t = static_cast<Transfer*>(user);
    if (t->resend.lostInResponse) {
        t->resend.cutShort = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++t->resend.requestsSent;
    if (t->resend.requestsSent > 1 && t->resend.sockets.size() == t->resend.socketsAtLastRequest) {
        t->resend.onNewConnection = true;
        return CURL_PREREQFUNC_ABORT;
    }
    t->resend.socketsAtLastRequest = t->resend.sockets.size();
    if (cleartext(t->request)) {
        noteRequestConnection(*t, peerIp, localIp, peerPort, localPort);
        if (t->resend.sockets.empty() && holdsUnreadBytes(t->resend.requestSocket)) {
            // Bytes that came while the connection sat in the pool (a body sent after a HEAD reply,
            // say) would be read as this request's response. The connection closes unused, and
            // the request goes out on a new one; what keeps arriving is no part of its response.
            t->resend.ledger->sockets[t->resend.requestSocket].user = nullptr;
            t->resend.requestSocket = -1;
            t->resend.onNewConnection = true;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    return CURL_PREREQFUNC_OK;
}

void forgetSocket(SocketLedger& ledger, int fd) {
    auto entry = ledger.sockets.find(fd);
    if (entry == ledger.sockets.end()) {
        return;
    }
    if (Transfer* user = entry->second.user) {
        Received now = received(fd);
        const Received& before = entry->second.atRequest;
        if (now.dataSegments != before.dataSegments && now.bytes > before.bytes) {
            user->resend.lostInResponse = true;
            long osErrno = 0;
            curl_easy_getinfo(user->easy, CURLINFO_OS_ERRNO, &osErrno);
            user->resend.lostErrno = osErrno;
        }
        user->resend.requestSocket = -1;
    }
    ledger.byEnds.erase(entry->second.ends);
    ledger.sockets.erase(entry);
}

void releaseRequestSocket(Transfer& t) {
    if (t.resend.requestSocket < 0) {
        return;
    }
    auto entry = t.resend.ledger->sockets.find(t.resend.requestSocket);
    if (entry != t.resend.ledger->sockets.end() && entry->second.user == &t) {
        entry->second.user = nullptr;  // the connection stays in the pool
    }
}

void settleOutcome(const ResendWatch& watch, RequestResult& o) {
    o.reused = watch.sockets.empty() || watch.onNewConnection;
    if (watch.lostInResponse) {
        o.responseStarted = true;
    }
    if (watch.cutShort) {
        // The connection ended inside a response; libcurl's own outcome would be a resend.
        o.code = watch.lostErrno != 0 ? CURLE_RECV_ERROR : CURLE_GOT_NOTHING;
        o.osErrno = watch.lostErrno;
    }
}

bool sendAgain(const RequestResult& o, int attempts) {
    if (attempts > 1 || !o.reused || o.responseStarted) {
        return false;
    }
    if (o.code == CURLE_ABORTED_BY_CALLBACK) {
        return true;  // libcurl was about to resend on another pooled connection
    }
    return o.code == CURLE_SEND_ERROR || o.code == CURLE_RECV_ERROR || o.code == CURLE_GOT_NOTHING;
}

}  // namespace http
