// The search runs over the record bytes with two anchor bytes of the query
// (its rarest), sixteen positions at a time; a position where both anchors
// sit is compared in full, and only a run of equal bytes is walked through
// the characters of its field. The characters are split exactly as
// RecordFormat's decoder splits them: a double-byte character wherever the
// two bytes decode to one character that encodes back to them (asked of the
// decoder itself, once per process, when a search first comes to walk
// through a field), otherwise one byte. No valid pair ends in a byte below
// 0x40, so trimming spaces and finding CR LF on the bytes agree with doing
// it on the decoded text.
#include "NoteMatcher.h"

#include "RecordFormat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using RecordFormat::kBodyWidth;
using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

namespace {

constexpr std::size_t kBodyStart = kTitleWidth + RecordFormat::kScopeWidth;

bool IsOneCharacter(std::string_view utf8)
{
    if (utf8.empty())
        return false;
    for (std::size_t i = 1; i < utf8.size(); ++i)
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80)
            return false;
    return true;
}

bool DecodesToOneCharacter(std::string_view bytes)
{
    const std::string text = RecordFormat::decodeField(bytes);
    return IsOneCharacter(text) && !RecordFormat::isRawByteCharacter(text);
}

// Which single bytes the decoder takes as characters.
class SingleCharacters
{
public:
    SingleCharacters()
    {
        for (int b = 0; b < 256; ++b)
            m_single[b] = DecodesToOneCharacter(std::string(1, static_cast<char>(b)));
    }
    bool operator()(unsigned char b) const { return m_single[b]; }

private:
    std::array<bool, 256> m_single{};
};

// Which byte pairs the decoder takes as characters. Asking the decoder
// about every pair takes about 15 ms, so only a search that comes to walk
// through the characters of a field builds this, once in a process.
class PairCharacters
{
public:
    PairCharacters()
    {
        for (unsigned row = 0; row < 128; ++row)
            fillRow(row);
        for (int at = 0; at < 128 * 256; ++at)
            if (m_pair[at])
                m_lowestTrail = std::min(m_lowestTrail, at % 256);
    }
    bool operator()(unsigned char lead, unsigned char trail) const
    {
        return lead >= 0x80 && m_pair[(lead - 0x80) * 256 + trail];
    }
    // A byte below this ends no double-byte character, so one starts there.
    unsigned char lowestTrail() const { return static_cast<unsigned char>(m_lowestTrail); }

private:
    // The pairs of lead byte 0x80 + row.
    void fillRow(unsigned row)
    {
        char pair[2] = {static_cast<char>(0x80 + row), 0};
        for (unsigned trail = 0; trail < 256; ++trail) {
            pair[1] = static_cast<char>(trail);
            m_pair[row * 256 + trail] = DecodesToOneCharacter(std::string_view(pair, 2));
        }
    }

    std::array<bool, 128 * 256> m_pair{};
    int m_lowestTrail = 256;
};

// Each built once, on first use, thread-safe.
const SingleCharacters &Singles()
{
    static const SingleCharacters table;
    return table;
}
const PairCharacters &Pairs()
{
    static const PairCharacters table;
    return table;
}

bool IsAsciiLetter(unsigned char c)
{
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// A rough count of each byte in notes (source code and Chinese text): the
// rarer a query byte, the fewer places the search stops at.
int ByteFrequency(unsigned char c)
{
    static const char kLettersByFrequency[] = "etaoinsrhldcumfpgwybvkxjqz";
    if (c == ' ')
        return 250;
    if (c >= 'a' && c <= 'z')
        return 200 - 5 * static_cast<int>(std::strchr(kLettersByFrequency, c) - kLettersByFrequency);
    if (c >= 'A' && c <= 'Z')
        return ByteFrequency(static_cast<unsigned char>(c | 0x20)) / 2;
    if (c == '\r' || c == '\n')
        return 150;
    if (std::strchr("().,\"'=_;:&$#\\-", c) != nullptr && c != 0)
        return 110;
    if (c >= '0' && c <= '9')
        return 90;
    if (c >= 0xA1 && c <= 0xFE)
        return 120; // both bytes of most Chinese characters
    if (c >= 0x81 && c <= 0xA0)
        return 60;
    return 30;
}

} // namespace

