// Field encoding in code page 936 through glibc's iconv ("CP936", an alias
// of its GBK module, which maps byte 0x80 to the euro sign as Windows does).
//
// Decoding is lossless: every byte that iconv does not turn into a character
// that encodes back to the very same bytes decodes to U+F700 + byte, and the
// encoder turns U+F700..U+F7FF back into that byte, so decode then encode is
// the identity on bytes. Code page 936 maps nothing to U+F700..U+F7FF.
#include "RecordFormat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <vector>

namespace RecordFormat {

namespace {

constexpr int kRemainderThreshold = (kRecordLength + 1) / 2; // 5051

// One pair of iconv descriptors per thread, opened on first use and kept.
struct Converters {
    iconv_t toUtf8 = reinterpret_cast<iconv_t>(-1);
    iconv_t fromUtf8 = reinterpret_cast<iconv_t>(-1);
    Converters()
    {
        toUtf8 = iconv_open("UTF-8", "CP936");
        fromUtf8 = iconv_open("CP936", "UTF-8");
    }
    ~Converters()
    {
        if (toUtf8 != reinterpret_cast<iconv_t>(-1))
            iconv_close(toUtf8);
        if (fromUtf8 != reinterpret_cast<iconv_t>(-1))
            iconv_close(fromUtf8);
    }
    Converters(const Converters &) = delete;
    Converters &operator=(const Converters &) = delete;
};

Converters &converters()
{
    thread_local Converters conv;
    return conv;
}

bool usable(iconv_t cd)
{
    return cd != reinterpret_cast<iconv_t>(-1);
}

bool allAscii(std::string_view s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

void appendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendRaw(std::string &out, unsigned char byte)
{
    appendUtf8(out, kRawByteBase + byte);
}

// Length of the well-formed UTF-8 sequence at s[0..n), or 0 when it is not
// one; its code point goes to *codePoint when asked for.
std::size_t utf8SequenceLength(const unsigned char *s, std::size_t n, char32_t *codePoint = nullptr)
{
    if (n == 0)
        return 0;
    const unsigned char c = s[0];
    std::size_t len;
    char32_t min;
    if (c < 0x80) {
        if (codePoint)
            *codePoint = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    char32_t cp = c & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    if (codePoint)
        *codePoint = cp;
    return len;
}

// True when s holds a UTF-8 code point of the raw-byte range U+F700..U+F7FF
// (EF 9C 80 .. EF 9F BF).
bool isRawAt(const unsigned char *s, std::size_t n)
{
    return n >= 3 && s[0] == 0xEF && s[1] >= 0x9C && s[1] <= 0x9F && (s[2] & 0xC0) == 0x80;
}

unsigned char rawByteAt(const unsigned char *s)
{
    const char32_t cp = (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return static_cast<unsigned char>(cp - kRawByteBase);
}

bool containsRaw(std::string_view utf8)
{
    const auto *s = reinterpret_cast<const unsigned char *>(utf8.data());
    for (std::size_t i = 0; i + 2 < utf8.size(); ++i)
        if (isRawAt(s + i, utf8.size() - i))
            return true;
    return false;
}

// Runs iconv over all of `in`, appending to `out`. Stops at the first
// sequence it cannot convert; returns the number of input bytes consumed.
// The output room starts small and doubles, so that a call that stops
// early (as at every damaged byte of a field) costs little whatever the
// length of the input behind it.
std::size_t iconvSome(iconv_t cd, std::string_view in, std::string &out, bool *stopped)
{
    constexpr std::size_t kFirstRoom = 64;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data());
    std::size_t il = in.size();
    *stopped = false;
    std::size_t room = std::min(il * 4 + 16, kFirstRoom);
    while (il > 0) {
        const std::size_t old = out.size();
        out.resize(old + room);
        char *op = &out[old];
        std::size_t ol = room;
        const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
        out.resize(old + (room - ol));
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                room = std::min(room * 2, il * 4 + 16);
                continue;
            }
            *stopped = true;
            break;
        }
    }
    return in.size() - il;
}

// What code page 936 makes of each character of the Basic Multilingual
// Plane, asked of iconv the first time the process meets the character
// and kept: one iconv call per run of text cost more than everything else
// the encoder does. Threads that ask about the same character at once
// store the same answer.
class BmpEncodings
{
public:
    struct Bytes {
        unsigned char byte[2];
        std::size_t length = 0; // 0: code page 936 cannot hold the character
    };

