/*
 * Turns stored field bytes into text to show and pasted text into text to store, with small checks
 * beside them. Bytes from a record are trimmed, decoded and freed of CR LF in that order, while
 * pasted text has its line breaks unified in one pass before it is trimmed. The functions share no
 * state and can be called in any order.
 */
#include "NoteText.h"

#include "RecordFormat.h"

#include <algorithm>
#include <iconv.h>
#include <vector>

namespace Cli {

std::string viewText(std::string_view fieldBytes)
{
    return RecordFormat::crLfToLf(RecordFormat::decodeField(RecordFormat::trimSpaces(fieldBytes)));
}

bool hasLeadingSpaces(std::string_view fieldBytes)
{
    // A field of nothing but spaces gives false, as there is no text for them to stand before.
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
    // Only a CR or the lead byte of the two separators starts a line break;
    // each is looked for again only once passed.
    std::size_t nextCr = plain.find('\r');
    std::size_t nextE2 = plain.find('\xE2');
    // A position already passed is searched for again from `from`. One that reached npos is never
    // below `from`, so a text without CR is scanned for it only once.
    auto nextBreak = [&](std::size_t from) {
        if (nextCr < from)
            nextCr = plain.find('\r', from);
        if (nextE2 < from)
            nextE2 = plain.find('\xE2', from);
        return std::min({nextCr, nextE2, plain.size()});
    };
    std::size_t i = 0;
    for (std::size_t at; (at = nextBreak(i)) < plain.size();) {
        unified.append(plain.substr(i, at - i));
        const std::string_view rest = plain.substr(at);
        // CR LF is tested before the lone CR, or "a\r\nb" would get two line breaks instead of
        // one.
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
            // 0xE2 also leads other characters, such as the euro sign (E2 82 AC): the byte is
            // copied and the rest follows with the next piece.
            unified += rest.front();
            i = at + 1;
        }
    }
    unified.append(plain.substr(i));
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

bool isUtf8(std::string_view text)
{
    const iconv_t check = ::iconv_open("UTF-8", "UTF-8");
    if (check == reinterpret_cast<iconv_t>(-1))
        return true; // no telling: the text is taken as it comes
    std::vector<char> out(text.size() + 4);
    char *in = const_cast<char *>(text.data());
    std::size_t inLeft = text.size();
    char *at = out.data();
    std::size_t outLeft = out.size();
    // A sequence cut short at the end makes iconv fail too, so half a character is not taken as
    // UTF-8.
    const bool whole = ::iconv(check, &in, &inLeft, &at, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0;
    ::iconv_close(check);
    return whole;
}

} // namespace Cli
