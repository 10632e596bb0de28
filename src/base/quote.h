#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The one way text from outside (the configuration file, server replies, URLs, Location values)
// reaches the log: between double quotes, every " and \ preceded by a backslash, and control and
// other invisible characters written as escapes: \n, \t and the like, \x01 for other single bytes
// (also bytes that are not UTF-8), \u00ad and \u202e for invisible Unicode characters (C1
// controls, format and direction controls among them), so that nothing a peer sends can break
// the line or change how it reads. Only the first `limit` bytes are shown.
std::string quoteText(std::string_view text, std::size_t limit = std::string_view::npos);

// How much of a text that a server chose (a reply, a Location, a URL made from one) is shown:
// no server can write log lines of any length.
inline constexpr std::size_t serverTextBytes = 100;

inline std::string quoteServerText(std::string_view text) { return quoteText(text, serverTextBytes); }

}  // namespace base
