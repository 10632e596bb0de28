/*
 * Builds the TLS context that client handshakes share, and turns OpenSSL's per-thread error queue
 * into one readable reason. clientTlsContext() runs makeTlsContext() over the process's trust
 * store once and keeps a failure just as it keeps a success, so later callers get the same error.
 */
#include "http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace http {

TlsContext& TlsContext::operator=(TlsContext&& other) noexcept {
    if (this != &other) {
        SSL_CTX_free(context_);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

base::Result<TlsContext> makeTlsContext(const base::Result<TrustStore>& store) {
    if (!store) {
        return store.error();
    }
    // takeTlsReason() reports the oldest entry in the queue, so an error left there by earlier
    // work would be given as the cause of a failure here.
    ERR_clear_error();
    TlsContext context(SSL_CTX_new(TLS_client_method()));
    if (context.get() == nullptr || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        return base::makeError("TLS: " + takeTlsReason("no TLS context"));
    }
    SSL_CTX_set1_cert_store(context.get(), store->get());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

const base::Result<TlsContext>& clientTlsContext() {
    static const base::Result<TlsContext> made = makeTlsContext(trustedStore());
    return made;
}

std::string takeTlsReason(const char* otherwise) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return otherwise;
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

}  // namespace http
