#include "NoteImport.h"

#include "NoteExport.h"
#include "NoteText.h"
#include "Processors.h"
#include "RecordFormat.h"

#include "Base64.h"
#include "ImportDocument.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace Cli {

namespace {

using RecordFormat::kBodyWidth;
using RecordFormat::kRecordLength;
using RecordFormat::kScopeWidth;
using RecordFormat::kTitleWidth;

constexpr int kTitleShownInMessages = 40; // characters
// Past about 8 threads, the page faults of new memory queue on the
// process's address-space lock and checking gets no faster.
constexpr std::size_t kMostCheckingThreads = 8;
// A thread more for each this much JSON text.
constexpr std::size_t kTextPerChecker = 64 * 1024;

std::size_t utf8Length(unsigned char lead)
{
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// The code point of the UTF-8 character that `ch` holds (already checked
// as UTF-8 by the JSON reader).
char32_t codePointOf(std::string_view ch)
{
    const unsigned char lead = static_cast<unsigned char>(ch[0]);
    const std::size_t length = ch.size();
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        code = (code << 6) | (static_cast<unsigned char>(ch[i]) & 0x3F);
    return code;
}

std::string shortTitle(std::string_view title)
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
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(codePointOf(ch)));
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

// A field as the file will hold it, once its bytes are in the record:
// its text, when it has no problem.
using StoredField = std::optional<std::string>;

// Reads the fields of a note and writes their bytes into `record`.
class NoteReader
{
public:
    NoteReader(const JsonNote &note, bool cut, char *record, std::vector<Bilingual> *problems)
        : m_note(note)
        , m_cut(cut)
        , m_record(record)
        , m_problems(problems)
    {}

    bool wasCut() const { return m_wasCut; }

    StoredField title() { return text(kTitle, m_note.title, m_note.titleBytes, m_record); }
    StoredField body() { return text(kBody, m_note.body, m_note.bodyBytes, m_record + kTitleWidth + kScopeWidth); }

    StoredField scope()
    {
        const JsonField &value = m_note.scope;
        std::string plain;
        if (value.kind == JsonField::Kind::String)
            plain.assign(value.text);
        else if (value.kind == JsonField::Kind::Number && value.integer)
            plain = std::to_string(*value.integer);
        else if (value.kind == JsonField::Kind::Missing)
            plain = "0";
        static constexpr FieldLayout kScope{JsonKey::kScope, JsonKey::kScopeBytes, "scope", "应用", kScopeWidth};
        char *field = m_record + kTitleWidth;
        if (m_note.scopeBytes.kind != JsonField::Kind::Missing)
            return fromBytes(kScope, m_note.scopeBytes, plain, field, RecordFormat::decodeField);
        if (!isScopeCode(plain)) {
            problem("the scope is not 0, 1 or 2", "应用不是 0、1 或 2");
            return std::nullopt;
        }
        return stored(std::move(plain), kScopeWidth, field);
    }

private:
    StoredField text(const FieldLayout &field, const JsonField &value, const JsonField &bytes, char *target)
    {
        if (value.kind != JsonField::Kind::String) {
            problem(std::string("no \"") + field.key + "\" text", std::string("没有“") + field.key + "”文本");
            return std::nullopt;
        }
        if (bytes.kind != JsonField::Kind::Missing)
            return fromBytes(field, bytes, value.text, target, viewText);
        return fromPlainText(field, value.text, target);
    }

    void problem(std::string english, std::string chinese)
    {
        m_problems->push_back({std::move(english), std::move(chinese)});
    }

    static StoredField stored(std::string text, int width, char *target)
    {
        RecordFormat::encodeFieldInto(text, width, target);
        return text;
    }

    // The field's bytes from base64; the plain field must show them.
    template<typename Show>
    StoredField fromBytes(const FieldLayout &field, const JsonField &value, std::string_view plain, char *target,
                          Show show)
    {
        std::optional<std::string> decoded;
        if (value.kind == JsonField::Kind::String)
            decoded = fromBase64(value.text);
        if (!decoded || decoded->size() != static_cast<std::size_t>(field.width)) {
            const std::string width = std::to_string(field.width);
            problem(std::string("\"") + field.bytesKey + "\" is not " + width + " bytes in base64",
                    std::string("“") + field.bytesKey + "”不是 base64 编码的 " + width + " 个字节");
            return std::nullopt;
        }
        const std::string_view bytes = *decoded;
        if (show(bytes) != plain) {
            problem(std::string("\"") + field.key + "\" and \"" + field.bytesKey + "\" disagree",
                    std::string("“") + field.key + "”与“" + field.bytesKey + "”不一致");
            return std::nullopt;
        }
        return stored(RecordFormat::decodeField(bytes), field.width, target);
    }

