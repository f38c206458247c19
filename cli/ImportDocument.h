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

// Bytes the reader may look at past the end of the JSON text: a buffer
// that holds the text should have room for this many more.
constexpr std::size_t kJsonReadAhead = 64;

// Reads `json`: JSON as RFC 8259 has it, in UTF-8, a leading byte order
// mark skipped, nested at most 1024 deep, numbers no larger than a 64-bit
// integer or a double holds. Returns false with *fatal set when it is not
// JSON, saying where (line and column, in characters) and why.
bool readImportDocument(std::string json, ImportDocument *document, Bilingual *fatal);

// The line and column (from 1, counting characters) of a byte offset.
void lineAndColumn(std::string_view text, std::size_t offset, int *line, int *column);

} // namespace Cli
