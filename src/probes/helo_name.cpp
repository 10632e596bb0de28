#include "probes/helo_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/ip_literal.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace probes {

namespace {

bool isHostName(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    for (size_t start = 0;;) {
        size_t dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!base::isAsciiLetter(c) && !base::isDigit(c) && c != '-') {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// The start of a small file such as /etc/hosts; empty when it cannot be read.
std::string readStart(const char* path) {
    constexpr size_t limit = 1 << 20;
    base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    char buffer[4096];
    while (fd.valid() && text.size() < limit) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The names of one /etc/hosts line: blank-separated after the address, up to a "#".
std::string_view nextWord(std::string_view& line) {
    line = base::trim(line);
    size_t end = line.find_first_of(" \t");
    std::string_view word = line.substr(0, end);
    line.remove_prefix(word.size());
    return word;
}

}  // namespace

bool isHeloArgument(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        std::string_view inner = text.substr(1, text.size() - 2);
        if (inner.starts_with("IPv6:")) {
            inner.remove_prefix(5);
            return inner.find(':') != std::string_view::npos && base::isIPLiteral(inner);
        }
        return inner.find(':') == std::string_view::npos && base::isIPLiteral(inner);
    }
    return isHostName(text);
}

std::string heloNameFrom(std::string_view hostname, std::string_view hosts) {
    if (!isHostName(hostname)) {
        return "localhost";
    }
    if (hostname.find('.') != std::string_view::npos) {
        return std::string(hostname);
    }
    while (!hosts.empty()) {
        size_t end = hosts.find('\n');
        std::string_view line = hosts.substr(0, end);
        hosts.remove_prefix(end == std::string_view::npos ? hosts.size() : end + 1);
        line = line.substr(0, line.find('#'));
        nextWord(line);  // the address
        std::string_view first = nextWord(line);
        bool listed = first == hostname;
        for (std::string_view alias = nextWord(line); !listed && !alias.empty(); alias = nextWord(line)) {
            listed = alias == hostname;
        }
        if (listed) {
            if (first.find('.') != std::string_view::npos && isHostName(first)) {
                return std::string(first);
            }
            break;  // the first line that names it decides, as for the resolver
        }
    }
    return std::string(hostname);
}

const std::string& machineHeloName() {
    static const std::string name = [] {
        char buffer[256] = {};
        if (::gethostname(buffer, sizeof buffer - 1) != 0) {
            return std::string("localhost");
        }
        return heloNameFrom(buffer, readStart("/etc/hosts"));
    }();
    return name;
}

}  // namespace probes