// A field's extent within its record once trimmed of spaces.
struct NoteMatcher::Field {
    const SingleCharacters &single = Singles();
    const PairCharacters &pair = Pairs();
    const unsigned char *bytes = nullptr; // the record
    std::size_t begin = 0;
    std::size_t end = 0;
    bool body = false;

    Field(const unsigned char *record, std::size_t from, std::size_t to, bool isBody)
        : bytes(record)
        , begin(from)
        , end(std::max(from, to))
        , body(isBody)
    {
        while (begin < end && bytes[begin] == ' ')
            ++begin;
        // Most of a body is filler: skip it eight bytes at a time.
        static const unsigned char kSpaces[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        while (end - begin >= 8 && std::memcmp(bytes + end - 8, kSpaces, 8) == 0)
            end -= 8;
        while (end > begin && bytes[end - 1] == ' ')
            --end;
    }

    // A character start at or before `at`, near it.
    std::size_t characterStartBefore(std::size_t at) const
    {
        std::size_t i = at;
        while (i > begin && (bytes[i] >= pair.lowestTrail() || bytes[i] == '\n'))
            --i;
        return i;
    }

    // The character that starts at i, as the decoder splits the field.
    CharShape charAt(std::size_t i) const
    {
        const unsigned char c = bytes[i];
        if (body && (c == '\r' || c == '\n')) {
            if (c == '\r' && i + 1 < end && bytes[i + 1] == '\n')
                return {CharKind::LineBreak, 2};
            return {CharKind::Raw, 1};
        }
        if (i + 1 < end && pair(c, bytes[i + 1]))
            return {CharKind::Pair, 2};
        return {single(c) ? CharKind::Single : CharKind::Raw, 1};
    }

    std::string_view text(std::size_t from, std::size_t to) const
    {
        return std::string_view(reinterpret_cast<const char *>(bytes) + from, to - from);
    }
};

NoteMatcher::NoteMatcher(std::string_view query, bool caseSensitive)
{
    if (query.empty() || !RecordFormat::isEncodable(query))
        return;
    for (std::size_t i = 0; i < query.size();) {
        std::size_t next = i + 1;
        while (next < query.size() && (static_cast<unsigned char>(query[next]) & 0xC0) == 0x80)
            ++next;
        const std::string_view ch = query.substr(i, next - i);
        i = next;
        const std::string bytes = RecordFormat::encodeField(ch, static_cast<int>(RecordFormat::ansiLength(ch)));
        const std::optional<CharKind> kind = kindInNotes(ch, bytes);
        if (!kind) {
            m_chars.clear();
            return;
        }
        m_chars.push_back({*kind, static_cast<unsigned char>(bytes.size())});
        for (char b : bytes) {
            const auto c = static_cast<unsigned char>(b);
            const bool folds = !caseSensitive && *kind == CharKind::Single && IsAsciiLetter(c);
            m_bytes.push_back(folds ? static_cast<unsigned char>(c | 0x20) : c);
            m_fold.push_back(folds ? 0x20 : 0);
        }
    }
    if (m_bytes.size() > static_cast<std::size_t>(kBodyWidth))
        m_chars.clear(); // longer than any field
    if (canMatch())
        chooseAnchors();
}

// What a query character is in the fields that show it, from its bytes;
// nothing when no note can show it: a line break (the query is one line),
// a character mapped to its bytes one way only, or the raw-byte character
// of a byte that decodes.
std::optional<NoteMatcher::CharKind> NoteMatcher::kindInNotes(std::string_view ch, const std::string &bytes)
{
    if (ch == "\n" || ch == "\r" || bytes.empty() || bytes.size() > 2)
        return std::nullopt;
    const std::string shown = RecordFormat::decodeField(bytes);
    if (bytes.size() == 2)
        return shown == ch ? std::optional<CharKind>(CharKind::Pair) : std::nullopt;
    if (shown == ch)
        return Singles()(static_cast<unsigned char>(bytes[0])) ? CharKind::Single : CharKind::Raw;
    if (RecordFormat::crLfToLf(shown) == ch)
        return CharKind::Raw; // a lone CR or LF in a body
    return std::nullopt;
}

void NoteMatcher::chooseAnchors()
{
    // Common Chinese characters share a few dozen lead bytes but spread
    // over all trail bytes: a trail byte makes the better anchor.
    std::vector<bool> leads(m_bytes.size(), false);
    for (std::size_t i = 0, at = 0; i < m_chars.size(); at += m_chars[i].length, ++i)
        leads[at] = m_chars[i].kind == CharKind::Pair;
    auto frequency = [&](std::size_t at) {
        const unsigned char c = m_bytes[at];
        const int count =
            m_fold[at] ? ByteFrequency(c) + ByteFrequency(static_cast<unsigned char>(c & ~0x20)) : ByteFrequency(c);
        return leads[at] ? count + 20 : count;
    };
    std::size_t first = 0;
    for (std::size_t i = 1; i < m_bytes.size(); ++i)
        if (frequency(i) < frequency(first))
            first = i;
    std::size_t second = first;
    for (std::size_t i = 0; i < m_bytes.size(); ++i) {
        if (i == first)
            continue;
        if (second == first || frequency(i) < frequency(second)
            || (frequency(i) == frequency(second)
                && std::max(i, first) - std::min(i, first) > std::max(second, first) - std::min(second, first)))
            second = i;
    }
    m_anchor[0] = first;
    m_anchor[1] = second;
}

bool NoteMatcher::bytesMatchAt(const unsigned char *at) const
{
    for (std::size_t j = 0; j < m_bytes.size(); ++j)
        if ((at[j] | m_fold[j]) != m_bytes[j])
            return false;
    return true;
}

// The first position at or after `from` where the query's bytes start.
std::size_t NoteMatcher::nextCandidate(const unsigned char *bytes, std::size_t size, std::size_t from) const
{
    const std::size_t length = m_bytes.size();
    if (size < length || from > size - length)
        return kNone;
    const std::size_t last = size - length; // last possible start
    std::size_t i = from;
#if defined(__SSE2__)
    const std::size_t a0 = m_anchor[0];
    const std::size_t a1 = m_anchor[1];
    const __m128i want0 = _mm_set1_epi8(static_cast<char>(m_bytes[a0]));
    const __m128i fold0 = _mm_set1_epi8(static_cast<char>(m_fold[a0]));
    const __m128i want1 = _mm_set1_epi8(static_cast<char>(m_bytes[a1]));
    const __m128i fold1 = _mm_set1_epi8(static_cast<char>(m_fold[a1]));
    auto hits = [&](std::size_t at) {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at + a0));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at + a1));
        return _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(b0, fold0), want0),
                             _mm_cmpeq_epi8(_mm_or_si128(b1, fold1), want1));
    };
    auto firstMatchIn = [&](std::size_t at, unsigned mask) -> std::size_t {
        while (mask != 0) {
            const std::size_t p = at + static_cast<std::size_t>(__builtin_ctz(mask));
            if (bytesMatchAt(bytes + p))
                return p;
            mask &= mask - 1;
        }
        return kNone;
    };
    // Two blocks of sixteen per turn: one test for both in the common case
    // of no anchor pair at all.
    for (; i <= last && last - i >= 31; i += 32) {
        const __m128i low = hits(i);
        const __m128i high = hits(i + 16);
        if (_mm_movemask_epi8(_mm_or_si128(low, high)) == 0)
            continue;
        std::size_t p = firstMatchIn(i, static_cast<unsigned>(_mm_movemask_epi8(low)));
        if (p == kNone)
            p = firstMatchIn(i + 16, static_cast<unsigned>(_mm_movemask_epi8(high)));
        if (p != kNone)
            return p;
    }
    for (; i <= last && last - i >= 15; i += 16) {
        const std::size_t p = firstMatchIn(i, static_cast<unsigned>(_mm_movemask_epi8(hits(i))));
        if (p != kNone)
            return p;
    }
