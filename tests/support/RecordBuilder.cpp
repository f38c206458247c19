/*
 * Builds record bytes and notes for tests, and reads them back for failure messages. Widths and
 * encoding come from RecordFormat, so the bytes follow the store's layout. serialNote and
 * serialOfRecord are a pair: the first starts the title with a serial number, the second finds it
 * in the record's first seven bytes.
 */
#include "RecordBuilder.h"

#include "RecordFormat.h"

#include <cstdio>

namespace TestSupport {

namespace {

std::string twoDigits(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d", n % 100);
    return text;
}

} // namespace

std::string padWithSpaces(std::string bytes, std::size_t width)
{
    // resize counts bytes, so a cut can split a multi-byte character.
    bytes.resize(width, ' ');
    return bytes;
}

std::string rawRecord(const std::string &title, const std::string &scope, const std::string &body)
{
    return padWithSpaces(title, RecordFormat::kTitleWidth) + padWithSpaces(scope, RecordFormat::kScopeWidth)
        + padWithSpaces(body, RecordFormat::kBodyWidth);
}

std::string encodeRecords(const std::vector<Note> &notes)
{
    std::string bytes;
    bytes.reserve(notes.size() * RecordFormat::kRecordLength);
    for (const Note &note : notes)
        bytes += RecordFormat::encodeRecord(note);
    return bytes;
}

std::string joinRecords(const std::vector<std::string> &records)
{
    std::string joined;
    for (const std::string &record : records)
        joined += record;
    return joined;
}

std::vector<Note> numberedNotes(int n)
{
    std::vector<Note> notes;
    for (int i = 1; i <= n; ++i)
        notes.push_back({"title " + std::to_string(i), std::to_string((i - 1) % 3), "body " + std::to_string(i)});
    return notes;
}

Note serialNote(int serial, bool fillBody)
{
    char number[16];
    // serialOfRecord reads exactly six digits, so only serials from 0 to 999999 come back
    // unchanged.
    std::snprintf(number, sizeof number, "%06d", serial);
    Note note;
    note.title = std::string("#") + number + " 笔记标题：读取文件 " + number;
    note.scope = std::to_string(serial % 3);
    const auto line = [&](int n) {
        return std::string("' 第") + number + "号笔记，第" + twoDigits(n) + "行：Open 文件 For Binary As #"
            + twoDigits(n) + "\r\n";
    };
    std::int64_t bodyBytes = 0;
    // Writes at least three lines; with fillBody it goes on until the field is full, and the last
    // line may run past the width. Length is counted with ansiLength because the strings here are
    // UTF-8, where a Chinese character takes three bytes, not the two of code page 936.
    for (int n = 0; n < 3 || (fillBody && bodyBytes < RecordFormat::kBodyWidth); ++n) {
        const std::string text = line(n);
        note.body += text;
        bodyBytes += RecordFormat::ansiLength(text);
    }
    return note;
}

int serialOfRecord(const std::string &recordBytes)
{
    if (recordBytes.size() < 7 || recordBytes[0] != '#')
        return -1;
    int serial = 0;
    for (std::size_t i = 1; i <= 6; ++i) {
        const char digit = recordBytes[i];
        if (digit < '0' || digit > '9')
            return -1;
        // "#000042" gives 42; what follows the sixth digit is not looked at.
        serial = serial * 10 + (digit - '0');
    }
    return serial;
}

std::string firstDifference(const std::optional<std::string> &found, const std::optional<std::string> &expected)
{
    if (!found || !expected)
        return std::string(found ? "the file exists" : "the file is absent") + ", expected "
            + (expected ? "a file" : "none");
    std::size_t at = 0;
    // When one file is the beginning of the other, this stops at the shorter length, which is then
    // reported as the difference.
    while (at < found->size() && at < expected->size() && (*found)[at] == (*expected)[at])
        ++at;
    if (at == found->size() && at == expected->size())
        return "no difference";
    // Records are reported from 1 but bytes within them from 0: five bytes past the first record's
    // end is record 2, byte 5.
    const std::size_t record = at / RecordFormat::kRecordLength;
    return std::to_string(found->size()) + " bytes where " + std::to_string(expected->size())
        + " are expected; first difference at byte " + std::to_string(at) + " (record " + std::to_string(record + 1)
        + ", byte " + std::to_string(at % RecordFormat::kRecordLength) + ")";
}

} // namespace TestSupport
