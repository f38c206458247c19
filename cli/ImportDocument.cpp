#include "ImportDocument.h"

#include "NoteExport.h"
#include "NoteImport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <cstring>
#include <rapidjson/reader.h>

namespace Cli {

namespace {

// The number's meaning as the import reads it, from the same QJsonValue
// either reader has.
JsonField numberField(const QJsonValue &value)
{
    JsonField field;
    field.kind = JsonField::Kind::Number;
    if (value.toDouble() == value.toInt(-1))
        field.integer = value.toInt(-1);
    return field;
}

JsonField fieldOf(const QJsonValue &value)
{
    JsonField field;
    if (value.isUndefined())
        return field;
    if (value.isString()) {
        field.kind = JsonField::Kind::String;
        field.text = value.toString().toStdString();
    } else if (value.isDouble()) {
        field = numberField(value);
    } else {
        field.kind = JsonField::Kind::Other;
    }
    return field;
}

// The field of a note that a key names, or null for a key the import
// does not read.
JsonField *noteField(JsonNote *note, std::string_view key)
{
    if (key == JsonKey::kTitle)
        return &note->title;
    if (key == JsonKey::kScope)
        return &note->scope;
    if (key == JsonKey::kBody)
        return &note->body;
    if (key == JsonKey::kTitleBytes)
        return &note->titleBytes;
    if (key == JsonKey::kScopeBytes)
        return &note->scopeBytes;
    if (key == JsonKey::kBodyBytes)
        return &note->bodyBytes;
    return nullptr;
}

JsonNote noteOf(const QJsonValue &value)
{
    JsonNote note;
    if (!value.isObject())
        return note;
    note.isObject = true;
    const QJsonObject object = value.toObject();
    for (const char *key : {JsonKey::kTitle, JsonKey::kScope, JsonKey::kBody, JsonKey::kTitleBytes,
                            JsonKey::kScopeBytes, JsonKey::kBodyBytes})
        *noteField(&note, key) = fieldOf(object.value(QLatin1String(key)));
    return note;
}

// Below QJsonDocument's own limit, so that it alone refuses deep nesting.
constexpr int kDeepestFastNesting = 256;

// Builds the document from the parser's events as they come. Returning
// false stops the parse and leaves the input to QJsonDocument.
class DocumentBuilder
{
public:
    explicit DocumentBuilder(ImportDocument *document)
        : m_document(document)
    {}

    bool Null() { return scalar(otherField()); }
    bool Bool(bool) { return scalar(otherField()); }
    // Numbers come as their text only (the parser is told so).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }

    bool RawNumber(const char *text, rapidjson::SizeType length, bool)
    {
        // QJsonDocument reads numbers with QByteArray's conversions, and
        // refuses what they refuse (such as 1e-400).
        const QByteArray number = QByteArray::fromRawData(text, static_cast<qsizetype>(length));
        bool ok = false;
        QJsonValue value;
        if (std::string_view(text, length).find_first_of(".eE") == std::string_view::npos) {
            const qlonglong integer = number.toLongLong(&ok);
            if (ok)
                value = QJsonValue(integer);
        }
        if (!ok) {
            const double real = number.toDouble(&ok);
            if (!ok)
                return false;
            value = QJsonValue(real);
        }
        return scalar(numberField(value));
    }

    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        if (hasSurrogate(text, length))
            return false;
        JsonField field;
        field.kind = JsonField::Kind::String;
        if (slot())
            field.text.assign(text, length);
        return scalar(std::move(field));
    }

    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        if (hasSurrogate(text, length))
            return false;
        const std::string_view key(text, length);
        if (m_depth == 1)
            m_topKey = key;
        else if (m_depth == 3 && m_inNote)
            m_noteField = noteField(&m_document->notes.back(), key);
        return true;
    }

    bool StartObject()
    {
        if (m_depth == 0)
            m_document->isObject = true;
        else if (m_depth == 2 && m_inNotes) {
            m_document->notes.emplace_back().isObject = true;
            m_inNote = true;
            m_noteField = nullptr;
        } else
            scalar(otherField());
        return enter();
    }

    bool EndObject(rapidjson::SizeType)
    {
        if (--m_depth == 2)
            m_inNote = false;
        return true;
    }

    bool StartArray()
    {
        if (m_depth == 0)
            return false; // QJsonDocument says what an array is
        if (m_depth == 1 && m_topKey == JsonKey::kNotes) {
            m_document->notesIsArray = true;
            m_document->notes.clear();
            m_inNotes = true;
        } else {
            scalar(otherField());
        }
        return enter();
    }

