#pragma once

#include <string>
#include <string_view>

namespace http {

// The text in double quotation marks, with a quotation mark, a backslash, a control
// character or a byte that is not UTF-8 written as a backslash escape, so that any value
// from a server or a configuration file stays on one line of the log.
std::string quoted(std::string_view text);

}  // namespace http
