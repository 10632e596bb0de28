#pragma once

#include <curl/curl.h>

#include "http/transfer.h"

namespace http {

// The resend guard. libcurl counts only whole header lines, and sends a request again by itself
// when a pooled connection ends before one arrived, even after part of a response ("HTT"). The
// guard keeps a ledger of the client's cleartext connections (TCP_INFO of each socket when a
// request goes out on it and when it closes), so that a probe never resends after any byte of
// a response, and resends at most once, on a new connection.

// libcurl's open-socket callback: every socket made close-on-exec (new_sockets.h), noted in the
// ledger.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address);

// libcurl's pre-request callback: refuses a second send on the same connection, a send after part
// of a response, and a send on a pooled connection that holds unread bytes (which then closes, and
// the request goes out once more on a new one); notes the connection that carries the request.
int onRequestReady(void* user, char* peerIp, char* localIp, int peerPort, int localPort);

// A cleartext connection ends: what arrived on it after its current request went out is part of
// that request's response. Called before the socket is closed.
void forgetSocket(SocketLedger& ledger, int fd);

// The transfer has ended; its connection, if kept, no longer carries its request.
void releaseRequestSocket(Transfer& t);

// The request's outcome as the guard sees it, once libcurl is done: whether it went over a
// pooled connection, whether a response had begun, and, when the guard cut short a resend after
// part of a response, the loss of the connection in place of libcurl's own result.
void settleOutcome(const ResendWatch& watch, RequestResult& o);

// True when a request that went out `attempts` times (on a new connection the second time) is
// to be sent once more, on a new connection: only a first attempt lost on a pooled connection
// before any byte of a response arrived.
bool sendAgain(const RequestResult& o, int attempts);

}  // namespace http
