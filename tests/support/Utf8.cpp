/*
 * Walks the text one sequence at a time, taking each length from the lead byte and checking the
 * bytes after it; empty text passes.
 */
#include "Utf8.h"

#include <cstddef>

namespace TestSupport {

namespace {

std::size_t sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead >> 5) == 0x6)
        return 2;
    if ((lead >> 4) == 0xE)
        return 3;
    if ((lead >> 3) == 0x1E)
        return 4;
    // Continuation bytes (0x80 to 0xBF) and 0xF8 upwards cannot start a sequence.
    return 0;
}

} // namespace

bool isWellFormedUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(text[i]));
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

} // namespace TestSupport
