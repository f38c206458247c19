// The record codec on any bytes: a field's bytes decode to UTF-8 text that
// encodes back to exactly those bytes; encoding any text fills exactly
// the field's width and cuts only at its end; the record count follows
// the rounding rule for every length.
//
// The input is used three ways: as the bytes of a field and of a record,
// as text (UTF-8 or not) to encode, and its first 6 bytes as a file length.
#include "FuzzSupport.h"
#include "Utf8.h"

#include "RecordFormat.h"

#include <cmath>

namespace {

using namespace RecordFormat;

void checkFieldRoundTrip(std::string_view bytes)
{
    const std::string text = decodeField(bytes);
    FUZZ_CHECK(TestSupport::isWellFormedUtf8(text));
    FUZZ_CHECK(isEncodable(text));
    FUZZ_CHECK(ansiLength(text) == static_cast<std::int64_t>(bytes.size()));
    FUZZ_CHECK_SAME(encodeField(text, static_cast<int>(bytes.size())), bytes);
    // Line breaks as the editor shows them, and back.
    FUZZ_CHECK_SAME(encodeField(lfToCrLf(crLfToLf(text)), static_cast<int>(bytes.size())), bytes);
}

void checkRecordRoundTrip(std::string_view bytes)
{
    std::string record(bytes.substr(0, kRecordLength));
    record.resize(kRecordLength, ' '); // missing bytes read as spaces
    const Note note = decodeRecord(bytes.substr(0, kRecordLength));
    FUZZ_CHECK_SAME(encodeRecord(note), record);
}

bool isLeadByte(char byte)
{
    const auto b = static_cast<unsigned char>(byte);
    return b >= 0x81 && b <= 0xFE;
}

// Exactly `width` bytes: the whole encoding padded with spaces, or its
// first `width` bytes, the last one a space in place of a cut lead byte.
void checkEncodeFits(std::string_view text, int width)
{
    const std::string field = encodeField(text, width);
    FUZZ_CHECK(field.size() == static_cast<std::size_t>(width));
    const std::int64_t length = ansiLength(text);
    const std::string whole = encodeField(text, static_cast<int>(length));
    if (length <= width) {
        FUZZ_CHECK_SAME(field, whole + std::string(static_cast<std::size_t>(width - length), ' '));
        return;
    }
    const auto w = static_cast<std::size_t>(width);
    FUZZ_CHECK_SAME(std::string_view(field).substr(0, w - 1), std::string_view(whole).substr(0, w - 1));
    FUZZ_CHECK(field[w - 1] == whole[w - 1] || (field[w - 1] == ' ' && isLeadByte(whole[w - 1])));
}

// Length / 10101 in double precision, rounded to the nearest integer.
void checkCount(std::int64_t length)
{
    const std::int64_t count = countRecords(length);
    FUZZ_CHECK(count == static_cast<std::int64_t>(std::llround(static_cast<double>(length) / kRecordLength)));
    FUZZ_CHECK(countRecords(length + 1) - count == ((length + 1) % kRecordLength == 5051 ? 1 : 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    checkFieldRoundTrip(input.substr(0, kBodyWidth));
    checkRecordRoundTrip(input);

    const std::string_view text = input.substr(0, 3 * kBodyWidth);
    const int someWidth = size > 0 ? 1 + data[0] % 120 : 1;
    for (const int width : {kScopeWidth, 2, 3, someWidth, kTitleWidth, kBodyWidth})
        checkEncodeFits(text, width);

    std::int64_t length = 0;
    for (std::size_t i = 0; i < 6 && i < size; ++i)
        length |= std::int64_t(data[i]) << (8 * i);
    checkCount(length);
    checkCount(static_cast<std::int64_t>(size));
    return 0;
}