#endif
    for (; i <= last; ++i)
        if (bytesMatchAt(bytes + i))
            return i;
    return kNone;
}

// True when the query's characters are the field's characters from `at`
// on. `cursor`, a character start at or before `at`, moves forward, so the
// candidates of one field are walked through once in all.
bool NoteMatcher::charsMatchAt(const Field &field, std::size_t &cursor, std::size_t at) const
{
    if (at < field.begin || at + m_bytes.size() > field.end)
        return false;
    cursor = std::max(cursor, field.characterStartBefore(at));
    while (cursor < at)
        cursor += field.charAt(cursor).length;
    if (cursor != at)
        return false;
    std::size_t i = at;
    for (const CharShape &want : m_chars) {
        const CharShape got = field.charAt(i);
        if (got.kind != want.kind || got.length != want.length)
            return false;
        i += got.length;
    }
    return true;
}

std::optional<FoundNote> NoteMatcher::matchFrom(const unsigned char *record, std::size_t size, int number,
                                                std::size_t from) const
{
    size = std::min<std::size_t>(size, kRecordLength);
    const Field title(record, 0, std::min<std::size_t>(size, kTitleWidth), false);
    const Field body(record, kBodyStart, size, true);
    std::size_t titleCursor = 0;
    std::size_t bodyCursor = 0;
    bool inTitle = false;
    std::size_t bodyHit = kNone;
    for (std::size_t at = nextCandidate(record, size, from); at != kNone; at = nextCandidate(record, size, at + 1)) {
        if (at < kTitleWidth) {
            if (!inTitle && charsMatchAt(title, titleCursor, at))
                inTitle = true;
        } else if (charsMatchAt(body, bodyCursor, at)) {
            bodyHit = at;
            break;
        }
    }
    if (!inTitle && bodyHit == kNone)
        return std::nullopt;

    FoundNote found;
    found.number = number;
    found.title = RecordFormat::decodeField(title.text(title.begin, title.end));
    if (bodyHit != kNone) {
        // A CR byte followed by an LF byte is always a line break: neither
        // can end a double-byte character.
        const std::string_view before = body.text(body.begin, bodyHit);
        const std::size_t lastBreak = before.rfind("\r\n");
        const std::size_t lineBegin = lastBreak == std::string_view::npos ? body.begin : body.begin + lastBreak + 2;
        const std::string_view after = body.text(bodyHit, body.end);
        const std::size_t nextBreak = after.find("\r\n");
        const std::size_t lineEnd = nextBreak == std::string_view::npos ? body.end : bodyHit + nextBreak;
        found.line =
            RecordFormat::trimSpaces(RecordFormat::crLfToLf(RecordFormat::decodeField(body.text(lineBegin, lineEnd))));
    }
    return found;
}

std::optional<FoundNote> NoteMatcher::matchRecord(std::string_view record, int number) const
{
    if (!canMatch())
        return std::nullopt;
    return matchFrom(reinterpret_cast<const unsigned char *>(record.data()), record.size(), number, 0);
}

void NoteMatcher::matchRecords(std::string_view records, int firstNumber, std::vector<FoundNote> &found) const
{
    if (!canMatch())
        return;
    const auto *bytes = reinterpret_cast<const unsigned char *>(records.data());
    const std::size_t size = records.size();
    std::size_t from = 0;
    std::size_t at;
    // Only a record where the query's bytes stand is looked at more closely.
    while ((at = nextCandidate(bytes, size, from)) != kNone) {
        const std::size_t index = at / kRecordLength;
        const std::size_t start = index * kRecordLength;
        if (auto note = matchFrom(bytes + start, size - start, firstNumber + static_cast<int>(index), at - start))
            found.push_back(std::move(*note));
        from = start + kRecordLength;
    }
}
