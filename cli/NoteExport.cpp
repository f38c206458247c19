/*
 * Writes the notes of a snapshot to a stream as JSON or Markdown. Both exports hand their opening
 * text and a function for one record to writeNotes, which builds the text of whole blocks in
 * parallel, one string per block, and writes the strings in file order. The StoreError returned is
 * the one forEachBatch reports; a failed write shows only in the stream's own state.
 */
#include "NoteExport.h"

#include "Base64.h"
#include "NoteText.h"
#include "Processors.h"
#include "RecordFormat.h"

#include <algorithm>
#include <vector>

namespace Cli {

namespace {

using RecordFormat::kBodyWidth;
using RecordFormat::kScopeWidth;
using RecordFormat::kTitleWidth;

// Views into the record handed to fieldsOf, good only as long as its bytes are.
struct Fields {
    std::string_view title;
    std::string_view scope;
    std::string_view body;
};

Fields fieldsOf(std::string_view record)
{
    return {record.substr(0, kTitleWidth), record.substr(kTitleWidth, kScopeWidth),
            record.substr(kTitleWidth + kScopeWidth, kBodyWidth)};
}

void appendKey(std::string &out, const char *key)
{
    // The key goes out unescaped, so it must hold no quote, backslash or control character.
    out += '"';
    out += key;
    out += "\": ";
}

void appendBase64(std::string &out, std::string_view bytes)
{
    out += '"';
    out += toBase64(bytes);
    out += '"';
}

// The shown texts must be made as the import makes them: NoteReader decodes a bytes field, with
// viewText for title and body and decodeField for the scope, and refuses the note when the result
// differs from the plain field.
void appendNoteJson(std::string &out, std::string_view record)
{
    const Fields f = fieldsOf(record);
    out += "  {";
    appendKey(out, JsonKey::kTitle);
    appendJsonString(out, NoteText::viewText(f.title));
    out += ", ";
    appendKey(out, JsonKey::kScope);
    appendJsonString(out, RecordFormat::decodeField(f.scope));
    out += ", ";
    appendKey(out, JsonKey::kBody);
    appendJsonString(out, NoteText::viewText(f.body));
    if (NoteText::hasLeadingSpaces(f.title)) {
        out += ", ";
        appendKey(out, JsonKey::kTitleBytes);
        appendBase64(out, f.title);
    }
    // Without these bytes the import refuses a scope that is not a scope code; with them it takes
    // the field from the bytes and skips that test.
    if (!NoteText::isScopeCode(f.scope)) {
        out += ", ";
        appendKey(out, JsonKey::kScopeBytes);
        appendBase64(out, f.scope);
    }
    if (NoteText::hasLeadingSpaces(f.body)) {
        out += ", ";
        appendKey(out, JsonKey::kBodyBytes);
        appendBase64(out, f.body);
    }
    out += '}';
}

// The longest run of backticks in the text.
std::size_t longestBacktickRun(std::string_view text)
{
    std::size_t longest = 0;
    std::size_t run = 0;
    for (char c : text) {
        // Any other character ends the run: "a``b```" counts 2, then 3.
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

std::string scopeLine(std::string_view scopeByte)
{
    if (const auto label = RecordFormat::scopeLabel(scopeByte))
        return *label;
    // An empty field counts as a space, 0x20. The unsigned type keeps bytes from 0x80 up from
    // becoming negative indexes into kHex: 0xE9 gives "0xE9" from 14 and 9.
    const unsigned char byte = static_cast<unsigned char>(scopeByte.empty() ? ' ' : scopeByte.front());
    static const char *const kHex = "0123456789ABCDEF";
    std::string hex = "0x";
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
    return "(no scope label, byte " + hex + " / 无应用说明，字节 " + hex + ")";
}

void appendNoteMarkdown(std::string &out, int n, std::string_view record)
{
    const Fields f = fieldsOf(record);
    // A line break in the title would end the heading early.
    const std::string title = NoteText::oneLine(NoteText::viewText(f.title));
    const std::string body = NoteText::viewText(f.body);
    out += "## " + std::to_string(n) + ". " + (title.empty() ? std::string("(无标题)") : title) + "\n\n";
    out += scopeLine(f.scope) + "\n\n";
    // A fence closes at a run of backticks at least as long as the opening one, so it is made
    // longer than any in the body: a run of 3 gives 4, a run of 1 still gives 3.
    const std::string fence(std::max<std::size_t>(3, longestBacktickRun(body) + 1), '`');
    out += fence + "\n";
    out += body;
    // The closing fence must start a line of its own.
    if (!body.empty() && body.back() != '\n')
        out += '\n';
    out += fence + "\n\n";
}

// Runs through every note, handing each record to `appendNote` and the
// text it built to `out` in file order. Decoding is what costs: the blocks
// are read and turned into text on all cores, a batch at a time.
template<typename AppendNote>
StoreError writeNotes(NoteSnapshot &notes, std::ostream &out, std::string &text, AppendNote appendNote)
{
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Left empty so that the caller can build its closing text in the same string.
    text.clear();
    if (notes.count() == 0)
        return StoreError{};
    const std::size_t workers = workerThreads();
    // One string per block of a batch; clearing them for the next batch usually keeps their memory
    // for reuse.
    std::vector<std::string> texts(workers * NoteSnapshot::kBlocksPerWorker);
    return notes.forEachBatch(
        1, notes.count(), workers,
        [&](std::size_t index, int first, std::string_view records) {
            // Runs on several threads at once: appendNote may touch only the string of its own
            // block. A block whose first note is 33 numbers its second record 33 + 1 = 34.
            texts[index].clear();
            for (std::size_t at = 0; at < records.size(); at += RecordFormat::kRecordLength)
                appendNote(texts[index], first + static_cast<int>(at / RecordFormat::kRecordLength),
                           records.substr(at, RecordFormat::kRecordLength));
        },
        [&](std::size_t blocks) {
            // Only the first `blocks` strings belong to this batch; a shorter last batch leaves
            // older text in the others.
            for (std::size_t i = 0; i < blocks; ++i)
                out.write(texts[i].data(), static_cast<std::streamsize>(texts[i].size()));
        });
}

} // namespace

void appendJsonString(std::string &out, std::string_view utf8)
{
    static const char *const kHex = "0123456789abcdef";
    out += '"';
    // Start of the plain bytes not yet copied. For a"b the quote at 1 copies "a", adds the escape
    // and moves this to 2; the append after the loop copies "b".
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(utf8.data() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(utf8.data() + plainFrom, utf8.size() - plainFrom);
    out += '"';
}

StoreError exportJson(NoteSnapshot &notes, std::ostream &out)
{
    // Format name and version must match JsonKey::kFormatName and kVersionNumber, which the import
    // compares.
    std::string text = "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [";
    const StoreError error = writeNotes(notes, out, text, [](std::string &to, int n, std::string_view record) {
        // The separator goes before a note, so no thread needs to know which note is last.
        to += n == 1 ? "\n" : ",\n";
        appendNoteJson(to, record);
    });
    // Text already written stays in the stream, without the closing brackets.
    if (error)
        return error;
    // With no notes the array closes on the opening line, as "notes": []}.
    text += notes.count() > 0 ? "\n]}\n" : "]}\n";
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return StoreError{};
}

StoreError exportMarkdown(NoteSnapshot &notes, std::ostream &out)
{
    std::string text = "# Kodrell\n\n";
    const StoreError error = writeNotes(notes, out, text, appendNoteMarkdown);
    if (error)
        return error;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return StoreError{};
}

} // namespace Cli
