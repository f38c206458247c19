// The byte layout of Function.ddt: a headerless array of fixed 10101-byte
// records, each holding a title, a scope code and a body as text in code
// page 936, padded with spaces.
#pragma once

#include "Note.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace RecordFormat {

constexpr int kTitleWidth = 100;
constexpr int kScopeWidth = 1;
constexpr int kBodyWidth = 10000;
constexpr int kRecordLength = kTitleWidth + kScopeWidth + kBodyWidth; // 10101
constexpr int kMaxRecords = 32767;                                    // record numbers are 16-bit signed

// Byte offset of record n (n >= 1).
constexpr std::int64_t recordOffset(int n)
{
    return static_cast<std::int64_t>(n - 1) * kRecordLength;
}

// Number of records a file of `length` bytes holds: length / 10101 rounded
// to the nearest integer, so a trailing piece of 5051 bytes or more counts
// as a record. Not clamped: the caller checks it against kMaxRecords.
std::int64_t countRecords(std::int64_t length);

// Text is UTF-8 everywhere outside this file. Bytes that are not a valid
// code page 936 character decode to U+F700 + byte and encode back to the
// same byte, so a field that nobody edits survives a round trip unchanged.
constexpr char32_t kRawByteBase = 0xF700;

// Exactly `width` bytes: the text in code page 936, padded with 0x20 or cut
// at `width`. A double-byte character that would straddle the end is left
// out whole and its place filled with a space. A character code page 936
// cannot hold is stored as '?'.
std::string encodeField(std::string_view utf8, int width);

// ansiLength and isEncodable of a text, told by the pass that encodes it.
struct FieldChecks {
    std::int64_t textLength = 0; // ansiLength(utf8)
    bool lossless = true;        // isEncodable(utf8)
};

// encodeField, ansiLength and isEncodable of one text, in one pass over it.
struct EncodedField : FieldChecks {
    std::string bytes; // encodeField(utf8, width)
};
EncodedField encodeFieldWithChecks(std::string_view utf8, int width);

// encodeFieldWithChecks with the field's bytes written to `field`, which
// has room for `width` bytes.
FieldChecks encodeFieldInto(std::string_view utf8, int width, char *field);

// The text of a field's bytes, filler spaces included.
std::string decodeField(std::string_view bytes);

// The length of the UTF-8 sequence a lead byte starts (1 for a byte that
// starts none).
constexpr std::size_t utf8Length(unsigned char lead)
{
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// True when the UTF-8 character `ch` is a raw-byte character (U+F700 +
// byte), and when a text holds one: bytes of the file that are no code
// page 936 text.
bool isRawByteCharacter(std::string_view ch);
bool holdsRawBytes(std::string_view utf8);

// True when the bytes are UTF-8 as RFC 3629 has it: no overlong forms,
// no surrogates, nothing past U+10FFFF.
bool isWellFormedUtf8(std::string_view bytes);

// Length of the text in code page 936 bytes, as encodeField would write it
// before padding or cutting.
std::int64_t ansiLength(std::string_view utf8);

// True when every character of the text has a code page 936 encoding
// (raw-byte code points count as encodable).
bool isEncodable(std::string_view utf8);

// A record's 10101 bytes: title, scope code and body, each as
// encodeField writes it.
std::string encodeRecord(const Note &note);

// The note a record's bytes hold. Bytes missing at the end (a counted short
// last record) read as spaces.
Note decodeRecord(std::string_view bytes);

// Removes leading and trailing U+0020 only.
std::string trimSpaces(std::string_view text);

// Line breaks: CR LF in the file, LF in the editing widgets. A lone CR or
// LF in the file is no line break: it is shown as its raw-byte code point.
std::string crLfToLf(std::string_view text);
std::string lfToCrLf(std::string_view text);

// "0-应用于全程模块或窗体", "1-仅应用于窗体", "2-仅应用于全程模块" for the
// codes "0", "1", "2" (compared exactly); no label for anything else.
std::optional<std::string> scopeLabel(std::string_view code);

} // namespace RecordFormat