    // False when no converter could be opened.
    bool lookup(char32_t cp, std::string_view utf8, Bytes *bytes)
    {
        std::uint32_t entry = m_entries[cp].load(std::memory_order_relaxed);
        if (entry == 0) {
            entry = ask(utf8);
            if (entry == 0)
                return false;
            m_entries[cp].store(entry, std::memory_order_relaxed);
        }
        bytes->length = (entry >> 16) & 0xFF;
        bytes->byte[0] = static_cast<unsigned char>(entry >> 8);
        bytes->byte[1] = static_cast<unsigned char>(entry);
        return true;
    }

private:
    static constexpr std::uint32_t kKnown = 1u << 24;

    // The character's entry: kKnown, its length in code page 936 and its
    // bytes; 0 when there is no converter to ask.
    static std::uint32_t ask(std::string_view utf8)
    {
        const iconv_t cd = converters().fromUtf8;
        if (!usable(cd))
            return 0;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        unsigned char out[8];
        char *ip = const_cast<char *>(utf8.data());
        std::size_t il = utf8.size();
        char *op = reinterpret_cast<char *>(out);
        std::size_t ol = sizeof out;
        const bool converted = iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && il == 0;
        const std::size_t written = sizeof out - ol;
        if (!converted || written == 0 || written > 2)
            return kKnown;
        return kKnown | static_cast<std::uint32_t>(written) << 16 | static_cast<std::uint32_t>(out[0]) << 8
            | (written == 2 ? out[1] : 0u);
    }

    std::atomic<std::uint32_t> m_entries[0x10000] = {};
};

BmpEncodings &bmpEncodings()
{
    static BmpEncodings table;
    return table;
}

// Code page 936 bytes of UTF-8 text, for encodeField, ansiLength and
// isEncodable. Raw-byte code points give back their byte, ASCII stays as
// it is, the rest goes through iconv, one call for all the text up to the
// next raw-byte code point; a character iconv cannot convert becomes '?'.
// No character takes more bytes in code page 936 than in UTF-8, so the
// output is sized once, from the text.
struct Encoding {
    std::string bytes;
    bool cutAtStart = true; // a character begins at the output byte the encoder was asked about
    bool lossless = true;   // no character became '?'
};

class FieldEncoder
{
public:
    // `cutAt`: the output byte a cut would drop first, where the encoder
    // notes whether a character begins.
    explicit FieldEncoder(std::string_view utf8, std::size_t cutAt = std::string::npos)
        : m_text(utf8)
        , m_s(reinterpret_cast<const unsigned char *>(utf8.data()))
        , m_cutAt(cutAt)
    {}

    Encoding encode()
    {
        if (allAscii(m_text)) {
            m_out.bytes.assign(m_text);
            return std::move(m_out);
        }
        m_out.bytes.resize(m_text.size() + kSpareRoom);
        std::size_t i = 0;
        while (i < m_text.size()) {
            const std::size_t raw = nextRawByte(i);
            encodeText(i, raw);
            if (raw == m_text.size())
                break;
            appendRawByte(raw);
            i = raw + 3;
        }
        m_out.bytes.resize(m_used);
        return std::move(m_out);
    }

private:
    static constexpr std::size_t kSpareRoom = 16;

    // Raw-byte code points start with 0xEF, which is rare in text.
    std::size_t nextRawByte(std::size_t from) const
    {
        const std::size_t n = m_text.size();
        std::size_t i = from;
        while (i < n) {
            const void *lead = std::memchr(m_s + i, 0xEF, n - i);
            if (!lead)
                return n;
            i = static_cast<std::size_t>(static_cast<const unsigned char *>(lead) - m_s);
            if (isRawAt(m_s + i, n - i))
                return i;
            ++i;
        }
        return n;
    }

