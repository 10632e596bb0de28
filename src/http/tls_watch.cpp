#include "http/tls_watch.h"

#include <sys/socket.h>
#include <sys/stat.h>

namespace http {

namespace {

// libcurl tells when a whole connection is ready, TLS included, but not when its TCP part is;
// a socket of the transfer that has a peer says so. The inode makes sure that a descriptor
// number still means the socket that the transfer opened.
bool anyConnected(const std::vector<std::pair<int, ino_t>>& sockets) {
    for (auto [fd, inode] : sockets) {
        struct stat info {};
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (fstat(fd, &info) == 0 && info.st_ino == inode &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool handshakeOverdue(Transfer& t, std::chrono::steady_clock::time_point now) {
    if (!t.request.https || t.resend.sockets.empty()) {
        return false;
    }
    curl_off_t handshaken = 0;
    curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    if (handshaken != 0) {
        return false;
    }
    if (!t.tcpConnected && anyConnected(t.resend.sockets)) {
        t.tcpConnected = now;
    }
    if (t.tcpConnected && now - *t.tcpConnected > tlsHandshakeLimit) {
        t.outcome.tlsHandshakeTimeout = true;
        t.outcome.errorText = "TLS handshake timeout";
        return true;
    }
    return false;
}

}  // namespace http
