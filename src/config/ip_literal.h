#pragma once

#include <string_view>

namespace config {

// True for a literal IPv4 address in strict dotted decimal or a literal IPv6 address
// without a zone; whichever of "." and ":" comes first decides which is expected.
bool isIPLiteral(std::string_view text);

}  // namespace config