    // Text without raw-byte code points: ASCII is the same in code page
    // 936, the rest is converted up to where iconv stops.
    void encodeText(std::size_t from, std::size_t end)
    {
        std::size_t i = from;
        while (i < end)
            i = m_s[i] < 0x80 ? appendAscii(i, end) : appendCharacters(i, end);
    }

    // The run of ASCII from `from`, copied as it is; returns where it ends.
    std::size_t appendAscii(std::size_t from, std::size_t end)
    {
        char *out = room(end - from);
        std::size_t i = from;
        for (; i < end && m_s[i] < 0x80; ++i)
            out[i - from] = static_cast<char>(m_s[i]);
        m_used += i - from;
        return i;
    }

    // Characters past ASCII up to the next ASCII byte, each of the Basic
    // Multilingual Plane looked up; anything else goes to iconv as before.
    std::size_t appendCharacters(std::size_t from, std::size_t end)
    {
        std::size_t i = from;
        while (i < end && m_s[i] >= 0x80) {
            char32_t cp = 0;
            const std::size_t length = utf8SequenceLength(m_s + i, end - i, &cp);
            BmpEncodings::Bytes bytes;
            if ((length != 2 && length != 3) || !bmpEncodings().lookup(cp, m_text.substr(i, length), &bytes))
                return appendConverted(i, end);
            if (bytes.length == 0) {
                i = appendUnencodable(i);
                continue;
            }
            if (m_cutAt >= m_used && m_cutAt < m_used + bytes.length)
                m_out.cutAtStart = m_cutAt == m_used;
            char *out = room(2);
            out[0] = static_cast<char>(bytes.byte[0]);
            out[1] = static_cast<char>(bytes.byte[1]); // past the end of a one-byte character: written over next
            m_used += bytes.length;
            i += length;
        }
        return i;
    }

    // Room for `count` more bytes of output, should a converter ever write
    // more than the text's length.
    char *room(std::size_t count)
    {
        std::string &bytes = m_out.bytes;
        if (m_used + count > bytes.size())
            bytes.resize(std::max(bytes.size() * 2, m_used + count));
        return &bytes[m_used];
    }

    void appendByte(char byte)
    {
        *room(1) = byte;
        ++m_used;
    }

    void appendRawByte(std::size_t at)
    {
        appendByte(static_cast<char>(rawByteAt(m_s + at)));
    }

    // Returns where the conversion stopped, past a character it could not
    // convert.
    std::size_t appendConverted(std::size_t from, std::size_t end)
    {
        const iconv_t cd = converters().fromUtf8;
        if (!usable(cd))
            return appendUnencodable(from);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char *ip = const_cast<char *>(m_text.data() + from);
        std::size_t il = end - from;
        const std::size_t outFrom = m_used;
        std::size_t result;
        for (;;) {
            char *op = room(kSpareRoom);
            std::size_t ol = m_out.bytes.size() - m_used;
            const std::size_t before = ol;
            result = iconv(cd, &ip, &il, &op, &ol);
            m_used += before - ol;
            if (result != static_cast<std::size_t>(-1) || errno != E2BIG)
                break;
            room(m_out.bytes.size()); // doubles it
        }
        markConverted(outFrom);
        const std::size_t i = end - il;
        const bool stopped = result == static_cast<std::size_t>(-1);
        return stopped && i < end ? appendUnencodable(i) : i;
    }

    std::size_t appendUnencodable(std::size_t at)
    {
        appendByte('?');
        m_out.lossless = false;
        const std::size_t length = utf8SequenceLength(m_s + at, m_text.size() - at);
        return at + (length == 0 ? 1 : length);
    }

    // Output of valid characters: 0x81..0xFE lead a two-byte character,
    // every other byte stands alone. Every byte written otherwise is a
    // character of its own.
    void markConverted(std::size_t from)
    {
        if (m_cutAt < from || m_cutAt >= m_used)
            return;
        std::size_t k = from;
        while (k < m_cutAt) {
            const unsigned char c = static_cast<unsigned char>(m_out.bytes[k]);
            k += c >= 0x81 && c <= 0xFE && k + 1 < m_used ? 2 : 1;
        }
        m_out.cutAtStart = k == m_cutAt;
    }

