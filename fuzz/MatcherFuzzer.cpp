// The find matcher on fuzzed notes and queries: searching the record
// bytes finds exactly the notes, titles and body lines that searching
// their decoded text finds, record by record, over a block of records and
// through the file search.
//
// Input: 4 header bytes, then the query and the records, separated by 1E 1E.
//   0  bit 0 case sensitive, bit 1 the query is decoded from record bytes
//      (bytes 1 and 2: where they start in the file, in 64ths of it, and
//      how many), bit 2 the last record is cut to the tail length
//   3  tail length, in 40-byte steps (an ignored or a counted short record)
// Records are separated by 1D 1D and padded with spaces to 10101 bytes.
#include "FuzzSupport.h"

#include "NoteMatcher.h"
#include "NoteSearch.h"
#include "RecordFormat.h"

#include <algorithm>
#include <atomic>

namespace {

using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

constexpr std::size_t kMaxRecords = 6;

std::string foldAsciiLetters(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c | 0x20);
    return text;
}

// The query as the find window takes it; what it can never find finds nothing.
bool queryCanFind(std::string_view query)
{
    return !query.empty() && query.find_first_of("\r\n") == std::string_view::npos && RecordFormat::isEncodable(query);
}

// The definition, on decoded text: the title trimmed, the body trimmed with
// CR LF as line breaks; the first body line that holds the query.
std::optional<FoundNote> findInDecodedText(std::string_view record, int number, std::string_view query,
                                           bool caseSensitive)
{
    const Note note = RecordFormat::decodeRecord(record);
    const std::string title = RecordFormat::trimSpaces(note.title);
    const std::string body = RecordFormat::trimSpaces(RecordFormat::crLfToLf(note.body));
    auto fold = [caseSensitive](std::string text) { return caseSensitive ? text : foldAsciiLetters(std::move(text)); };
    const std::string wanted = fold(std::string(query));

    FoundNote found;
    found.number = number;
    found.title = title;
    bool inBody = false;
    std::size_t lineStart = 0;
    while (lineStart <= body.size() && !inBody) {
        std::size_t lineEnd = body.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = body.size();
        const std::string line = body.substr(lineStart, lineEnd - lineStart);
        if (fold(line).find(wanted) != std::string::npos) {
            found.line = RecordFormat::trimSpaces(line);
            inBody = true;
        }
        lineStart = lineEnd + 1;
    }
    if (!inBody && fold(title).find(wanted) == std::string::npos)
        return std::nullopt;
    return found;
}

std::string describe(const std::optional<FoundNote> &note)
{
    return note ? std::to_string(note->number) + " [" + note->title + "] [" + note->line + "]" : "nothing";
}

void checkSameFind(const std::optional<FoundNote> &bytes, const std::optional<FoundNote> &text)
{
    if (bytes == text)
        return;
    Fuzz::checkSame(describe(bytes), describe(text), "byte search == search of the decoded text", __FILE__, __LINE__);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const Fuzz::ScratchFolder folder;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    unsigned char h[4] = {};
    std::copy_n(input.begin(), std::min<std::size_t>(input.size(), 4), h);
    input.remove_prefix(std::min<std::size_t>(input.size(), 4));
    const bool caseSensitive = h[0] & 1;
    const auto parts = Fuzz::splitParts(input, "\x1E\x1E", 2);
    const std::size_t tail = 1 + std::size_t(h[3]) * 40 % (kRecordLength - 1);
    const std::string file = Fuzz::notesFileFromPieces(Fuzz::part(parts, 1), kMaxRecords,
                                                       h[0] & 4 ? std::optional<std::size_t>(tail) : std::nullopt);
    std::string query(Fuzz::part(parts, 0));
    if ((h[0] & 2) && !file.empty())
        query = RecordFormat::decodeField(std::string_view(file).substr(file.size() * (h[1] % 64) / 64, h[2]));

    const NoteMatcher matcher(query, caseSensitive);
    FUZZ_CHECK(matcher.canMatch() == queryCanFind(query));
    const int count = static_cast<int>(RecordFormat::countRecords(static_cast<std::int64_t>(file.size())));

    std::vector<FoundNote> expected;
    for (int n = 1; n <= count; ++n) {
        const std::string_view record =
            std::string_view(file).substr(static_cast<std::size_t>(RecordFormat::recordOffset(n)), kRecordLength);
        const std::optional<FoundNote> byText =
            matcher.canMatch() ? findInDecodedText(record, n, query, caseSensitive) : std::nullopt;
        checkSameFind(matcher.matchRecord(record, n), byText);
        if (byText)
            expected.push_back(*byText);
    }

    std::vector<FoundNote> inBlock;
    const std::size_t counted = std::min(file.size(), static_cast<std::size_t>(RecordFormat::recordOffset(count + 1)));
    matcher.matchRecords(std::string_view(file).substr(0, counted), 1, inBlock);
    FUZZ_CHECK(inBlock == expected);

    const std::string path = folder.file("Function.ddt");
    FUZZ_CHECK(Fuzz::writeFile(path, file));
    std::vector<FoundNote> inFile;
    const std::atomic<bool> cancel{false};
    const NoteSearch::Outcome outcome =
        NoteSearch::searchFile(path, matcher, cancel, [&inFile](const std::vector<FoundNote> &batch) {
            inFile.insert(inFile.end(), batch.begin(), batch.end());
        });
    FUZZ_CHECK(!outcome.error && !outcome.cancelled);
    FUZZ_CHECK(inFile == expected);
    return 0;
}
