#pragma once

#include <openssl/types.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "http/authorities.h"

namespace http {

// The client side of TLS as every connection speaks it: TLS 1.2 or later, the server's chain
// verified against one trust store. Made once and shared by every handshake.
class TlsContext {
public:
    explicit TlsContext(SSL_CTX* context) : context_(context) {}
    TlsContext(TlsContext&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    TlsContext& operator=(TlsContext&& other) noexcept;
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ~TlsContext();

    SSL_CTX* get() const { return context_; }

private:
    SSL_CTX* context_ = nullptr;
};

// A context that trusts `store` alone (it takes a reference to it); the store's own error when
// it could not be read, so that every https request fails with that reason.
base::Result<TlsContext> makeTlsContext(const base::Result<TrustStore>& store);

// The process's context over trustedStore(), made at the first call and kept for the whole run.
const base::Result<TlsContext>& clientTlsContext();

// OpenSSL's reason for the oldest failure in this thread's queue ("wrong version number"), or
// `otherwise` when the queue is empty; the queue is emptied.
std::string takeTlsReason(const char* otherwise);

}  // namespace http