    std::string_view m_text;
    const unsigned char *m_s;
    std::size_t m_cutAt;
    Encoding m_out;
    std::size_t m_used = 0; // bytes of m_out.bytes written
};

// The text of `piece` when iconv turns exactly its bytes into one code
// point (not one of the raw range) that encodes back to the same bytes.
std::optional<std::string> decodeExactly(std::string_view piece)
{
    Converters &conv = converters();
    std::string text;
    bool stopped = false;
    if (iconvSome(conv.toUtf8, piece, text, &stopped) != piece.size() || stopped || text.empty())
        return std::nullopt;
    const auto *t = reinterpret_cast<const unsigned char *>(text.data());
    if (utf8SequenceLength(t, text.size()) != text.size() || isRawAt(t, text.size()))
        return std::nullopt;
    std::string back;
    if (iconvSome(conv.fromUtf8, text, back, &stopped) != text.size() || stopped || back != piece)
        return std::nullopt;
    return text;
}

// Decodes bytes one character at a time: a character counts only when
// decodeExactly takes it; anything else becomes a raw-byte code point.
void decodeByCharacter(std::string_view bytes, std::string &out)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t taken = 0;
        for (std::size_t length = 1; length <= 2 && i + length <= bytes.size() && taken == 0; ++length) {
            if (const std::optional<std::string> text = decodeExactly(bytes.substr(i, length))) {
                out += *text;
                taken = length;
            }
        }
        if (taken == 0) {
            appendRaw(out, static_cast<unsigned char>(bytes[i]));
            taken = 1;
        }
        i += taken;
    }
}

// Without converters every byte past ASCII stands for itself.
std::string decodeAsRawBytes(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else
            appendRaw(out, c);
    }
    return out;
}

// Decodes as much of `rest` as iconv takes in one go and checks that this
// run encodes back to exactly its bytes; a run that does not is decoded
// again character by character. Returns the bytes used; *stopped tells
// that iconv stopped before a byte it cannot take.
std::size_t decodeRun(std::string_view rest, std::string &out, bool *stopped)
{
    Converters &conv = converters();
    std::string text;
    const std::size_t used = iconvSome(conv.toUtf8, rest, text, stopped);
    if (used == 0)
        return 0;
    const std::string_view run = rest.substr(0, used);
    std::string back;
    bool backStopped = false;
    const bool same = !containsRaw(text) && iconvSome(conv.fromUtf8, text, back, &backStopped) == text.size()
        && !backStopped && back == run;
    if (same)
        out += text;
    else
        decodeByCharacter(run, out);
    return used;
}

} // namespace

std::int64_t countRecords(std::int64_t length)
{
    if (length <= 0)
        return 0;
    const std::int64_t whole = length / kRecordLength;
    const std::int64_t rest = length % kRecordLength;
    return whole + (rest >= kRemainderThreshold ? 1 : 0);
}

std::string encodeField(std::string_view utf8, int width)
{
    return encodeFieldWithChecks(utf8, width).bytes;
}

FieldChecks encodeFieldInto(std::string_view utf8, int width, char *field)
{
    const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
    const Encoding encoding = FieldEncoder(utf8, w).encode();
    const std::string &out = encoding.bytes;
    FieldChecks checks;
    checks.textLength = static_cast<std::int64_t>(out.size());
    checks.lossless = encoding.lossless;
    if (w == 0)
        return checks;
    if (out.size() >= w) {
        std::memcpy(field, out.data(), w);
        if (out.size() > w && !encoding.cutAtStart) // a double-byte character straddles the end:
            field[w - 1] = ' ';                     // leave it out whole, a space in its place
    } else {
        std::memcpy(field, out.data(), out.size());
        std::memset(field + out.size(), ' ', w - out.size());
    }
    return checks;
}

