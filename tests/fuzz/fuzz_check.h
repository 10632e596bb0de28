#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken property is a crash to libFuzzer. The message goes to standard error, which the
// test runs close (the logger writes there), so the stack trace is what points to the property.
#define FUZZ_REQUIRE(condition, what)                                             \
    do {                                                                          \
        if (!(condition)) {                                                       \
            std::fprintf(stderr, "property broken: %s (%s)\n", what, #condition); \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

namespace fuzz {

// True when the text can go into a log line or onto a request line without ending it or
// splitting it: no control character and no DEL.
inline bool isOneLine(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace fuzz
