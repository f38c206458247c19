// The field encoder against the per-character encoder it replaced, kept
// here as the reference: on random texts of every kind of character the
// store meets (ASCII, CR LF, double-byte characters, the euro sign,
// raw-byte characters, characters code page 936 cannot hold, damaged
// UTF-8) and at every width around their length, so that cuts fall
// inside double-byte characters too, both give the very same bytes.
#include "RecordFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <random>
#include <string>
#include <vector>

using namespace RecordFormat;

namespace {

namespace reference {

// Gives the length, 1 to 4, of the well-formed character at s, or 0 when the bytes are malformed
// or end too early. encode() takes 0 to mean a single damaged byte.
std::size_t utf8SequenceLength(const unsigned char *s, std::size_t n)
{
    if (n == 0)
        return 0;
    const unsigned char c = s[0];
    std::size_t len;
    char32_t min;
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 could begin nothing but overlong forms, so they drop to the final branch and
    // give 0, as stray continuation bytes do.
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
    // The mask keeps the lead byte's payload bits: for len 3 it is 0x0F, so 0xE4 contributes 4.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms, values past the end of Unicode and surrogates. ED A0 80 passes the
    // byte checks but decodes to 0xD800, so it gives 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool isRawAt(const unsigned char *s, std::size_t n)
{
    // Matches the three-byte forms EF 9C 80 to EF 9F BF, that is U+F700 to U+F7FF, one character
    // for each of the 256 byte values.
    return n >= 3 && s[0] == 0xEF && s[1] >= 0x9C && s[1] <= 0x9F && (s[2] & 0xC0) == 0x80;
}

// Appends to out what iconv can convert and returns how many input bytes that took. stopped
// becomes true when iconv refuses the next character, and stays false when it merely ran out of
// room.
std::size_t iconvSome(iconv_t cd, std::string_view in, std::string &out, bool *stopped)
{
    // The descriptor is shared by every call, so its conversion state is put back to the initial
    // one first.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data());
    std::size_t il = in.size();
    *stopped = false;
    std::size_t room = std::min<std::size_t>(il * 4 + 16, 64);
    while (il > 0) {
        const std::size_t old = out.size();
        out.resize(old + room);
        char *op = &out[old];
        std::size_t ol = room;
        const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
        // ol is the room iconv left unused. Cutting it off keeps the bytes converted before a stop
        // and leaves no filler behind them.
        out.resize(old + (room - ol));
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                // iconv has already moved ip and il past what it converted, so the next turn goes
                // on from there with a larger buffer.
                room = std::min(room * 2, il * 4 + 16);
                continue;
            }
            *stopped = true;
            break;
        }
    }
    return in.size() - il;
}

struct Encoding {
    std::string bytes;
    // Runs parallel to bytes: 1 where a character begins, 0 at the second byte of a double-byte
    // character. encodeField() reads it to see whether a cut splits a character.
    std::vector<char> starts;
    bool lossless = true;
};

// Walks the text: raw-byte characters, ASCII runs, and iconv over the rest
// up to each character it cannot convert, marking where characters begin.
Encoding encode(iconv_t cd, std::string_view text)
{
    Encoding out;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    auto single = [&](char byte) {
        out.bytes += byte;
        out.starts.push_back(1);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (isRawAt(s + i, text.size() - i)) {
            const char32_t cp = (char32_t(s[i] & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            single(static_cast<char>(cp - kRawByteBase));
            i += 3;
            continue;
        }
        // The run ends at the next raw-byte character, so iconv is never handed one.
        std::size_t end = i;
        while (end < text.size() && !isRawAt(s + end, text.size() - end))
            ++end;
        while (i < end) {
            if (s[i] < 0x80) {
                single(static_cast<char>(s[i]));
                ++i;
                continue;
            }
            const std::size_t from = out.bytes.size();
            bool stopped = false;
            i += iconvSome(cd, text.substr(i, end - i), out.bytes, &stopped);
            // Marks the bytes just appended. A byte from 0x81 to 0xFE with another after it leads
            // a pair and gets 1 and 0; any other byte stands alone.
            for (std::size_t k = from; k < out.bytes.size();) {
                const unsigned char c = static_cast<unsigned char>(out.bytes[k]);
                out.starts.push_back(1);
                if (c >= 0x81 && c <= 0xFE && k + 1 < out.bytes.size()) {
                    out.starts.push_back(0);
                    k += 2;
                } else {
                    k += 1;
                }
            }
            if (stopped && i < end) {
                single('?');
                out.lossless = false;
                // A well-formed character without an encoding costs one question mark for its
                // whole length, while damage costs one for each byte: C0 80 becomes two.
                const std::size_t length = utf8SequenceLength(s + i, text.size() - i);
                i += length == 0 ? 1 : length;
            }
        }
    }
    return out;
}

std::string encodeField(iconv_t cd, std::string_view text, int width)
{
    // Returning here also keeps w at 1 or more, which the index w - 1 below relies on.
    if (width <= 0)
        return std::string();
    Encoding encoding = encode(cd, text);
    std::string &out = encoding.bytes;
    const auto w = static_cast<std::size_t>(width);
    if (out.size() > w) {
        // A 0 at w means the cut would leave a lead byte alone in the last place, so a space takes
        // it. A lone double-byte character at width 1 becomes one space. The index is valid
        // because there are more than w bytes.
        if (!encoding.starts[w])
            out[w - 1] = ' ';
        out.resize(w);
    } else {
        out.append(w - out.size(), ' ');
    }
    return out;
}

} // namespace reference

std::string rawChar(unsigned char byte)
{
    // The reverse of the decoding in encode(): the code point is spread by hand over the three
    // bytes of its UTF-8 form.
    const char32_t cp = kRawByteBase + byte;
    return {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
}

// Pieces that random texts are made of, with what makes each one matter.
std::string randomPiece(std::mt19937 &rng)
{
    static const std::vector<std::string> kPieces = {
        "a",
        "Sub Main",
        "Private Function ReadRecord(ByVal n As Integer) As String", // longer than a 16-byte block
        " ",
        "  ",
        "\r\n",
        "\r",
        "\n",
        "\t",
        "?",
        "中",
        "文件",
        "記",
        "€",
        "·",
        "ü",
        "￥",
        "、",
        "。",
        "　", // double-byte, the euro sign's one byte, full-width
        "\xF0\x9F\x98\x80",
        "\xE0\xB8\x81",
        "\xEA\xB0\x80",
        "\xEF\x9B\xBF",
        "\xEF\xA0\x80", // no code page 936 encoding
        "\x80",
        "\xBF",
        "\xE4",
        "\xE4\xB8",
        "\xC0\x80",
        "\xED\xA0\x80",
        "\xF8\x88\x80\x80\x80",
        "\xFF", // damaged UTF-8
        "\xEF\x9C",
        "\xEF\x9C\x41", // a raw-byte character cut short
    };
    std::uniform_int_distribution<int> kind(0, 3);
    // One piece in four is a raw-byte character, with all 256 byte values equally likely.
    if (kind(rng) == 0)
        return rawChar(static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 255)(rng)));
    return kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(rng)];
}

