/*
 * Converts between bytes and Base64 text with the resolver library's b64_ntop and b64_pton, each
 * into a buffer sized beforehand and then cut to the length returned.
 */
#include "Base64.h"

#include <cstring>
#include <resolv.h>

namespace Cli {

std::string toBase64(std::string_view bytes)
{
    // Four characters for each group of three bytes begun, and one for the closing NUL: 4 bytes
    // need 9.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int length = b64_ntop(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), text.data(),
                                text.size());
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return text;
}

std::optional<std::string> fromBase64(std::string_view text)
{
    // The decoder reads a C string: a NUL byte would end it early.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr)
        return std::nullopt;
    const std::string terminated(text);
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    const int length = b64_pton(terminated.c_str(), reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
    if (length < 0)
        return std::nullopt;
    bytes.resize(static_cast<std::size_t>(length));
    return bytes;
}

} // namespace Cli
