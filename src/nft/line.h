#pragma once
// A message line of bounded length, built on the stack: the backend's messages are short, and
// building one must not fail or need the heap.

#include <cstddef>
#include <string_view>

namespace nft {

class Line {
public:
    Line& add(std::string_view text);
    Line& add(char c);
    Line& addNumber(unsigned long value);
    // Outside text in double quotes, shown as text but never able to break the line: bytes
    // outside printable ASCII, '"' and '\' are escaped, and a long value is cut short.
    Line& addQuoted(std::string_view value);
    std::string_view text() const { return {buf_, len_}; }

private:
    // Room for the longest message: two names of 255 bytes, each named three times.
    static constexpr std::size_t capacity = 4096;
    char buf_[capacity];
    std::size_t len_ = 0;
};

}  // namespace nft
