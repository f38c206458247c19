// What every decoded field must be, whatever bytes the file held.
#pragma once

#include <string_view>

namespace TestSupport {

// True when the text is a sequence of whole UTF-8 sequences.
bool isWellFormedUtf8(std::string_view text);

} // namespace TestSupport
