#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace http {

// Where the trusted certificate authorities are read from.
struct AuthoritySources {
    std::string file;                      // a file of PEM certificates
    std::vector<std::string> directories;  // of PEM certificates named by their hashes
};

// The sources the values of SSL_CERT_FILE and SSL_CERT_DIR (null when unset) name. Each replaces
// its own part of the system's store: the bundle /etc/ssl/certs/ca-certificates.crt, and the
// directory /etc/ssl/certs, which holds the bundle's authorities again and is therefore read only
// when SSL_CERT_FILE replaces the bundle. SSL_CERT_DIR is a colon-separated list; empty values
// count as unset.
AuthoritySources authoritySources(const char* certFile, const char* certDir);

// The bound on all authorities together: some 80 times the system bundle (about 220 KB), and
// held for the whole run; more is a wrong file, not a store.
inline constexpr std::size_t maxAuthorityBytes = std::size_t{16} << 20;

// One PEM text of every authority of `sources`, read from regular files only, each opened
// without waiting (a FIFO or a device cannot hold the load) and all within `limit` bytes.
// In a directory only entries named HASH.N are read, as OpenSSL looks them up; an entry that is
// not a regular file is passed over, and so is a directory that does not exist. Any other
// failure, or a store without a certificate, is an error whose message begins with
// "certificate authorities: ".
base::Result<std::string> loadAuthorities(const AuthoritySources& sources, std::size_t limit = maxAuthorityBytes);

// The process's authorities, loaded from the environment at the first call, on the loop, and
// kept, error included, for the whole run: nothing is read again per connection.
const base::Result<std::string>& trustedAuthorities();

// Authorities parsed into one OpenSSL store, which every TLS handshake shares: parsed once, not
// for each new connection (bench/RESULTS.md).
class TrustStore {
public:
    explicit TrustStore(X509_STORE* store) : store_(store) {}
    TrustStore(TrustStore&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
    TrustStore& operator=(TrustStore&& other) noexcept;
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    ~TrustStore();

    X509_STORE* get() const { return store_; }

private:
    X509_STORE* store_ = nullptr;
};

// The certificates (and revocation lists) of `authorities` in one store, in which a trusted
// intermediate may end a chain; the error of `authorities`, or one that
// begins with "certificate authorities: " when no certificate in it can be read.
base::Result<TrustStore> parseAuthorities(const base::Result<std::string>& authorities);

// trustedAuthorities() parsed, at the first call, and kept for the whole run.
const base::Result<TrustStore>& trustedStore();

}  // namespace http
