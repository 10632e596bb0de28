#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace config {

// Decodes standard Base64 with "=" padding. Line breaks (CR, LF) are skipped, as a block
// scalar keeps them; any other character outside the alphabet makes the text invalid.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace config
