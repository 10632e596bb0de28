#include "http/authorities.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/errno_text.h"
#include "base/read_regular_file.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace http {

namespace {

constexpr const char* systemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* systemDirectory = "/etc/ssl/certs";

base::Error failure(const std::string& cause) { return base::makeError("certificate authorities: " + cause); }

// HASH.N: eight hexadecimal digits, a dot and a number, the names `openssl rehash` gives.
bool isHashName(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') {
        return false;
    }
    return std::all_of(name.begin(), name.begin() + 8, base::isHexDigit) && base::allDigits(name.substr(9));
}

// Appends one file's text, with a line end between files.
base::MaybeError append(std::string& store, base::Result<std::string> text, std::size_t limit) {
    if (!text) {
        return failure(text.error().message);
    }
    if (store.size() + text->size() + 1 > limit) {
        return failure("more than " + std::to_string(limit) + " bytes in all");
    }
    store += *text;
    if (!store.empty() && store.back() != '\n') {
        store += '\n';
    }
    return std::nullopt;
}

// The hash-named regular files of one directory, in name order.
base::MaybeError appendDirectory(std::string& store, const std::string& path, std::size_t limit) {
    int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) {
        return std::nullopt;  // a search list may name directories that are not there
    }
    if (raw < 0) {
        return failure(base::systemError("open " + path, errno).message);
    }
    base::UniqueFd fd(raw);
    std::vector<std::string> names;
    {
        // fdopendir takes the descriptor; a duplicate keeps ours for openat.
        int listing = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (dir == nullptr) {
            int error = errno;
            if (listing >= 0) {
                ::close(listing);
            }
            return failure(base::systemError("read " + path, error).message);
        }
        while (dirent* entry = ::readdir(dir)) {
            if (isHashName(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Looked at without opening it: a FIFO is passed over, not waited on.
        struct stat st {};
        if (::fstatat(fd.get(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        std::string where = path;
        where.append("/").append(name);
        if (auto err = append(store, base::readRegularFileAt(fd.get(), name, where, limit), limit)) {
            return err;
        }
    }
    return std::nullopt;
}

}  // namespace

AuthoritySources authoritySources(const char* certFile, const char* certDir) {
    AuthoritySources sources;
    bool ownFile = certFile != nullptr && *certFile != '\0';
    sources.file = ownFile ? certFile : systemBundle;
    std::string_view list = certDir != nullptr ? certDir : "";
    if (list.empty() && ownFile) {
        list = systemDirectory;
    }
    while (!list.empty()) {
        std::size_t colon = list.find(':');
        std::string_view entry = list.substr(0, colon);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        if (!entry.empty()) {
            sources.directories.emplace_back(entry);
        }
    }
    return sources;
}

base::Result<std::string> loadAuthorities(const AuthoritySources& sources, std::size_t limit) {
    std::string store;
    if (auto err = append(store, base::readRegularFile(sources.file, limit), limit)) {
        return *err;
    }
    for (const std::string& directory : sources.directories) {
        if (auto err = appendDirectory(store, directory, limit)) {
            return *err;
        }
    }
    // "CERTIFICATE", "X509 CERTIFICATE" and "TRUSTED CERTIFICATE" all end so.
    if (store.find("CERTIFICATE-----") == std::string::npos) {
        std::string named = sources.file;
        for (const std::string& directory : sources.directories) {
            named += " " + directory;
        }
        return failure("no certificate in " + named);
    }
    return store;
}

const base::Result<std::string>& trustedAuthorities() {
    // A function-local static is made once, at the first call, on the loop.
    static const base::Result<std::string> loaded =
        loadAuthorities(authoritySources(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR")));
    return loaded;
}

TrustStore& TrustStore::operator=(TrustStore&& other) noexcept {
    if (this != &other) {
        X509_STORE_free(store_);
        store_ = std::exchange(other.store_, nullptr);
    }
    return *this;
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

base::Result<TrustStore> parseAuthorities(const base::Result<std::string>& authorities) {
    if (!authorities) {
        return authorities.error();
    }
    TrustStore store(X509_STORE_new());
    BIO* text = BIO_new_mem_buf(authorities->data(), static_cast<int>(authorities->size()));
    STACK_OF(X509_INFO)* items = text == nullptr ? nullptr : PEM_X509_INFO_read_bio(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    int certificates = 0;
    for (int i = 0; items != nullptr && store.get() != nullptr && i < sk_X509_INFO_num(items); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr && X509_STORE_add_cert(store.get(), item->x509) == 1) {
            ++certificates;
        }
        if (item->crl != nullptr) {
            X509_STORE_add_crl(store.get(), item->crl);
        }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    ERR_clear_error();  // a failed read leaves its reasons in the thread's queue, where TLS would find them
    if (certificates == 0) {
        return failure("no certificate could be read");
    }
    // A trusted intermediate may end a chain, as operators expect of a private authority.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

const base::Result<TrustStore>& trustedStore() {
    static const base::Result<TrustStore> parsed = parseAuthorities(trustedAuthorities());
    return parsed;
}

}  // namespace http