    // Encoded once, straight into the record: the same pass tells whether
    // the text can be stored and whether it fits.
    StoredField fromPlainText(const FieldLayout &field, std::string_view plain, char *target)
    {
        std::string text = editorText(plain);
        std::string crLfText = RecordFormat::lfToCrLf(text);
        const RecordFormat::FieldChecks checks = RecordFormat::encodeFieldInto(crLfText, field.width, target);
        if (!checks.lossless) {
            problem(std::string("the ") + field.english
                        + " holds characters code page 936 cannot store: " + unencodableCharacters(text),
                    std::string(field.chinese) + "含有代码页 936 不能保存的字符：" + unencodableCharacters(text));
            return std::nullopt;
        }
        if (checks.textLength > field.width) {
            if (!m_cut) {
                const std::string size = std::to_string(checks.textLength);
                const std::string width = std::to_string(field.width);
                problem(std::string("the ") + field.english + " takes " + size + " bytes, at most " + width + " fit",
                        std::string(field.chinese) + "有 " + size + " 字节，最多只能保存 " + width + " 字节");
                return std::nullopt;
            }
            m_wasCut = true;
            return stored(RecordFormat::lfToCrLf(RecordFormat::trimSpaces(startThatFits(text, field.width))),
                          field.width, target);
        }
        return crLfText;
    }

    const JsonNote &m_note;
    bool m_cut;
    char *m_record;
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

// What makes a JSON file other than an export; nothing when it is one.
std::optional<Bilingual> notAnExport(bool isObject, const JsonField &format, bool notesIsArray,
                                     const JsonField &version)
{
    if (!isObject || format.kind != JsonField::Kind::String || format.text != JsonKey::kFormatName || !notesIsArray)
        return Bilingual{
            "not a Kodrell notes file: expected {\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [...]}",
            "不是 Kodrell 记录文件：应为 {\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [...]}"};
    if (version.kind != JsonField::Kind::Number || version.integer != JsonKey::kVersionNumber)
        return Bilingual{"this notes file has a version other than 1, which this Kodrell cannot read",
                         "记录文件的版本不是 1，这个 Kodrell 无法读取"};
    return std::nullopt;
}

bool readDocument(ImportText json, ImportDocument *document, Bilingual *fatal)
{
    if (!readImportDocument(std::move(json), document, fatal))
        return false;
    if (const std::optional<Bilingual> problem =
            notAnExport(document->isObject, document->format, document->notesIsArray, document->version)) {
        *fatal = *problem;
        return false;
    }
    return true;
}

} // namespace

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
    std::vector<Bilingual> problems;
    bool cut = false;
};

// Checks the note and writes its record to `record` (10101 bytes), which
// holds nothing of use when the note has a problem.
CheckedNote checkNote(const JsonNote &note, bool cut, char *record, PlanDetail detail)
{
    CheckedNote checked;
    checked.title = shortTitle(note.title.kind == JsonField::Kind::String ? note.title.text : std::string_view());
    if (!note.isObject) {
        checked.problems.push_back({"not a note object", "不是记录对象"});
        return checked;
    }
    NoteReader reader(note, cut, record, &checked.problems);
    StoredField title = reader.title();
    StoredField scope = reader.scope();
    StoredField body = reader.body();
    checked.cut = reader.wasCut();
    if (!checked.problems.empty())
        return checked;
    if (detail == PlanDetail::RecordsAndNotes)
        checked.note = {std::move(*title), std::move(*scope), std::move(*body)};
    return checked;
}

// Threads started before the document is read, so that starting them is
// not on the way: each waits for the work, which the calling thread does
// too. Should no thread start, the calling thread does it all.
class NoteCheckers
{
public:
    explicit NoteCheckers(std::size_t helpers)
    {
        for (std::size_t t = 0; t < helpers; ++t) {
            try {
                m_threads.emplace_back([this] { waitAndWork(); });
            } catch (const std::system_error &) {
                break;
            }
        }
    }

    ~NoteCheckers() { run(nullptr); }

    NoteCheckers(const NoteCheckers &) = delete;
    NoteCheckers &operator=(const NoteCheckers &) = delete;

