// Reading an export file for the import: the top object's "format",
// "version" and "notes", and the known fields of each note, one note at a
// time as the file is read, so that a long file is never held whole. A
// key twice in the top object or in a note is refused, a missing key
// reads as missing, a note that is not an object reads as an empty one.
#pragma once

#include "Messages.h"

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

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
};

// The file to import, read from its start as often as asked, a piece at a
// time: a regular file as it is, anything else (standard input, a pipe)
// first copied as it comes into an unnamed temporary file. Its length is
// the one it had when it was opened: a file cut short since then reads
// short.
class ImportInput
{
public:
    ImportInput() = default;
    explicit ImportInput(std::string text); // the text itself, for tests
    ~ImportInput();
    ImportInput(const ImportInput &) = delete;
    ImportInput &operator=(const ImportInput &) = delete;

    // The file, or standard input for "-". False with errno set when it
    // cannot be read, or cannot be copied (copyFailed()).
    bool open(const std::string &path);
    // After a failed open(): the input was read, but no copy of it could
    // be made in the temporary folder.
    bool copyFailed() const { return m_copyFailed; }

    // The length of the text when it was opened.
    std::size_t length() const { return m_length; }

    // False once the file is no longer as it was opened: another length,
    // modification or change time (or when it cannot be asked).
    bool unchangedSinceOpen() const;

    // Up to `size` bytes of the text from `offset` into `buffer`: how many,
    // fewer only at the end of the text or where the file now ends before
    // it; -1 with errno set when the file cannot be read.
    ssize_t read(std::size_t offset, char *buffer, std::size_t size) const;

private:
    std::string m_text; // when the text itself is given
    int m_fd = -1;
    std::size_t m_length = 0;
    bool m_copyFailed = false;
    struct timespec m_modified {};
    struct timespec m_changed {};
};

// Reads `input` from its start: JSON as RFC 8259 has it, in UTF-8, a
// leading byte order mark skipped, nested at most 1024 deep, numbers no
// larger than a 64-bit integer or a double holds. onNote(note) gets each
// note of the top object's "notes" array in order (a key twice in the top
// object is refused); it returns false to stop the reading (the function
// then returns false with *fatal empty). Returns false with *fatal set when
// the text is not JSON, saying where (line and column, in characters) and
// why, or when the file cannot be read or is cut short while it is read.
// With TextCheck::ByCaller the strings of a note's fields reach onNote
// unchecked (the note may be moved from): the caller checks them with
// isTextOfNote() and, when one is not, asks malformedText() where and why.
enum class TextCheck { AsRead, ByCaller };
bool readExport(const ImportInput &input, const std::function<bool(JsonNote &note)> &onNote,
                ExportTop *top, Bilingual *fatal, TextCheck check = TextCheck::AsRead);

// True when every string field of the note is UTF-8 as the reader takes it.
bool isTextOfNote(const JsonNote &note);

// Why the JSON text of `input` is malformed, where it is (as readExport
// says it), read again from its start; empty when it is not.
Bilingual malformedText(const ImportInput &input);

// The temporary folder: $TMPDIR, else /tmp.
std::string temporaryFolder();

// An unnamed file in the temporary folder, gone once closed: its
// descriptor, or -1 with errno set.
int temporaryFile();

// The line and column (from 1, counting characters) of a byte offset of
// the JSON text (after a leading byte order mark), read again from its
// start.
void lineAndColumn(const ImportInput &input, std::size_t offset, int *line, int *column);

} // namespace Cli