    bool EndArray(rapidjson::SizeType)
    {
        if (--m_depth == 1)
            m_inNotes = false;
        return true;
    }

private:
    static JsonField otherField()
    {
        JsonField field;
        field.kind = JsonField::Kind::Other;
        return field;
    }

    // A lone low surrogate escape comes out as its three bytes; valid
    // UTF-8 never holds them.
    static bool hasSurrogate(const char *text, std::size_t length)
    {
        for (const char *at = text; (at = static_cast<const char *>(std::memchr(at, '\xED', length - (at - text))));) {
            ++at;
            if (at < text + length && static_cast<unsigned char>(*at) >= 0xA0)
                return true;
        }
        return false;
    }

    bool enter() { return ++m_depth <= kDeepestFastNesting; }

    // Where a value arriving now goes, or null.
    JsonField *slot()
    {
        if (m_depth == 1) {
            if (m_topKey == JsonKey::kFormat)
                return &m_document->format;
            if (m_topKey == JsonKey::kVersion)
                return &m_document->version;
            return nullptr;
        }
        if (m_depth == 3 && m_inNote)
            return m_noteField;
        return nullptr;
    }

    bool scalar(JsonField field)
    {
        if (m_depth == 0)
            return false; // QJsonDocument refuses a bare value
        if (m_depth == 1 && m_topKey == JsonKey::kNotes) {
            m_document->notesIsArray = false;
            m_document->notes.clear();
        } else if (m_depth == 2 && m_inNotes) {
            m_document->notes.emplace_back();
        } else if (JsonField *target = slot()) {
            *target = std::move(field);
        }
        return true;
    }

    ImportDocument *m_document;
    int m_depth = 0;
    std::string m_topKey;
    bool m_inNotes = false; // the notes array is open
    bool m_inNote = false;  // one of its note objects is open
    JsonField *m_noteField = nullptr;
};

} // namespace

bool operator==(const JsonField &a, const JsonField &b)
{
    return a.kind == b.kind && a.text == b.text && a.integer == b.integer;
}

bool operator==(const JsonNote &a, const JsonNote &b)
{
    return a.isObject == b.isObject && a.title == b.title && a.scope == b.scope && a.body == b.body
        && a.titleBytes == b.titleBytes && a.scopeBytes == b.scopeBytes && a.bodyBytes == b.bodyBytes;
}

bool operator==(const ImportDocument &a, const ImportDocument &b)
{
    return a.isObject == b.isObject && a.format == b.format && a.version == b.version
        && a.notesIsArray == b.notesIsArray && a.notes == b.notes;
}

bool readImportDocumentFast(const QByteArray &json, ImportDocument *document)
{
    *document = ImportDocument();
    DocumentBuilder builder(document);
    // Parsed in place, in a copy: strings and numbers then need no
    // parser stack of their own. The copy ends in more NUL bytes than a
    // UTF-8 sequence is long: checking a sequence cut short by the end of
    // the input reads its missing bytes before it stops.
    std::string text(json.constData(), static_cast<std::size_t>(json.size()));
    text.append(4, '\0');
    rapidjson::InsituStringStream stream(text.data());
    rapidjson::Reader reader;
    constexpr unsigned flags =
        rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
    // The stream reads a NUL byte as its end: the parse must have got to
    // the real end.
    if (reader.Parse<flags>(stream, builder).IsError() || stream.Tell() != static_cast<std::size_t>(json.size())) {
        *document = ImportDocument();
        return false;
    }
    return true;
}

bool readImportDocumentWithQt(const QByteArray &json, ImportDocument *document, Bilingual *fatal)
{
    *document = ImportDocument();
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        int line = 0;
        int column = 0;
        lineAndColumn(json, parseError.offset, &line, &column);
        const std::string reason = parseError.errorString().toStdString();
        *fatal = {"malformed JSON at line " + std::to_string(line) + ", column " + std::to_string(column) + " ("
                      + reason + ")",
                  "JSON 格式错误，位于第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列（" + reason
                      + "）"};
        return false;
    }
    document->isObject = parsed.isObject();
    const QJsonObject top = parsed.object();
    document->format = fieldOf(top.value(QLatin1String(JsonKey::kFormat)));
    document->version = fieldOf(top.value(QLatin1String(JsonKey::kVersion)));
    const QJsonValue notes = top.value(QLatin1String(JsonKey::kNotes));
    document->notesIsArray = notes.isArray();
    for (const QJsonValue &note : notes.toArray())
        document->notes.push_back(noteOf(note));
    return true;
}

bool readImportDocument(const QByteArray &json, ImportDocument *document, Bilingual *fatal)
{
    return readImportDocumentFast(json, document) || readImportDocumentWithQt(json, document, fatal);
}

} // namespace Cli
