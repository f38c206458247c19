/*
 * Rewrites control characters as visible text, either for a whole string or for a stream on its
 * way to another buffer. Both ways go through appendVisible(), which holds back a 0xC2 byte until
 * the next byte tells whether the pair is a C1 control. Whoever calls it must write out a byte
 * still held at the end.
 */
#include "TerminalText.h"

namespace Cli {

namespace {

bool isC0OrDel(unsigned char c)
{
    return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
}

void appendCaret(std::string &out, unsigned char c)
{
    out += '^';
    // Adding 0x40 gives the caret letter: ESC is 0x1B, so 0x5B, '['. DEL would leave the ASCII
    // range and gets '?' instead.
    out += static_cast<char>(c == 0x7F ? '?' : c + 0x40);
}

// Appends `bytes` made visible; *pendingC2 carries a 0xC2 lead byte that
// ended the previous piece.
void appendVisible(std::string &out, std::string_view bytes, bool *pendingC2)
{
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (*pendingC2) {
            *pendingC2 = false;
            // C2 9B becomes "M-" and the caret form of 0x1B, so "M-^[".
            if (c >= 0x80 && c <= 0x9F) {
                out += "M-";
                appendCaret(out, static_cast<unsigned char>(c - 0x80));
                continue;
            }
            // Not a control: the held byte goes out first, and c is then looked at like any other,
            // as it may itself be 0xC2 or a control.
            out += '\xC2';
        }
        if (c == 0xC2)
            *pendingC2 = true;
        else if (isC0OrDel(c))
            appendCaret(out, c);
        else
            out += ch;
    }
}

} // namespace

std::string visibleControls(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    bool pendingC2 = false;
    appendVisible(out, utf8, &pendingC2);
    if (pendingC2)
        out += '\xC2';
    return out;
}

VisibleControlsBuffer::VisibleControlsBuffer(std::streambuf *target)
    : m_target(target)
{}

VisibleControlsBuffer::~VisibleControlsBuffer()
{
    sync();
}

bool VisibleControlsBuffer::put(std::string_view bytes)
{
    std::string out;
    appendVisible(out, bytes, &m_pendingC2);
    return m_target->sputn(out.data(), static_cast<std::streamsize>(out.size()))
        == static_cast<std::streamsize>(out.size());
}

// No put area is ever set, so each single character written arrives here at once.
VisibleControlsBuffer::int_type VisibleControlsBuffer::overflow(int_type ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return put(std::string_view(&c, 1)) ? ch : traits_type::eof();
}

std::streamsize VisibleControlsBuffer::xsputn(const char *s, std::streamsize n)
{
    // The count returned is of the bytes taken in, not of the longer visible form, since callers
    // compare it with n.
    return put(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
}

int VisibleControlsBuffer::sync()
{
    // A held byte goes out before the target is flushed, or text ending in it would lose that
    // byte.
    if (m_pendingC2) {
        m_pendingC2 = false;
        if (m_target->sputc('\xC2') == traits_type::eof())
            return -1;
    }
    return m_target->pubsync();
}

} // namespace Cli
