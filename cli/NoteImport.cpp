#include "NoteImport.h"

#include "FileOps.h"
#include "NoteExport.h"
#include "NoteText.h"
#include "RecordFormat.h"

#include "Base64.h"
#include "ImportDocument.h"
#include "Processors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <unistd.h>

namespace Cli {

namespace {

using RecordFormat::kBodyWidth;
using RecordFormat::kRecordLength;
using RecordFormat::kScopeWidth;
using RecordFormat::kTitleWidth;

constexpr int kTitleShownInMessages = 40; // characters
// Records go to and come back from a temporary file this many bytes at a
// time.
constexpr std::size_t kSpillPiece = std::size_t(1) << 20;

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
    const std::string line = NoteText::oneLine(RecordFormat::trimSpaces(title));
    std::size_t at = 0;
    for (int chars = 0; at < line.size() && chars < kTitleShownInMessages; ++chars)
        at += RecordFormat::utf8Length(static_cast<unsigned char>(line[at]));
    return at < line.size() ? line.substr(0, at) + "…" : line;
}

// The characters of the text that code page 936 cannot hold, as "“X” U+XXXX",
// at most three of them.
std::string unencodableCharacters(const std::string &text)
{
    std::string list;
    int found = 0;
    for (std::size_t i = 0; i < text.size() && found < 3;) {
        const std::size_t len =
            std::min(RecordFormat::utf8Length(static_cast<unsigned char>(text[i])), text.size() - i);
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
        if (!NoteText::isScopeCode(plain)) {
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
            return fromBytes(field, bytes, value.text, target, NoteText::viewText);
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
        std::string text = NoteText::editorText(plain);
        std::string crLfText = RecordFormat::lfToCrLf(text);
        const RecordFormat::FieldChecks checks = RecordFormat::encodeFieldInto(crLfText, field.width, target);
        if (!checks.lossless) {
            problem(std::string("the ") + field.english
                        + " holds characters code page 936 cannot store: " + unencodableCharacters(text),
                    std::string(field.chinese) + "含有代码页 936 不能保存的字符：" + unencodableCharacters(text));
            return std::nullopt;
        }
        if (checks.textLength <= field.width && !rawBytesStandTrue(field, text, target))
            return std::nullopt;
        if (checks.textLength > field.width) {
            if (!m_cut) {
                const std::string size = std::to_string(checks.textLength);
                const std::string width = std::to_string(field.width);
                problem(std::string("the ") + field.english + " takes " + size + " bytes, at most " + width + " fit",
                        std::string(field.chinese) + "有 " + size + " 字节，最多只能保存 " + width + " 字节");
                return std::nullopt;
            }
            m_wasCut = true;
            const std::string cut = RecordFormat::trimSpaces(NoteText::startThatFits(text, field.width));
            StoredField kept = stored(RecordFormat::lfToCrLf(cut), field.width, target);
            if (!rawBytesStandTrue(field, cut, target))
                return std::nullopt;
            return kept;
        }
        return crLfText;
    }

    // A raw-byte character (U+F700..U+F7FF, EF 9C 80 to EF 9F BF) stands
    // for a byte that the view cannot show as text where it stands (one
    // code page 936 cannot read, a lone CR or LF), as export writes it;
    // one that the stored field shows as something else ("\uf741" as "A",
    // a lead byte and its trail as one character) is refused. `text` is
    // the field's text as the view shows it (LF line breaks).
    bool rawBytesStandTrue(const FieldLayout &field, std::string_view text, const char *target)
    {
        bool hasRawBytes = false;
        for (std::size_t at = text.find('\xEF'); at != std::string_view::npos && !hasRawBytes;
             at = text.find('\xEF', at + 1))
            hasRawBytes = at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x9C
                && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        if (!hasRawBytes)
            return true;
        if (NoteText::viewText(std::string_view(target, static_cast<std::size_t>(field.width))) == text)
            return true;
        problem(std::string("the ") + field.english
                    + " holds raw-byte characters (U+F700 to U+F7FF) that stand for no byte code page 936 cannot "
                      "read there; export writes them only for such bytes",
                std::string(field.chinese)
                    + "含有不代表无法读取字节的原始字节字符（U+F700 至 U+F7FF）；导出只为代码页 936 "
                      "无法读取的字节写出这种字符");
        return false;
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

} // namespace

namespace {

// Checks the note and writes its record to `record` (10101 bytes), which
// holds nothing of use when the note has a problem.
void checkNote(const JsonNote &json, bool cut, NoteDetail detail, char *record, ImportedNote *note)
{
    note->title = shortTitle(json.title.kind == JsonField::Kind::String ? json.title.text : std::string_view());
    note->problems.clear();
    note->cut = false;
    note->note = Note();
    note->record = std::string_view(record, kRecordLength);
    if (!json.isObject) {
        note->problems.push_back({"not a note object", "不是记录对象"});
        return;
    }
    NoteReader reader(json, cut, record, &note->problems);
    StoredField title = reader.title();
    StoredField scope = reader.scope();
    StoredField body = reader.body();
    note->cut = reader.wasCut();
    if (note->problems.empty() && detail == NoteDetail::RecordAndNote)
        note->note = {std::move(*title), std::move(*scope), std::move(*body)};
}

} // namespace

namespace {

// Notes read but not yet checked: they are checked side by side, a batch
// at a time, then handed on in file order. While the other threads check
// one batch, the reading thread reads the next.
class NoteBatch
{
public:
    NoteBatch(bool cut, NoteDetail detail, const std::function<bool(const ImportedNote &note)> &onNote,
              const std::function<char *(std::size_t bytes)> &placeRecords)
        : m_cut(cut)
        , m_detail(detail)
        , m_onNote(onNote)
        , m_placeRecords(placeRecords)
    {}

    ~NoteBatch()
    {
        if (m_checking) // its notes are in use on the other threads until then
            m_threads->finish();
    }

    // Takes the note over; false when the batch is full and must be
    // handed on first.
    bool add(std::size_t index, JsonNote &json)
    {
        Batch &batch = m_batches[m_reading];
        Item item{index, std::move(json)};
        for (const JsonField *field : {&item.json.title, &item.json.body, &item.json.titleBytes, &item.json.bodyBytes})
            batch.textBytes += field->text.size();
        batch.items.push_back(std::move(item));
        return batch.items.size() < kMostNotes && batch.textBytes < kMostTextBytes;
    }

    enum class Outcome { Done, Stopped, NotText };

    // Hands on the batch being checked, if any, and starts the check of
    // the one read, which the next call hands on.
    Outcome handOn()
    {
        const Outcome outcome = handOnChecked();
        if (outcome == Outcome::Done && !m_batches[m_reading].items.empty()) {
            startCheck(m_batches[m_reading]);
            m_reading = 1 - m_reading;
        }
        return outcome;
    }

    // Once the reading has ended: hands on every note read.
    Outcome handOnAll()
    {
        const Outcome outcome = handOn();
        return outcome == Outcome::Done ? handOnChecked() : outcome;
    }

private:
    // A batch holds at most this many notes and bytes of their texts, so
    // that its records take about 2.5 MiB and its texts at most 8 MiB.
    static constexpr std::size_t kMostNotes = 256;
    static constexpr std::size_t kMostTextBytes = std::size_t(8) << 20;
    // Notes each thread takes at a time.
    static constexpr std::size_t kNotesPerRun = 8;

    struct Item {
        std::size_t index;
        JsonNote json;
    };
    struct Batch {
        std::vector<Item> items;
        std::size_t textBytes = 0;
        std::string records; // where no room is named for them
        std::vector<ImportedNote> checked;
        std::vector<char> isText;
    };

    // Hands on the batch being checked, once its check ends.
    Outcome handOnChecked()
    {
        if (!m_checking)
            return Outcome::Done;
        m_checking = false;
        const bool enoughMemory = m_threads->finish();
        Batch &batch = m_batches[1 - m_reading];
        if (!enoughMemory)
            throw std::bad_alloc();
        Outcome outcome = Outcome::Done;
        for (std::size_t i = 0; i < batch.items.size() && outcome == Outcome::Done; ++i) {
            if (!batch.isText[i])
                outcome = Outcome::NotText;
            else if (!m_onNote(batch.checked[i]))
                outcome = Outcome::Stopped;
        }
        batch.items.clear();
        batch.textBytes = 0;
        return outcome;
    }

    // The records go where placeRecords names, once the notes before them
    // have been handed on.
    void startCheck(Batch &batch)
    {
        const std::size_t count = batch.items.size();
        char *records = m_placeRecords ? m_placeRecords(count * kRecordLength) : nullptr;
        if (!records) {
            batch.records.resize(count * kRecordLength, ' ');
            records = batch.records.data();
        }
        batch.checked.resize(count);
        batch.isText.assign(count, 1);
        const std::size_t runs = (count + kNotesPerRun - 1) / kNotesPerRun;
        if (!m_threads) // as many as the first batch takes: none for a few notes
            m_threads.emplace(std::min(workerThreads(), runs));
        m_threads->start(runs, [this, &batch, count, records](std::size_t, std::size_t run) {
            for (std::size_t i = run * kNotesPerRun; i < std::min(count, (run + 1) * kNotesPerRun); ++i) {
                const Item &item = batch.items[i];
                batch.isText[i] = isTextOfNote(item.json);
                if (!batch.isText[i])
                    continue;
                ImportedNote &note = batch.checked[i];
                note.index = item.index;
                checkNote(item.json, m_cut, m_detail, records + i * kRecordLength, &note);
            }
        });
        m_checking = true;
    }

    bool m_cut;
    NoteDetail m_detail;
    const std::function<bool(const ImportedNote &note)> &m_onNote;
    const std::function<char *(std::size_t bytes)> &m_placeRecords;
    std::optional<BatchThreads> m_threads;
    Batch m_batches[2];
    int m_reading = 0;      // the batch the notes read go to; the other is checked
    bool m_checking = false; // while the other threads check the other batch
};

} // namespace

bool readImportNotes(const ImportInput &input, bool cut, NoteDetail detail,
                     const std::function<bool(const ImportedNote &note)> &onNote, ExportTop *top, Bilingual *fatal,
                     const std::function<char *(std::size_t bytes)> &placeRecords)
{
    NoteBatch batch(cut, detail, onNote, placeRecords);
    NoteBatch::Outcome outcome = NoteBatch::Outcome::Done;
    std::size_t index = 0;
    const bool read = readExport(
        input,
        [&](JsonNote &json) {
            if (batch.add(++index, json))
                return true;
            outcome = batch.handOn();
            return outcome == NoteBatch::Outcome::Done;
        },
        top, fatal, TextCheck::ByCaller);
    if (read)
        outcome = batch.handOnAll();
    if (outcome == NoteBatch::Outcome::NotText) {
        *fatal = malformedText(input);
        return false;
    }
    if (!read || outcome == NoteBatch::Outcome::Stopped)
        return false;
    if (const std::optional<Bilingual> problem =
            notAnExport(top->isObject, top->format, top->notesIsArray, top->version)) {
        *fatal = *problem;
        return false;
    }
    return true;
}

SpilledRecords::SpilledRecords()
    : m_fd(temporaryFile())
{}

SpilledRecords::~SpilledRecords()
{
    if (m_fd >= 0)
        FileOps::ops.close(m_fd);
}

namespace {

// Each record goes to the file as its title and scope, the length of its
// body without the spaces that pad it (two bytes), and those bytes: a
// quarter of its 10101 bytes for a typical note. Read back, the body is
// padded with spaces again, which gives back the record byte for byte.
constexpr std::size_t kHeadLength = kTitleWidth + kScopeWidth;

// The length of a body without the spaces that pad it, looked at from
// its end eight bytes at a time: most of a body is padding.
std::size_t unpaddedLength(std::string_view body)
{
    constexpr std::uint64_t kEightSpaces = 0x2020202020202020ull;
    std::size_t length = body.size();
    for (std::uint64_t eight; length >= 8; length -= 8) {
        std::memcpy(&eight, body.data() + length - 8, 8);
        if (eight != kEightSpaces)
            break;
    }
    while (length > 0 && body[length - 1] == ' ')
        --length;
    return length;
}

} // namespace

void SpilledRecords::add(std::string_view records)
{
    for (std::size_t at = 0; m_fd >= 0 && at + kRecordLength <= records.size(); at += kRecordLength) {
        const std::string_view record = records.substr(at, kRecordLength);
        const std::string_view body = record.substr(kHeadLength);
        const std::size_t length = unpaddedLength(body);
        m_buffer.append(record.substr(0, kHeadLength));
        m_buffer += static_cast<char>(length & 0xFF);
        m_buffer += static_cast<char>(length >> 8);
        m_buffer.append(body.substr(0, length));
        if (m_buffer.size() >= kSpillPiece)
            writeBuffer();
    }
}

bool SpilledRecords::finish()
{
    writeBuffer();
    std::string().swap(m_buffer);
    return usable();
}

void SpilledRecords::writeBuffer()
{
    if (m_fd < 0 || m_buffer.empty())
        return;
    if (FileOps::writeFully(m_fd, m_buffer.data(), m_buffer.size(), static_cast<off_t>(m_length)) != 0) {
        giveUp();
        return;
    }
    m_length += static_cast<std::int64_t>(m_buffer.size());
    m_buffer.clear();
}

void SpilledRecords::giveUp()
{
    FileOps::ops.close(m_fd);
    m_fd = -1;
    std::string().swap(m_buffer);
}

bool SpilledRecords::readBack(const std::function<bool(std::string_view records)> &take) const
{
    std::string in;       // read from the file, not yet given back
    std::size_t used = 0; // of `in`
    std::string records;  // given back in pieces of at most kSpillPiece
    for (std::int64_t at = 0;;) {
        while (in.size() - used >= kHeadLength + 2) {
            const std::size_t length = static_cast<unsigned char>(in[used + kHeadLength])
                | static_cast<std::size_t>(static_cast<unsigned char>(in[used + kHeadLength + 1])) << 8;
            if (length > static_cast<std::size_t>(kBodyWidth)) {
                m_readFailed = true;
                errno = EIO;
                return false;
            }
            if (in.size() - used < kHeadLength + 2 + length)
                break;
            if (records.size() + kRecordLength > kSpillPiece) {
                if (!take(records))
                    return false;
                records.clear();
            }
            records.append(in, used, kHeadLength);
            records.append(in, used + kHeadLength + 2, length);
            records.append(kBodyWidth - length, ' ');
            used += kHeadLength + 2 + length;
        }
        if (at == m_length)
            break;
        in.erase(0, used);
        used = 0;
        const std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(kSpillPiece, m_length - at));
        const std::size_t had = in.size();
        in.resize(had + size);
        const ssize_t got = FileOps::readFully(m_fd, &in[had], size, static_cast<off_t>(at));
        if (got != static_cast<ssize_t>(size)) {
            m_readFailed = true;
            errno = got < 0 ? FileOps::lastError() : EIO;
            return false;
        }
        at += got;
    }
    if (used != in.size()) { // a record cut short
        m_readFailed = true;
        errno = EIO;
        return false;
    }
    return records.empty() || take(records);
}

char *KeptRecords::roomFor(std::size_t bytes)
{
    if (m_size + bytes > kKeptRecordBytes)
        return nullptr;
    if (!m_bytes) // not touched until written: pages only where records go
        m_bytes.reset(new char[kKeptRecordBytes]);
    return m_bytes.get() + m_size;
}

bool KeptRecords::add(std::string_view records)
{
    if (m_bytes && records.data() == m_bytes.get() + m_size && m_size + records.size() <= kKeptRecordBytes) {
        m_size += records.size(); // written in place
        return true;
    }
    char *room = roomFor(records.size());
    if (!room)
        return false;
    std::memcpy(room, records.data(), records.size());
    m_size += records.size();
    return true;
}

void KeptRecords::clear()
{
    m_bytes.reset();
    m_size = 0;
}

bool checkImport(const ImportInput &input, bool cut, ImportCheck *check, Bilingual *fatal,
                 SaveJournal::SaveSummary *journal)
{
    *check = ImportCheck();
    ExportTop top;
    bool keeping = journal != nullptr; // a dry run writes nothing, so keeps nothing
    auto addNote = [&](const ImportedNote &note) {
        ++check->count;
        if (check->titles.size() <= static_cast<std::size_t>(RecordFormat::kMaxRecords))
            check->titles.push_back(note.title);
        if (!note.problems.empty())
            check->problems.push_back({static_cast<int>(note.index), note.title, joined(note.problems)});
        check->cutNotes += note.cut ? 1 : 0;
        if (!check->problems.empty() || !journal)
            return true;
        if (!keeping) {
            journal->add(note.record);
            if (check->spilled)
                check->spilled->add(note.record);
        } else if (!check->records.add(note.record)) {
            // Too many to keep: what was kept goes into the journal's sums,
            // and with the rest into a temporary file.
            keeping = false;
            journal->add(check->records.view());
            journal->add(note.record);
            check->spilled = std::make_unique<SpilledRecords>();
            check->spilled->add(check->records.view());
            check->spilled->add(note.record);
            check->records.clear();
        }
        return true;
    };
    // While the records are kept, the batches encode them in their place.
    auto placeRecords = [&](std::size_t bytes) {
        return keeping && check->problems.empty() ? check->records.roomFor(bytes) : nullptr;
    };
    if (!readImportNotes(input, cut, NoteDetail::Record, addNote, &top, fatal, placeRecords))
        return false;
    if (!check->problems.empty()) {
        check->records.clear();
        check->spilled.reset();
    } else if (check->spilled && !check->spilled->finish()) {
        check->spilled.reset();
    }
    if (journal)
        journal->finish();
    return true;
}

bool takeImportRecords(const ImportInput &input, bool cut, const ImportCheck &check,
                       const std::function<bool(std::string_view records)> &take)
{
    if (check.spilled) {
        // What was checked is written; a file changed since (or while) it
        // was read is not imported all the same.
        if (!check.spilled->readBack(take))
            return false;
        errno = ECANCELED;
        return input.unchangedSinceOpen();
    }
    std::size_t given = 0;
    ExportTop top;
    Bilingual fatal;
    auto takeNote = [&](const ImportedNote &note) {
        return ++given <= check.count && note.problems.empty() && take(note.record);
    };
    return readImportNotes(input, cut, NoteDetail::Record, takeNote, &top, &fatal) && given == check.count;
}

} // namespace Cli
