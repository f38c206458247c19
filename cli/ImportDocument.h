// An export file read into what the import looks at: the top object's
// "format", "version" and "notes", and the known fields of each note.
// Keys and values keep QJsonObject's meaning: of a repeated key the last
// counts, a missing key reads as undefined, a note that is not an object
// reads as an empty one.
#pragma once

#include "Messages.h"

#include <QByteArray>
#include <optional>
#include <string>
#include <vector>

namespace Cli {

struct JsonField {
    enum class Kind { Missing, String, Number, Other };
    Kind kind = Kind::Missing;
    std::string text;           // a string's UTF-8
    std::optional<int> integer; // a number that is an exact int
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
};

bool operator==(const JsonField &a, const JsonField &b);
bool operator==(const JsonNote &a, const JsonNote &b);
bool operator==(const ImportDocument &a, const ImportDocument &b);

// Reads `json` with the fast parser where it can take the input as it
// stands, and with QJsonDocument otherwise, so that what is taken and what
// is refused, with which line, column and reason, stay QJsonDocument's.
// Returns false with *fatal set on malformed JSON.
bool readImportDocument(const QByteArray &json, ImportDocument *document, Bilingual *fatal);

// The two readers on their own. The fast one returns false, leaving the
// input to QJsonDocument, on anything it does not read exactly as
// QJsonDocument does: malformed JSON, a byte order mark, control
// characters or lone surrogates in strings, numbers that QByteArray reads
// differently, deep nesting, a top value that is not an object.
bool readImportDocumentFast(const QByteArray &json, ImportDocument *document);
bool readImportDocumentWithQt(const QByteArray &json, ImportDocument *document, Bilingual *fatal);

} // namespace Cli