EncodedField encodeFieldWithChecks(std::string_view utf8, int width)
{
    EncodedField field;
    field.bytes.resize(width > 0 ? static_cast<std::size_t>(width) : 0);
    static_cast<FieldChecks &>(field) = encodeFieldInto(utf8, width, field.bytes.data());
    return field;
}

std::string decodeField(std::string_view bytes)
{
    if (allAscii(bytes))
        return std::string(bytes);
    const Converters &conv = converters();
    if (!usable(conv.toUtf8) || !usable(conv.fromUtf8))
        return decodeAsRawBytes(bytes);
    std::string out;
    out.reserve(bytes.size() * 3 / 2 + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool stopped = false;
        i += decodeRun(bytes.substr(i), out, &stopped);
        if (stopped && i < bytes.size()) {
            // Not a valid character here (0xFF, a lone lead byte at the end,
            // an undefined pair): the byte stands for itself.
            appendRaw(out, static_cast<unsigned char>(bytes[i]));
            ++i;
        }
    }
    return out;
}

std::string encodeRecord(const Note &note)
{
    std::string bytes;
    bytes.reserve(kRecordLength);
    bytes += encodeField(note.title, kTitleWidth);
    bytes += encodeField(note.scope, kScopeWidth);
    bytes += encodeField(note.body, kBodyWidth);
    return bytes;
}

Note decodeRecord(std::string_view bytes)
{
    std::string padded;
    if (bytes.size() < static_cast<std::size_t>(kRecordLength)) {
        padded.assign(bytes);
        padded.resize(kRecordLength, ' ');
        bytes = padded;
    }
    Note note;
    note.title = decodeField(bytes.substr(0, kTitleWidth));
    note.scope = decodeField(bytes.substr(kTitleWidth, kScopeWidth));
    note.body = decodeField(bytes.substr(kTitleWidth + kScopeWidth, kBodyWidth));
    return note;
}

bool isRawByteCharacter(std::string_view ch)
{
    return ch.size() == 3 && isRawAt(reinterpret_cast<const unsigned char *>(ch.data()), 3);
}

bool holdsRawBytes(std::string_view utf8)
{
    return containsRaw(utf8);
}

bool isWellFormedUtf8(std::string_view bytes)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        // ASCII, the most of any note, eight bytes at a time.
        std::uint64_t eight;
        if (i + 8 <= n && (std::memcpy(&eight, s + i, 8), (eight & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Most characters past ASCII in notes are Chinese: three bytes,
        // led by E1..EC, EE or EF, which take any two continuation bytes.
        if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && i + 2 < n && (s[i + 1] & 0xC0) == 0x80
            && (s[i + 2] & 0xC0) == 0x80) {
            i += 3;
            continue;
        }
        const std::size_t length = utf8SequenceLength(s + i, n - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::int64_t ansiLength(std::string_view utf8)
{
    return static_cast<std::int64_t>(FieldEncoder(utf8).encode().bytes.size());
}

bool isEncodable(std::string_view utf8)
{
    return FieldEncoder(utf8).encode().lossless;
}

std::string trimSpaces(std::string_view text)
{
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && text[b] == ' ')
        ++b;
    while (e > b && text[e - 1] == ' ')
        --e;
    return std::string(text.substr(b, e - b));
}

std::string crLfToLf(std::string_view text)
{
    // A CR or LF that is not part of a CR LF pair (a file written by
    // another program) is no line break here: it becomes its raw-byte code
    // point, so that lfToCrLf gives back exactly the bytes read.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else if (c == '\r' || c == '\n') {
            appendRaw(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

std::string lfToCrLf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::size_t i = 0;
    for (std::size_t lf; (lf = text.find('\n', i)) != std::string_view::npos; i = lf + 1)
        out.append(text.substr(i, lf - i)).append("\r\n");
    out.append(text.substr(i));
    return out;
}

std::optional<std::string> scopeLabel(std::string_view code)
{
    if (code == "0")
        return std::string("0-应用于全程模块或窗体");
    if (code == "1")
        return std::string("1-仅应用于窗体");
    if (code == "2")
        return std::string("2-仅应用于全程模块");
    return std::nullopt;
}

} // namespace RecordFormat
