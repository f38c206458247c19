#include "NoteImport.h"

#include "NoteExport.h"
#include "NoteText.h"
#include "RecordFormat.h"

#include "ImportDocument.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <thread>

namespace Cli {

namespace {

using RecordFormat::kBodyWidth;
using RecordFormat::kScopeWidth;
using RecordFormat::kTitleWidth;

constexpr int kTitleShownInMessages = 40; // characters

std::size_t utf8Length(unsigned char lead)
{
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

std::string shortTitle(const std::string &title)
{
    const std::string line = oneLine(RecordFormat::trimSpaces(title));
    std::size_t at = 0;
    for (int chars = 0; at < line.size() && chars < kTitleShownInMessages; ++chars)
        at += utf8Length(static_cast<unsigned char>(line[at]));
    return at < line.size() ? line.substr(0, at) + "…" : line;
}

// The characters of the text that code page 936 cannot hold, as "“X” U+XXXX",
// at most three of them.
std::string unencodableCharacters(const std::string &text)
{
    std::string list;
    int found = 0;
    for (std::size_t i = 0; i < text.size() && found < 3;) {
        const std::size_t len = std::min(utf8Length(static_cast<unsigned char>(text[i])), text.size() - i);
        const std::string ch = text.substr(i, len);
        if (!RecordFormat::isEncodable(ch)) {
            const QString q = QString::fromStdString(ch);
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", q.isEmpty() ? 0u : static_cast<unsigned>(q.toUcs4().value(0)));
            list += (found ? ", “" : "“") + ch + "” " + code;
            ++found;
        }
        i += len;
    }
    return list;
}

struct FieldLayout {
    const char *key;
    const char *bytesKey;
    const char *english; // the field's name in messages
    const char *chinese;
    int width;
};

constexpr FieldLayout kTitle{JsonKey::kTitle, JsonKey::kTitleBytes, "title", "标题", kTitleWidth};
constexpr FieldLayout kBody{JsonKey::kBody, JsonKey::kBodyBytes, "body", "代码或说明", kBodyWidth};

// A field as the file will hold it: its text and its bytes.
struct StoredField {
    std::string text;
    std::string bytes;
};

class NoteReader
{
public:
    NoteReader(const JsonNote &note, bool cut, std::vector<Bilingual> *problems)
        : m_note(note)
        , m_cut(cut)
        , m_problems(problems)
    {}

    bool wasCut() const { return m_wasCut; }

    StoredField text(const FieldLayout &field, const JsonField &value, const JsonField &bytes)
    {
        if (value.kind != JsonField::Kind::String) {
            problem(std::string("no \"") + field.key + "\" text", std::string("没有“") + field.key + "”文本");
            return StoredField();
        }
        if (bytes.kind != JsonField::Kind::Missing)
            return fromBytes(field, bytes, value.text, field.width, viewText);
        return fromPlainText(field, value.text);
    }

    StoredField title() { return text(kTitle, m_note.title, m_note.titleBytes); }
    StoredField body() { return text(kBody, m_note.body, m_note.bodyBytes); }

    StoredField scope()
    {
        const JsonField &value = m_note.scope;
        std::string plain;
        if (value.kind == JsonField::Kind::String)
            plain = value.text;
        else if (value.kind == JsonField::Kind::Number && value.integer)
            plain = std::to_string(*value.integer);
        else if (value.kind == JsonField::Kind::Missing)
            plain = "0";
        static constexpr FieldLayout kScope{JsonKey::kScope, JsonKey::kScopeBytes, "scope", "应用", kScopeWidth};
        if (m_note.scopeBytes.kind != JsonField::Kind::Missing)
            return fromBytes(kScope, m_note.scopeBytes, plain, kScopeWidth, RecordFormat::decodeField);
        if (!isScopeCode(plain))
            problem("the scope is not 0, 1 or 2", "应用不是 0、1 或 2");
        return stored(std::move(plain), kScopeWidth);
    }

private:
    void problem(std::string english, std::string chinese)
    {
        m_problems->push_back({std::move(english), std::move(chinese)});
    }

    static StoredField stored(std::string text, int width)
    {
        std::string bytes = RecordFormat::encodeField(text, width);
        return {std::move(text), std::move(bytes)};
    }

    // The field's bytes from base64; the plain field must show them.
    template<typename Show>
    StoredField fromBytes(const FieldLayout &field, const JsonField &value, const std::string &plain, int width,
                          Show show)
    {
        // Anything past ASCII is no base64 and aborts the decoding, as the
        // '?' of a Latin-1 conversion would.
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(value.text),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (value.kind != JsonField::Kind::String || !decoded || decoded.decoded.size() != width) {
            problem(std::string("\"") + field.bytesKey + "\" is not " + std::to_string(width) + " bytes in base64",
                    std::string("“") + field.bytesKey + "”不是 base64 编码的 " + std::to_string(width) + " 个字节");
            return StoredField();
        }
        const std::string_view bytes(decoded.decoded.constData(), static_cast<std::size_t>(width));
        if (show(bytes) != plain) {
            problem(std::string("\"") + field.key + "\" and \"" + field.bytesKey + "\" disagree",
                    std::string("“") + field.key + "”与“" + field.bytesKey + "”不一致");
            return StoredField();
        }
        return stored(RecordFormat::decodeField(bytes), width);
    }

    // Encoded once: the same pass tells whether the text can be stored
    // and whether it fits.
    StoredField fromPlainText(const FieldLayout &field, const std::string &plain)
    {
        std::string text = editorText(plain);
        std::string crLfText = RecordFormat::lfToCrLf(text);
        RecordFormat::EncodedField encoded = RecordFormat::encodeFieldWithChecks(crLfText, field.width);
        if (!encoded.lossless) {
            problem(std::string("the ") + field.english
                        + " holds characters code page 936 cannot store: " + unencodableCharacters(text),
                    std::string(field.chinese) + "含有代码页 936 不能保存的字符：" + unencodableCharacters(text));
            return StoredField();
        }
        if (encoded.textLength > field.width) {
            if (!m_cut) {
                const std::string size = std::to_string(encoded.textLength);
                const std::string width = std::to_string(field.width);
                problem(std::string("the ") + field.english + " takes " + size + " bytes, at most " + width + " fit",
                        std::string(field.chinese) + "有 " + size + " 字节，最多只能保存 " + width + " 字节");
                return StoredField();
            }
            m_wasCut = true;
            return stored(RecordFormat::lfToCrLf(RecordFormat::trimSpaces(startThatFits(text, field.width))),
                          field.width);
        }
        return {std::move(crLfText), std::move(encoded.bytes)};
    }

    const JsonNote &m_note;
    bool m_cut;
    std::vector<Bilingual> *m_problems;
    bool m_wasCut = false;
};

Bilingual joined(const std::vector<Bilingual> &parts)
{
    Bilingual all;
    for (const Bilingual &part : parts) {
        all.english += (all.english.empty() ? "" : "; ") + part.english;
        all.chinese += (all.chinese.empty() ? "" : "；") + part.chinese;
    }
    return all;
}

bool readDocument(const QByteArray &json, ImportDocument *document, Bilingual *fatal)
{
    if (!readImportDocument(json, document, fatal))
        return false;
    if (!document->isObject || document->format.kind != JsonField::Kind::String
        || document->format.text != JsonKey::kFormatName || !document->notesIsArray) {
        *fatal = {
            "not a Kodrell notes file: expected {\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [...]}",
            "不是 Kodrell 记录文件：应为 {\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [...]}"};
        return false;
    }
    if (document->version.kind != JsonField::Kind::Number || document->version.integer != JsonKey::kVersionNumber) {
        *fatal = {"this notes file has a version other than 1, which this Kodrell cannot read",
                  "记录文件的版本不是 1，这个 Kodrell 无法读取"};
        return false;
    }
    return true;
}

} // namespace

void lineAndColumn(const QByteArray &text, qsizetype offset, int *line, int *column)
{
    offset = std::clamp<qsizetype>(offset, 0, text.size());
    *line = 1;
    *column = 1;
    for (qsizetype i = 0; i < offset; ++i) {
        const unsigned char c = static_cast<unsigned char>(text.at(i));
        if (c == '\n') {
            ++*line;
            *column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++*column;
        }
    }
}

std::string startThatFits(const std::string &editorText, int width)
{
    auto fits = [&](std::size_t length) {
        return RecordFormat::ansiLength(RecordFormat::lfToCrLf(editorText.substr(0, length))) <= width;
    };
    std::vector<std::size_t> boundaries; // where each character starts, and the end
    for (std::size_t i = 0; i < editorText.size(); i += utf8Length(static_cast<unsigned char>(editorText[i])))
        boundaries.push_back(i);
    boundaries.push_back(editorText.size());
    std::size_t good = 0;
    std::size_t bad = boundaries.size() - 1;
    if (fits(boundaries[bad]))
        return editorText;
    while (bad - good > 1) {
        const std::size_t middle = good + (bad - good) / 2;
        (fits(boundaries[middle]) ? good : bad) = middle;
    }
    return editorText.substr(0, boundaries[good]);
}

namespace {

// One note of the file, checked: the note to store, or its problems.
struct CheckedNote {
    std::string title; // shortened, for messages
    Note note;
    std::string record; // the note's bytes
    std::vector<Bilingual> problems;
    bool cut = false;
};

CheckedNote checkNote(const JsonNote &note, bool cut)
{
    CheckedNote checked;
    checked.title = shortTitle(note.title.kind == JsonField::Kind::String ? note.title.text : std::string());
    if (!note.isObject) {
        checked.problems.push_back({"not a note object", "不是记录对象"});
        return checked;
    }
    NoteReader reader(note, cut, &checked.problems);
    StoredField title = reader.title();
    StoredField scope = reader.scope();
    StoredField body = reader.body();
    checked.cut = reader.wasCut();
    if (!checked.problems.empty())
        return checked;
    checked.record.reserve(RecordFormat::kRecordLength);
    checked.record.append(title.bytes).append(scope.bytes).append(body.bytes);
    checked.note = {std::move(title.text), std::move(scope.text), std::move(body.text)};
    return checked;
}

} // namespace

bool planImport(const QByteArray &json, bool cut, ImportPlan *plan, Bilingual *fatal)
{
    ImportDocument document;
    if (!readDocument(json, &document, fatal))
        return false;
    const std::vector<JsonNote> &notes = document.notes;
    // Encoding every text, which checks it too, is what costs: the notes
    // are checked and encoded on several cores, each into its own place.
    // Past about 8 threads, the page faults of their new memory queue on
    // the process's address-space lock and checking gets no faster.
    std::vector<CheckedNote> checked(static_cast<std::size_t>(notes.size()));
    const std::size_t workers =
        std::max<std::size_t>(1, std::min<std::size_t>({8, std::thread::hardware_concurrency(), checked.size()}));
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (std::size_t i = w; i < checked.size(); i += workers)
                checked[i] = checkNote(notes[i], cut);
        });
    for (std::thread &t : threads)
        t.join();

    plan->notes.reserve(checked.size());
    plan->records.reserve(checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i) {
        CheckedNote &c = checked[i];
        plan->titles.push_back(c.title);
        if (!c.problems.empty()) {
            plan->problems.push_back({static_cast<int>(i + 1), c.title, joined(c.problems)});
            continue;
        }
        plan->cutNotes += c.cut ? 1 : 0;
        plan->notes.push_back(std::move(c.note));
        plan->records.push_back(std::move(c.record));
    }
    return true;
}

} // namespace Cli