    // Runs `work` on every thread and returns once all are done. The
    // threads end with it: work run again has the calling thread alone.
    void run(const std::function<void()> &work)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_work = work;
            m_started = true;
        }
        m_ready.notify_all();
        if (work)
            work();
        for (std::thread &t : m_threads)
            t.join();
        m_threads.clear();
    }

private:
    void waitAndWork()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_started; });
        const std::function<void()> work = m_work;
        lock.unlock();
        if (work)
            work();
    }

    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    std::function<void()> m_work;
};

} // namespace

std::string_view ImportPlan::recordBytes() const
{
    if (count() > static_cast<std::size_t>(RecordFormat::kMaxRecords)) // not kept
        return {};
    return {records.get(), count() * static_cast<std::size_t>(kRecordLength)};
}

namespace {

// Checks and encodes `count` notes on the threads of `checkers`, a few
// notes at a time, each record straight into its place. `readNote(i,
// parser, note)` gives note i, read with the thread's parser; false when
// its text is not JSON, and then so is the plan.
template<typename ReadNote>
bool checkAndEncodeNotes(NoteCheckers &checkers, std::size_t count, bool cut, PlanDetail detail, ImportPlan *plan,
                         ReadNote readNote)
{
    std::vector<CheckedNote> checked(count);
    // More notes than a file holds are refused whatever they are: they
    // are still checked, for the message, but not kept.
    const bool kept = count <= static_cast<std::size_t>(RecordFormat::kMaxRecords);
    std::unique_ptr<char[]> records(new char[kept ? count * static_cast<std::size_t>(kRecordLength) : 0]);
    constexpr std::size_t kBatch = 8; // notes
    std::atomic<std::size_t> nextBatch{0};
    std::atomic<bool> unreadable{false};
    checkers.run([&] {
        NoteParser parser;
        std::string scratch(kept ? 0 : static_cast<std::size_t>(kRecordLength), ' ');
        for (std::size_t first; (first = nextBatch.fetch_add(kBatch)) < count && !unreadable;)
            for (std::size_t i = first; i < std::min(first + kBatch, count); ++i) {
                JsonNote note;
                if (!readNote(i, parser, &note)) {
                    unreadable = true;
                    break;
                }
                char *record = kept ? records.get() + i * static_cast<std::size_t>(kRecordLength) : scratch.data();
                checked[i] = checkNote(note, cut, record, detail);
            }
    });
    if (unreadable)
        return false;

    if (detail == PlanDetail::RecordsAndNotes)
        plan->notes.reserve(count);
    plan->titles.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        CheckedNote &c = checked[i];
        plan->titles.push_back(std::move(c.title));
        if (!c.problems.empty()) {
            plan->problems.push_back({static_cast<int>(i + 1), plan->titles.back(), joined(c.problems)});
            continue;
        }
        plan->cutNotes += c.cut ? 1 : 0;
        if (detail == PlanDetail::RecordsAndNotes)
            plan->notes.push_back(std::move(c.note));
    }
    plan->records = std::move(records);
    return true;
}

} // namespace

bool planImport(ImportText json, bool cut, ImportPlan *plan, Bilingual *fatal, PlanDetail detail)
{
    // Reading and encoding every text, which checks it too, is what
    // costs: the notes are read, checked and encoded on several cores.
    const std::size_t helpers =
        std::min<std::size_t>({json.text().size() / kTextPerChecker, usableProcessors() - 1, kMostCheckingThreads - 1});
    NoteCheckers checkers(helpers);

    // An export as it should be is outlined, and its notes read on the
    // threads; anything else is read whole, which tells what is wrong.
    ImportOutline outline;
    if (outlineImportDocument(json, &outline)
        && !notAnExport(true, outline.format, outline.notesIsArray, outline.version)) {
        const std::vector<std::string_view> &texts = outline.notes;
        if (checkAndEncodeNotes(
                checkers, texts.size(), cut, detail, plan,
                [&](std::size_t i, NoteParser &parser, JsonNote *note) { return parser.parse(texts[i], note); }))
            return true;
        *plan = ImportPlan();
    }
    ImportDocument document;
    if (!readDocument(std::move(json), &document, fatal))
        return false;
    const std::vector<JsonNote> &notes = document.notes;
    checkAndEncodeNotes(checkers, notes.size(), cut, detail, plan, [&](std::size_t i, NoteParser &, JsonNote *note) {
        *note = notes[i];
        return true;
    });
    return true;
}

} // namespace Cli
