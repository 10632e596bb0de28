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
    long currentStatus = 0;
    std::optional<std::string> currentLocation;
    size_t redirectBody = 0;
    std::vector<std::pair<int, ino_t>> sockets;  // opened for it: descriptor and inode
    std::optional<std::chrono::steady_clock::time_point> tcpConnected;
    int requestsSent = 0;
    size_t socketsAtLastRequest = 0;
    bool resendOnNewConnection = false;
    SocketLedger* ledger = nullptr;
    int requestSocket = -1;       // the cleartext connection that carries the request
    bool lostInResponse = false;  // that connection ended after some byte of a response arrived
    long lostErrno = 0;           // why that connection ended, when it ended with an error
    bool cutShort = false;        // libcurl was about to send again after part of a response
    bool countedAsKept = false;
};

// A connection that carries the request's bytes as they are, with no TLS around them.
inline bool cleartext(const Request& r) { return !r.https && !r.proxy.starts_with("https:"); }

}  // namespace http
