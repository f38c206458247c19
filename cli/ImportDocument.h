// Reading an export file for the import: the top object's "format",
// "version" and "notes", and the known fields of each note, one note at a
// time as the file is read, so that a long file is never held whole. A
// key twice in the top object or in a note is refused, a missing key
// reads as missing, a note that is not an object reads as an empty one.
#pragma once

#include "Messages.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Cli {

struct JsonField {
    enum class Kind { Missing, String, Number, Other };
    Kind kind = Kind::Missing;
    std::string text;           // a string's UTF-8
    std::optional<int> integer; // a number whose value is an int

    bool operator==(const JsonField &other) const
    {
        return kind == other.kind && text == other.text && integer == other.integer;
    }
};

struct JsonNote {
    bool isObject = false;
    JsonField title;
    JsonField scope;
    JsonField body;
    JsonField titleBytes;
    JsonField scopeBytes;
    JsonField bodyBytes;
};

// What the top of the file holds, once it is read to its end.
struct ExportTop {
    bool isObject = false;
    JsonField format;
    JsonField version;
    bool notesIsArray = false;
    std::size_t notesArray = 0; // which "notes" array counts, from 0, when notesIsArray
};

// The file to import, read from its start as often as asked: a regular
// file is mapped, anything else (standard input, a pipe) first copied as
// it comes into an unnamed temporary file, which is then mapped. The text
// is followed by a zero byte, where the JSON reader stops. What the reader
// has passed is handed back to the kernel as it goes (release()), so that
// the file is never held whole however long it is.
class ImportInput
{
public:
    ImportInput() = default;
    explicit ImportInput(std::string text); // the text itself, for tests
    ~ImportInput();
    ImportInput(const ImportInput &) = delete;
    ImportInput &operator=(const ImportInput &) = delete;

    // The file, or standard input for "-". False with errno set when it
    // cannot be read.
    bool open(const std::string &path);

    // The text and a zero byte after it.
    std::string_view text() const { return {m_data, m_length}; }

    // The text before `offset` is not needed again in this pass.
    void release(std::size_t offset) const;

private:
    bool map(int fd, std::size_t length);

    std::string m_text; // when it is not mapped
    const char *m_data = "";
    std::size_t m_length = 0;
    void *m_map = nullptr;
    std::size_t m_mapLength = 0;
};

// Reads `input` from its start: JSON as RFC 8259 has it, in UTF-8, a
// leading byte order mark skipped, nested at most 1024 deep, numbers no
// larger than a 64-bit integer or a double holds. onNote(array, note) gets
// each note of each top-level "notes" array in order, `array` counting
// those arrays from 0; it returns false to stop the reading (the function
// then returns false with *fatal empty). Returns false with *fatal set when
// the text is not JSON, saying where (line and column, in characters) and
// why, or when the file cannot be read.
bool readExport(const ImportInput &input, const std::function<bool(std::size_t array, const JsonNote &note)> &onNote,
                ExportTop *top, Bilingual *fatal);

// The line and column (from 1, counting characters) of a byte offset.
void lineAndColumn(std::string_view text, std::size_t offset, int *line, int *column);

} // namespace Cli