std::string randomText(std::mt19937 &rng, std::size_t pieces)
{
    // Pieces are joined without separators, so damaged ones can combine: EF 9C followed by 80
    // makes a whole raw-byte character.
    std::string text;
    for (std::size_t i = 0; i < pieces; ++i)
        text += randomPiece(rng);
    return text;
}

class FieldEncoderIdentity : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_cd = iconv_open("CP936", "UTF-8");
        // iconv_open reports failure as -1 cast to iconv_t, not as a null pointer.
        ASSERT_NE(m_cd, reinterpret_cast<iconv_t>(-1));
    }
    void TearDown() override { iconv_close(m_cd); }

    // Every way the store encodes the text agrees with the reference, at
    // each width given.
    void expectSameAsReference(const std::string &text, const std::vector<int> &widths)
    {
        const reference::Encoding whole = reference::encode(m_cd, text);
        const auto length = static_cast<std::int64_t>(whole.bytes.size());
        ASSERT_EQ(ansiLength(text), length) << testing::PrintToString(text);
        ASSERT_EQ(isEncodable(text), whole.lossless) << testing::PrintToString(text);
        for (const int width : widths) {
            const std::string expected = reference::encodeField(m_cd, text, width);
            ASSERT_EQ(encodeField(text, width), expected) << testing::PrintToString(text) << " width " << width;
            const EncodedField checked = encodeFieldWithChecks(text, width);
            ASSERT_EQ(checked.bytes, expected) << testing::PrintToString(text) << " width " << width;
            // The length and the lossless flag describe the whole text before any cut, so they
            // must be the same at every width.
            ASSERT_EQ(checked.textLength, length);
            ASSERT_EQ(checked.lossless, whole.lossless);
        }
    }

    iconv_t m_cd = reinterpret_cast<iconv_t>(-1);
};

} // namespace

TEST_F(FieldEncoderIdentity, RandomTextsAtWidthsAroundTheirLength)
{
    // The fixed seed makes a failing text come back on the next run with the same standard
    // library.
    std::mt19937 rng(936);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = randomText(rng, std::uniform_int_distribution<std::size_t>(0, 40)(rng));
        const int length = static_cast<int>(reference::encode(m_cd, text).bytes.size());
        std::vector<int> widths = {0, 1, 2, kTitleWidth};
        // For a length of 10 this adds widths 7 to 12: cuts, the exact fit and padding. The lower
        // end stops at 0 for short texts.
        for (int w = std::max(0, length - 3); w <= length + 2; ++w)
            widths.push_back(w);
        widths.push_back(std::uniform_int_distribution<int>(0, length + 1)(rng));
        expectSameAsReference(text, widths);
    }
}

TEST_F(FieldEncoderIdentity, WholeRecordsOfLongTexts)
{
    std::mt19937 rng(10101);
    for (int round = 0; round < 100; ++round) {
        Note note;
        note.title = randomText(rng, std::uniform_int_distribution<std::size_t>(0, 80)(rng));
        note.scope = randomText(rng, std::uniform_int_distribution<std::size_t>(0, 2)(rng));
        note.body = randomText(rng, std::uniform_int_distribution<std::size_t>(2000, 7000)(rng));
        expectSameAsReference(note.body, {kBodyWidth});
        // A record is the title, scope and body fields in this order, with nothing between them.
        EXPECT_EQ(encodeRecord(note),
                  reference::encodeField(m_cd, note.title, kTitleWidth)
                      + reference::encodeField(m_cd, note.scope, kScopeWidth)
                      + reference::encodeField(m_cd, note.body, kBodyWidth));
    }
}
