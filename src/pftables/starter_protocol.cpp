/*
 * Flattens a command into one byte message, takes such a message apart again, and words the
 * outcome as an error. encodeRequest and parseRequest share one layout, eight bytes of limit and
 * then NUL-ended strings, so a change to one needs the same change in the other.
 */
#include "pftables/starter_protocol.h"

#include <cstring>

#include "base/errno_text.h"

namespace pftables {

const char starterName[] = "tablewarden-starter";

std::string encodeRequest(std::chrono::milliseconds limit, const std::string& path, const std::string& name,
                          const std::vector<std::string>& args) {
    const std::int64_t limitMs = limit.count();
    std::string bytes(reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
    // The NUL is the only separator, so a string that holds one would be parsed as two.
    bytes.append(path).push_back('\0');
    bytes.append(name).push_back('\0');
    for (const auto& arg : args) {
        bytes.append(arg).push_back('\0');
    }
    return bytes;
}

bool parseRequest(char* data, std::size_t size, std::int64_t& limitMs, std::vector<char*>& strings) {
    strings.clear();
    // The final NUL keeps strlen below inside the buffer.
    if (size < sizeof limitMs || data[size - 1] != '\0') {
        return false;
    }
    std::memcpy(&limitMs, data, sizeof limitMs);
    // With "/sbin/pfctl" and "pfctl" the message has 26 bytes: strings start at 8 and 20, and the
    // next step reaches 26 and ends the loop.
    for (std::size_t at = sizeof limitMs; at < size; at += std::strlen(data + at) + 1) {
        strings.push_back(data + at);
    }
    // A path and argument zero at least; the path as absolute as the search made it.
    if (limitMs <= 0 || strings.size() < 2 || strings[0][0] != '/') {
        strings.clear();
        return false;
    }
    strings.push_back(nullptr);
    return true;
}

base::MaybeError describeOutcome(const Outcome& outcome, std::int64_t limitMs) {
    switch (outcome.kind) {
        case Outcome::exited:
            if (outcome.value == 0) {
                return std::nullopt;
            }
            return base::makeError("exit status " + std::to_string(outcome.value));
        case Outcome::signaled:
            return base::makeError("signal " + std::to_string(outcome.value));
        case Outcome::notStarted:
            return base::makeError("start: " + base::errnoText(outcome.value));
        case Outcome::timedOut:
            return base::makeError("still running after " + std::to_string(limitMs) + " ms");
        // Also takes any number outside the enum, since kind is a plain integer.
        default:
            return base::makeError("the pfctl starter refused the request");
    }
}

}  // namespace pftables
