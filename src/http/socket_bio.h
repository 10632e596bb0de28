#pragma once

#include <openssl/types.h>

namespace http {

// A BIO over a non-blocking socket that it does not own: reads with recv, writes with
// send(MSG_NOSIGNAL), so that a peer gone away is an EPIPE to report and never a SIGPIPE. A call
// that would block sets the retry flags, as OpenSSL's own socket BIO does. nullptr when OpenSSL
// cannot make one.
BIO* newSocketBio(int fd);

// What the last read or write of a socket BIO saw beyond its bytes.
struct SocketBioState {
    int lastErrno = 0;         // of the last call that failed other than by blocking
    bool endOfStream = false;  // a recv gave 0: the peer sends no more
};

// The state of a BIO made by newSocketBio; an empty one for any other.
SocketBioState socketBioState(BIO* bio);

}  // namespace http
