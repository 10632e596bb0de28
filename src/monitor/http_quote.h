#pragma once

#include <string>
#include <string_view>

namespace http {

// The text in double quotation marks, with a quotation mark, a backslash, a control
// character or a byte that is not UTF-8 written as a backslash escape, so that any value
// from a server or a configuration file stays on one line of the log.
std::string quoted(std::string_view text);

// The same for text that a server chose (a Location, or a URL made from one), cut to its first
// 100 bytes, so that no server can write log lines of any length.
std::string quotedServerText(std::string_view text);

}  // namespace http
