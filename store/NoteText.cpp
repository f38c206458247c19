/*
 * Stateless functions convert note text between field bytes, the LF form and single-line output,
 * leaving the character coding to RecordFormat. The strings they return are copies, so they
 * outlive the views passed in. Pasted text has its line breaks unified before its spaces are
 * trimmed, and startThatFits expects that LF form, since it measures the text with CR LF put back.
 */
#include "NoteText.h"

#include "RecordFormat.h"

#include <algorithm>
#include <vector>

namespace NoteText {

std::string viewText(std::string_view fieldBytes)
{
    return RecordFormat::crLfToLf(RecordFormat::decodeField(RecordFormat::trimSpaces(fieldBytes)));
}

// A field of nothing but spaces gives false: there is no text for them to lead.
bool hasLeadingSpaces(std::string_view fieldBytes)
{
    return !fieldBytes.empty() && fieldBytes.front() == ' '
        && fieldBytes.find_first_not_of(' ') != std::string_view::npos;
}

bool isScopeCode(std::string_view scopeByte)
{
    return scopeByte == "0" || scopeByte == "1" || scopeByte == "2";
}

std::string unifyLineBreaks(std::string_view plain)
{
    static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
    static constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
    std::string unified;
    unified.reserve(plain.size());
    // Only a CR or the lead byte of the two separators starts a line break;
    // each is looked for again only once passed.
    std::size_t nextCr = plain.find('\r');
    std::size_t nextE2 = plain.find('\xE2');
    auto nextBreak = [&](std::size_t from) {
        if (nextCr < from)
            nextCr = plain.find('\r', from);
        if (nextE2 < from)
            nextE2 = plain.find('\xE2', from);
        // A failed find leaves npos, which is never below `from`, so that search is not repeated;
        // plain.size() then ends the loop.
        return std::min({nextCr, nextE2, plain.size()});
    };
    std::size_t i = 0;
    for (std::size_t at; (at = nextBreak(i)) < plain.size();) {
        unified.append(plain.substr(i, at - i));
        const std::string_view rest = plain.substr(at);
        // Tested before the lone CR, or CR LF would become two line breaks.
        if (rest.substr(0, 2) == "\r\n") {
            unified += '\n';
            i = at + 2;
        } else if (rest.front() == '\r') {
            unified += '\n';
            i = at + 1;
        } else if (rest.substr(0, 3) == kLineSeparator || rest.substr(0, 3) == kParagraphSeparator) {
            unified += '\n';
            i = at + 3;
        } else {
            // Another character led by 0xE2, such as the euro sign (E2 82 AC): its lead byte is
            // copied here, the rest with the next run.
            unified += rest.front();
            i = at + 1;
        }
    }
    unified.append(plain.substr(i));
    return unified;
}

std::string editorText(std::string_view plain)
{
    return RecordFormat::trimSpaces(unifyLineBreaks(plain));
}

std::string startThatFits(std::string_view lfText, long long room)
{
    auto fits = [&](std::size_t length) {
        return RecordFormat::ansiLength(RecordFormat::lfToCrLf(lfText.substr(0, length))) <= room;
    };
    std::vector<std::size_t> boundaries; // where each character starts, and the end
    for (std::size_t i = 0; i < lfText.size(); i += RecordFormat::utf8Length(static_cast<unsigned char>(lfText[i])))
        boundaries.push_back(i);
    boundaries.push_back(lfText.size());
    std::size_t good = 0;
    std::size_t bad = boundaries.size() - 1;
    if (fits(boundaries[bad]))
        return std::string(lfText);
    if (!fits(0))
        return std::string();
    // Halving keeps boundaries[good] fitting and boundaries[bad] too long. For "ab\ncd" and room
    // 3, lengths 2, 3 and 5 take 2, 4 and 6 bytes, so "ab" is returned.
    while (bad - good > 1) {
        const std::size_t middle = good + (bad - good) / 2;
        (fits(boundaries[middle]) ? good : bad) = middle;
    }
    return std::string(lfText.substr(0, boundaries[good]));
}

std::string oneLine(std::string_view text)
{
    std::string line(text);
    // Replaced one for one, so CR LF becomes two spaces; bytes of multi-byte UTF-8 characters are
    // 0x80 or above and never match.
    for (char &c : line)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return line;
}

} // namespace NoteText
