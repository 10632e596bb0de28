#include "probes/helo_name.h"

#include <unistd.h>

#include <algorithm>

#include "base/ip_literal.h"
#include "base/read_regular_file.h"
#include "base/text.h"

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

// Room for the block lists of several MB that some hosts keep in /etc/hosts; a larger file is
// not read at all, rather than cut in the middle of a name.
constexpr std::size_t hostsLimit = std::size_t{16} << 20;

bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return base::asciiLower(x) == base::asciiLower(y); });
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
        if (line.ends_with('\r')) {
            line.remove_suffix(1);  // a file written with CR LF line ends
        }
        line = line.substr(0, line.find('#'));
        nextWord(line);  // the address
        std::string_view first = nextWord(line);
        // Host names are compared without regard to case, as the resolver does.
        bool listed = sameName(first, hostname);
        for (std::string_view alias = nextWord(line); !listed && !alias.empty(); alias = nextWord(line)) {
            listed = sameName(alias, hostname);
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

std::string heloNameWithHostsFile(std::string_view hostname, const std::string& hostsPath) {
    if (hostname.find('.') != std::string_view::npos) {
        return heloNameFrom(hostname, "");  // the file would not be read
    }
    // A file that cannot be read, is not a regular file or is too large lists nothing.
    auto hosts = base::readRegularFile(hostsPath, hostsLimit);
    return heloNameFrom(hostname, hosts ? *hosts : std::string());
}

const std::string& machineHeloName() {
    static const std::string name = [] {
        char buffer[256] = {};
        if (::gethostname(buffer, sizeof buffer - 1) != 0) {
            return std::string("localhost");
        }
        return heloNameWithHostsFile(buffer, "/etc/hosts");
    }();
    return name;
}

}  // namespace probes
