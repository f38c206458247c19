#include "NoteText.h"

#include "RecordFormat.h"

namespace Cli {

std::string viewText(std::string_view fieldBytes)
{
    std::size_t first = 0;
    std::size_t end = fieldBytes.size();
    while (first < end && fieldBytes[first] == ' ')
        ++first;
    while (end > first && fieldBytes[end - 1] == ' ')
        --end;
    return RecordFormat::crLfToLf(RecordFormat::decodeField(fieldBytes.substr(first, end - first)));
}

bool hasLeadingSpaces(std::string_view fieldBytes)
{
    return !fieldBytes.empty() && fieldBytes.front() == ' '
        && fieldBytes.find_first_not_of(' ') != std::string_view::npos;
}

bool isScopeCode(std::string_view scopeByte)
{
    return scopeByte == "0" || scopeByte == "1" || scopeByte == "2";
}

std::string editorText(std::string_view plain)
{
    static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
    static constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
    std::string unified;
    unified.reserve(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const std::string_view rest = plain.substr(i);
        if (rest.substr(0, 2) == "\r\n") {
            unified += '\n';
            ++i;
        } else if (plain[i] == '\r') {
            unified += '\n';
        } else if (rest.substr(0, 3) == kLineSeparator || rest.substr(0, 3) == kParagraphSeparator) {
            unified += '\n';
            i += 2;
        } else {
            unified += plain[i];
        }
    }
    return RecordFormat::trimSpaces(unified);
}

std::string oneLine(std::string_view text)
{
    std::string line(text);
    for (char &c : line)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return line;
}

} // namespace Cli
