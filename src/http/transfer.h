#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"

namespace http {

struct Transfer;

// What a TCP socket has received so far, read or not: the segments that carried data, and the
// sequence space, in which a FIN counts as one byte. A byte of a response moves both; a FIN,
// even one followed by a reset (the server closed an idle connection just as a request went
// out), moves the second alone.
struct Received {
    std::uint64_t bytes = 0;
    std::uint32_t dataSegments = 0;
};

// The cleartext connections of the client, so that the bytes that arrive after a request went
// out can be counted (resend_guard.h).
struct SocketLedger {
    struct Entry {
        ino_t inode = 0;
        std::string ends;          // the connection's two ends, once it is known
        Transfer* user = nullptr;  // the transfer whose request went out on it
        Received atRequest;
    };
    std::map<int, Entry> sockets;
    std::map<std::string, int> byEnds;
};

// What following one response keeps: the status and the first Location of the response whose
// headers are arriving, and how much of a redirect's body has been read (request_setup.cpp).
struct ResponseReading {
    long currentStatus = 0;
    std::optional<std::string> currentLocation;
    size_t redirectBody = 0;
};

// What the resend guard keeps of one request (resend_guard.cpp): the sockets opened for it, how
// often it went out, and what became of the cleartext connection that carries it.
struct ResendWatch {
    std::vector<std::pair<int, ino_t>> sockets;  // opened for it: descriptor and inode
    int requestsSent = 0;
    size_t socketsAtLastRequest = 0;
    bool onNewConnection = false;  // it must go out again, on a new connection
    SocketLedger* ledger = nullptr;
    int requestSocket = -1;       // the cleartext connection that carries the request
    bool lostInResponse = false;  // that connection ended after some byte of a response arrived
    long lostErrno = 0;           // why that connection ended, when it ended with an error
    bool cutShort = false;        // libcurl was about to send again after part of a response
};

// One request under way: the probe's coroutine waits on it while the client's callbacks, on
// the same loop, fill in its outcome.
struct Transfer {
    Request request;
    bool freshConnection = false;
    std::coroutine_handle<> waiting;  // the probe, until the outcome is in

    CURL* easy = nullptr;                // lent by the client for the request's time
    std::vector<curl_slist> headerList;  // over the request's own header texts
    char errorBuffer[CURL_ERROR_SIZE] = {};
    RequestResult outcome;

    ResponseReading response;
    ResendWatch resend;
    std::optional<std::chrono::steady_clock::time_point> tcpConnected;  // the TLS watch's (tls_watch.h)
    bool countedAsKept = false;                                         // the pool's (pool.h)
};

// A connection that carries the request's bytes as they are, with no TLS around them.
inline bool cleartext(const Request& r) { return !r.https && !r.proxy.starts_with("https:"); }

}  // namespace http
