#include "http/authorities.h"

#include <dirent.h>
#include <fcntl.h>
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
    // A function-local static is made exactly once, whichever thread comes first.
    static const base::Result<std::string> loaded =
        loadAuthorities(authoritySources(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR")));
    return loaded;
}

base::MaybeError applyAuthorities(CURL* easy, const base::Result<std::string>& authorities) {
    // Cleared first, so that a failed load leaves libcurl with nothing to read or trust.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    if (!authorities) {
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, nullptr);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, nullptr);
        return authorities.error();
    }
    curl_blob blob{};
    // libcurl keeps its own copy of the struct, never of the data, with NOCOPY.
    blob.data = const_cast<char*>(authorities->data());
    blob.len = authorities->size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    return std::nullopt;
}

}  // namespace http
