// An export file read into what the import looks at: the top object's
// "format", "version" and "notes", and the known fields of each note.
// Of a repeated key the last counts, a missing key reads as missing, a
// note that is not an object reads as an empty one.
#pragma once

#include "Messages.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Cli {

struct JsonField {
    enum class Kind { Missing, String, Number, Other };
    Kind kind = Kind::Missing;
    std::string_view text;      // a string's UTF-8, held by the document
    std::optional<int> integer; // a number whose value is an int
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

struct ImportDocument {
    bool isObject = false;
    JsonField format;
    JsonField version;
    bool notesIsArray = false;
    std::vector<JsonNote> notes;
    std::shared_ptr<const void> storage; // what the texts point into
};

bool operator==(const JsonField &a, const JsonField &b);
bool operator==(const JsonNote &a, const JsonNote &b);

// The text of a file to import, with the spare bytes past its end that
// the JSON reader looks at. A regular file is mapped, not copied.
class ImportText
{
public:
    ImportText();
    explicit ImportText(std::string text);
    ImportText(ImportText &&other) noexcept;
    ImportText &operator=(ImportText &&other) noexcept;
    ~ImportText();

    // The file, or standard input for "-". False with errno set when it
    // cannot be read.
    bool read(const std::string &path);

    std::string_view text() const { return {m_data, m_length}; }

private:
    void release();

    std::string m_copy; // the text and zeros after it, when it is not mapped
    const char *m_data = m_copy.data();
    std::size_t m_length = 0;
    void *m_map = nullptr; // the mapping, when it is
    std::size_t m_mapLength = 0;
};

// Reads `json`: JSON as RFC 8259 has it, in UTF-8, a leading byte order
// mark skipped, nested at most 1024 deep, numbers no larger than a 64-bit
// integer or a double holds. Returns false with *fatal set when it is not
// JSON, saying where (line and column, in characters) and why.
bool readImportDocument(ImportText json, ImportDocument *document, Bilingual *fatal);

// The top of an export file, with the JSON text of each note left to be
// read on its own (NoteParser), so that the notes of a long file can be
// read on several threads. Every byte outside the notes has been read
// and checked; a note's text is checked when it is read.
struct ImportOutline {
    JsonField format;
    JsonField version;
    bool notesIsArray = false;
    std::vector<std::string_view> notes; // the JSON text of each note, in `json`
    std::shared_ptr<const void> storage; // what format and version point into
};

// Outlines `json`, which must outlive the outline. False when the outline
// cannot vouch for the text: the top is not an object, or the text is not
// JSON outside the notes. readImportDocument then reads it whole, and
// tells what is wrong.
bool outlineImportDocument(const ImportText &json, ImportOutline *outline);

// Reads notes from their JSON text, one after another, as
// readImportDocument reads each note of a file; the texts of a note point
// into the parser and hold until it reads the next one.
class NoteParser
{
public:
    NoteParser();
    ~NoteParser();
    NoteParser(const NoteParser &) = delete;
    NoteParser &operator=(const NoteParser &) = delete;

    // False when `json` is not one JSON value, nested no deeper than a
    // note of a file may be.
    bool parse(std::string_view json, JsonNote *note);

private:
    struct Parser;
    std::unique_ptr<Parser> m_parser;
};

// The line and column (from 1, counting characters) of a byte offset.
void lineAndColumn(std::string_view text, std::size_t offset, int *line, int *column);

} // namespace Cli
