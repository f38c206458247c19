// Base64 (RFC 4648, with padding) for the byte fields of the JSON export.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Cli {

std::string toBase64(std::string_view bytes);

// The bytes `text` encodes, or nullopt when it is not base64: a character
// outside the alphabet, missing or misplaced padding, or stray bits in the
// last character. White space between the characters is skipped.
std::optional<std::string> fromBase64(std::string_view text);

} // namespace Cli
