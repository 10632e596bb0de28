#pragma once

#include <string>
#include <string_view>

namespace config {

// The text between double quotes, every " and \ preceded by a backslash, and control and other
// invisible characters written as escapes: \n, \t and the like, \x01 for other single bytes
// (also bytes that are not UTF-8), \u00ad and \u202e for invisible Unicode characters.
std::string quoteText(std::string_view text);

}  // namespace config
