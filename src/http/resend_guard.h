#pragma once

#include <curl/curl.h>

#include "http/transfer.h"

namespace http {

// The resend guard. libcurl counts only whole header lines, and sends a request again by itself
// when a pooled connection ends before one arrived, even after part of a response ("HTT"). The
// guard keeps a ledger of the client's cleartext connections (TCP_INFO of each socket when a
// request goes out on it and when it closes), so that a probe never resends after any byte of
// a response, and resends at most once, on a new connection.

// libcurl's open-socket callback: every socket close-on-exec from birth, noted in the ledger.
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

// True when a failed request may be sent once more on a new connection: it was lost on a pooled
// connection before any byte of a response arrived.
bool resendable(const RequestResult& o);

}  // namespace http
