#include "ImportDocument.h"

#include "NoteExport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Cli {

namespace {

constexpr std::size_t kJsonReadAhead = simdjson::SIMDJSON_PADDING;

constexpr std::size_t kDeepestNesting = simdjson::DEFAULT_MAX_DEPTH;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The JSON text and the parsed document whose strings point into it.
struct Storage {
    ImportText json;
    simdjson::dom::parser parser;
};

// Reads from `fd` to the end; false with errno set on a read error.
bool readToEnd(int fd, std::string *bytes)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        bytes->append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<int> integerOf(double value)
{
    if (std::trunc(value) == value && value >= INT_MIN && value <= INT_MAX)
        return static_cast<int>(value);
    return std::nullopt;
}

JsonField fieldOf(simdjson::dom::element value)
{
    JsonField field;
    switch (value.type()) {
    case simdjson::dom::element_type::STRING:
        field.kind = JsonField::Kind::String;
        field.text = value.get_string().value_unsafe();
        break;
    case simdjson::dom::element_type::INT64: {
        field.kind = JsonField::Kind::Number;
        const std::int64_t n = value.get_int64().value_unsafe();
        if (n >= INT_MIN && n <= INT_MAX)
            field.integer = static_cast<int>(n);
        break;
    }
    case simdjson::dom::element_type::UINT64: // above INT64_MAX
        field.kind = JsonField::Kind::Number;
        break;
    case simdjson::dom::element_type::DOUBLE:
        field.kind = JsonField::Kind::Number;
        field.integer = integerOf(value.get_double().value_unsafe());
        break;
    default: field.kind = JsonField::Kind::Other; break;
    }
    return field;
}

// The field of a note that a key names, or null for a key the import
// does not read.
JsonField *noteField(JsonNote *note, std::string_view key)
{
    static constexpr std::pair<const char *, JsonField JsonNote::*> kFields[] = {
        {JsonKey::kTitle, &JsonNote::title},
        {JsonKey::kScope, &JsonNote::scope},
        {JsonKey::kBody, &JsonNote::body},
        {JsonKey::kTitleBytes, &JsonNote::titleBytes},
        {JsonKey::kScopeBytes, &JsonNote::scopeBytes},
        {JsonKey::kBodyBytes, &JsonNote::bodyBytes},
    };
    for (const auto &[name, field] : kFields)
        if (key == name)
            return &(note->*field);
    return nullptr;
}

JsonNote noteOf(simdjson::dom::element value)
{
    JsonNote note;
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return note;
    note.isObject = true;
    for (const simdjson::dom::key_value_pair field : object)
        if (JsonField *target = noteField(&note, field.key))
            *target = fieldOf(field.value);
    return note;
}

void readNotes(simdjson::dom::element value, ImportDocument *document)
{
    document->notes.clear();
    simdjson::dom::array notes;
    document->notesIsArray = value.get_array().get(notes) == simdjson::SUCCESS;
    if (!document->notesIsArray)
        return;
    document->notes.reserve(notes.size());
    for (const simdjson::dom::element note : notes)
        document->notes.push_back(noteOf(note));
}

void readTop(simdjson::dom::element root, ImportDocument *document)
{
    simdjson::dom::object top;
    document->isObject = root.get_object().get(top) == simdjson::SUCCESS;
    if (!document->isObject)
        return;
    for (const simdjson::dom::key_value_pair field : top) {
        if (field.key == JsonKey::kFormat)
            document->format = fieldOf(field.value);
        else if (field.key == JsonKey::kVersion)
            document->version = fieldOf(field.value);
        else if (field.key == JsonKey::kNotes)
            readNotes(field.value, document);
    }
}

// Why a text is not JSON, in words for the user.
Bilingual reasonFor(rapidjson::ParseErrorCode code)
{
    switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return {"no JSON in the file", "文件中没有 JSON"};
    case rapidjson::kParseErrorDocumentRootNotSingular:
        return {"more follows the end of the JSON", "JSON 结束后还有其他内容"};
    case rapidjson::kParseErrorValueInvalid: return {"not a JSON value", "不是 JSON 值"};
    case rapidjson::kParseErrorObjectMissName: return {"a key is missing", "缺少键名"};
    case rapidjson::kParseErrorObjectMissColon: return {"a colon is missing after a key", "键名后缺少冒号"};
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return {"a comma or } is missing", "缺少逗号或 }"};
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return {"a comma or ] is missing", "缺少逗号或 ]"};
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
        return {"a \\u escape without four hex digits", "\\u 转义后不是四个十六进制数字"};
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
        return {"a \\u escape of half a surrogate pair", "\\u 转义只有半个代理对"};
    case rapidjson::kParseErrorStringEscapeInvalid:
        return {"an unknown escape or an unescaped control character in a string",
                "字符串中有未知的转义或未转义的控制字符"};
    case rapidjson::kParseErrorStringMissQuotationMark: return {"a string is not closed", "字符串缺少结尾的引号"};
    case rapidjson::kParseErrorStringInvalidEncoding:
        return {"bytes that are not UTF-8 in a string", "字符串中有不是 UTF-8 的字节"};
    case rapidjson::kParseErrorNumberTooBig: return {"a number too large", "数字太大"};
    case rapidjson::kParseErrorNumberMissFraction: return {"no digits after a decimal point", "小数点后没有数字"};
    case rapidjson::kParseErrorNumberMissExponent: return {"no digits in an exponent", "指数中没有数字"};
    default: return {"not JSON", "不是 JSON"};
    }
}

// Finds where and why a text that the reader refused is not JSON. It
// reads the text again with a parser that tells the place, and refuses
// the little that parser takes but the reader does not: half surrogate
// pairs, nesting past the reader's depth, numbers past its range.
class ErrorLocator
{
public:
    bool Null() { return true; }
    bool Bool(bool) { return true; }
    bool Int(int) { return true; }
    bool Uint(unsigned) { return true; }
    bool Int64(int64_t) { return true; }
    bool Uint64(uint64_t) { return true; }
    bool Double(double) { return true; }

    bool RawNumber(const char *text, rapidjson::SizeType length, bool)
    {
        // As the reader would read the number alone.
        const simdjson::padded_string number(text, length);
        simdjson::dom::parser parser;
        if (parser.parse(number).error() == simdjson::SUCCESS)
            return true;
        return stop({"a number past what a 64-bit integer or a double holds", "数字超出 64 位整数或双精度数的范围"});
    }

    bool String(const char *text, rapidjson::SizeType length, bool) { return checkText(text, length); }
    bool Key(const char *text, rapidjson::SizeType length, bool) { return checkText(text, length); }
    bool StartObject() { return enter(); }
    bool EndObject(rapidjson::SizeType) { return leave(); }
    bool StartArray() { return enter(); }
    bool EndArray(rapidjson::SizeType) { return leave(); }

    // Where the text stops being JSON, and why; nullopt when this parser
    // takes all of it.
    std::optional<std::size_t> locate(std::string_view json, Bilingual *reason)
    {
        // Parsed in place, in a copy that ends in more NUL bytes than a
        // UTF-8 sequence is long: checking a sequence cut short by the end
        // of the text reads its missing bytes before it stops.
        std::string text(json);
        text.append(4, '\0');
        rapidjson::InsituStringStream stream(text.data());
        rapidjson::Reader reader;
        constexpr unsigned flags =
            rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
        const rapidjson::ParseResult result = reader.Parse<flags>(stream, *this);
        if (result.IsError()) {
            if (result.Code() != rapidjson::kParseErrorTermination)
                *reason = reasonFor(result.Code());
            else
                *reason = m_reason;
            return std::min(result.Offset(), json.size());
        }
        // The stream takes a NUL byte for the end of the text.
        if (stream.Tell() != json.size()) {
            *reason = {"a NUL byte", "空字节（NUL）"};
            return stream.Tell();
        }
        return std::nullopt;
    }

private:
    bool stop(Bilingual reason)
    {
        m_reason = std::move(reason);
        return false;
    }

    // A half surrogate pair escaped in a string comes out as its three
    // bytes, ED A0..BF xx, which valid UTF-8 never holds.
    bool checkText(const char *text, std::size_t length)
    {
        for (const char *at = text; (at = static_cast<const char *>(std::memchr(at, '\xED', length - (at - text))));) {
            ++at;
            if (at < text + length && static_cast<unsigned char>(*at) >= 0xA0)
                return stop(reasonFor(rapidjson::kParseErrorStringUnicodeSurrogateInvalid));
        }
        return true;
    }

    bool enter()
    {
        if (++m_depth > kDeepestNesting)
            return stop({"nested deeper than 1024 levels", "嵌套超过 1024 层"});
        return true;
    }

    bool leave()
    {
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    Bilingual m_reason;
};

Bilingual malformed(std::string_view json, std::size_t offset, const Bilingual &reason)
{
    int line = 0;
    int column = 0;
    lineAndColumn(json, offset, &line, &column);
    const std::string l = std::to_string(line);
    const std::string c = std::to_string(column);
    return {"malformed JSON at line " + l + ", column " + c + " (" + reason.english + ")",
            "JSON 格式错误，位于第 " + l + " 行第 " + c + " 列（" + reason.chinese + "）"};
}

Bilingual refusal(std::string_view json, simdjson::error_code error)
{
    if (error == simdjson::CAPACITY)
        return {"the file is too large to import", "文件太大，无法导入"};
    if (error == simdjson::MEMALLOC)
        return {"not enough memory to read the file", "内存不足，无法读取文件"};
    Bilingual reason;
    if (const std::optional<std::size_t> offset = ErrorLocator().locate(json, &reason))
        return malformed(json, *offset, reason);
    const std::string said = simdjson::error_message(error);
    return {"malformed JSON (" + said + ")", "JSON 格式错误（" + said + "）"};
}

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

void lineAndColumn(std::string_view text, std::size_t offset, int *line, int *column)
{
    offset = std::min(offset, text.size());
    *line = 1;
    *column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++*line;
            *column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++*column;
        }
    }
}

ImportText::ImportText()
    : ImportText(std::string())
{}

ImportText::ImportText(std::string text)
    : m_copy(std::move(text))
    , m_length(m_copy.size())
{
    m_copy.append(kJsonReadAhead, '\0');
    m_data = m_copy.data();
}

ImportText::ImportText(ImportText &&other) noexcept
{
    *this = std::move(other);
}

ImportText &ImportText::operator=(ImportText &&other) noexcept
{
    if (this == &other)
        return *this;
    release();
    m_copy = std::move(other.m_copy);
    m_length = other.m_length;
    m_map = other.m_map;
    m_mapLength = other.m_mapLength;
    m_data = m_map ? other.m_data : m_copy.data();
    other.m_map = nullptr;
    other.m_mapLength = 0;
    other.m_copy.clear();
    other.m_data = other.m_copy.data();
    other.m_length = 0;
    return *this;
}

ImportText::~ImportText()
{
    release();
}

void ImportText::release()
{
    if (m_map)
        ::munmap(m_map, m_mapLength);
    m_map = nullptr;
    m_mapLength = 0;
}

// A regular file is mapped into a zeroed region a little longer than it,
// so that reading ahead past its end finds zeros. Only the JSON reader
// reads the mapping, before anything is written to the notes file: should
// someone cut the file short meanwhile, the tool ends there and then.
bool ImportText::read(const std::string &path)
{
    *this = ImportText();
    if (path == "-") {
        std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        *this = ImportText(std::move(all));
        return !std::cin.bad();
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool done = ::fstat(fd, &st) == 0;
    if (done && S_ISREG(st.st_mode) && st.st_size > 0) {
        const std::size_t length = static_cast<std::size_t>(st.st_size);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t mapLength = (length + kJsonReadAhead + page - 1) / page * page;
        void *region = ::mmap(nullptr, mapLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region != MAP_FAILED) {
            if (::mmap(region, length, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) != MAP_FAILED) {
                m_map = region;
                m_mapLength = mapLength;
                m_data = static_cast<const char *>(region);
                m_length = length;
                ::close(fd);
                return true;
            }
            ::munmap(region, mapLength);
        }
    }
    std::string all;
    done = done && readToEnd(fd, &all);
    const int err = errno;
    ::close(fd);
    errno = err;
    if (done)
        *this = ImportText(std::move(all));
    return done;
}

bool readImportDocument(ImportText json, ImportDocument *document, Bilingual *fatal)
{
    *document = ImportDocument();
    auto storage = std::make_shared<Storage>();
    storage->json = std::move(json);
    std::string_view text = storage->json.text();
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());

    simdjson::dom::element root;
    const simdjson::error_code error = storage->parser.parse(text.data(), text.size(), false).get(root);
    if (error != simdjson::SUCCESS) {
        *fatal = refusal(text, error);
        return false;
    }
    readTop(root, document);
    document->storage = std::move(storage);
    return true;
}

namespace {

// A note is nested two levels in its file, a value of the top object one.
constexpr std::size_t kNoteNesting = kDeepestNesting - 2;
constexpr std::size_t kTopValueNesting = kDeepestNesting - 1;

// What an outline's format and version point into.
struct OutlineStorage {
    simdjson::ondemand::parser reader;
    simdjson::dom::parser valueParser;
    std::string formatText;
    std::string versionText;
};

// The JSON text of a value the reader is at, left unread.
bool rawValue(simdjson::ondemand::value value, std::string_view *json)
{
    simdjson::ondemand::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
        return false;
    if (type == simdjson::ondemand::json_type::object) {
        simdjson::ondemand::object object;
        return value.get_object().get(object) == simdjson::SUCCESS && object.raw_json().get(*json) == simdjson::SUCCESS;
    }
    if (type == simdjson::ondemand::json_type::array) {
        simdjson::ondemand::array array;
        return value.get_array().get(array) == simdjson::SUCCESS && array.raw_json().get(*json) == simdjson::SUCCESS;
    }
    *json = value.raw_json_token();
    return true;
}

// Reads a value of the top object from its JSON text; its text, if it is
// a string, is copied to *text.
bool readTopValue(simdjson::dom::parser &parser, std::string_view json, JsonField *field, std::string *text)
{
    simdjson::dom::element value;
    if (parser.parse(json.data(), json.size(), false).get(value) != simdjson::SUCCESS)
        return false;
    if (field) {
        *field = fieldOf(value);
        text->assign(field->text);
        field->text = {};
    }
    return true;
}

// The text of a JSON file as the pieces an outline reads and, between
// them, nothing but what JSON puts there: white space and one bracket,
// comma or colon where each belongs. The on-demand reader only proposes
// where the pieces are; this, and reading each piece on its own, is what
// checks the text.
class Glue
{
public:
    explicit Glue(std::string_view text)
        : m_text(text)
    {}

    bool expect(char c)
    {
        skipSpace();
        if (m_at == m_text.size() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }

    // The piece must start where the glue before it ends.
    bool piece(std::string_view piece)
    {
        skipSpace();
        if (piece.data() != m_text.data() + m_at || piece.size() > m_text.size() - m_at)
            return false;
        m_at += piece.size();
        return true;
    }

    bool atEnd()
    {
        skipSpace();
        return m_at == m_text.size();
    }

    // The quoted key that starts at `opening`, up to its closing quote.
    std::string_view keyAt(const char *opening) const
    {
        const char *end = m_text.data() + m_text.size();
        if (opening < m_text.data() || opening >= end || *opening != '"')
            return {};
        for (const char *at = opening + 1; at < end; ++at) {
            if (*at == '\\')
                ++at;
            else if (*at == '"')
                return {opening, static_cast<std::size_t>(at + 1 - opening)};
        }
        return {};
    }

private:
    void skipSpace()
    {
        while (m_at < m_text.size()
               && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

// The notes' texts of the array the reader is at, with the glue around them.
bool outlineNotes(simdjson::ondemand::value value, Glue *glue, std::vector<std::string_view> *notes)
{
    simdjson::ondemand::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS || !glue->expect('['))
        return false;
    notes->clear();
    for (simdjson::simdjson_result<simdjson::ondemand::value> element : array) {
        simdjson::ondemand::value note;
        std::string_view json;
        if (std::move(element).get(note) != simdjson::SUCCESS || !rawValue(note, &json))
            return false;
        if ((!notes->empty() && !glue->expect(',')) || !glue->piece(json))
            return false;
        notes->push_back(json);
    }
    return glue->expect(']');
}

} // namespace

bool outlineImportDocument(const ImportText &json, ImportOutline *outline)
{
    *outline = ImportOutline();
    auto storage = std::make_shared<OutlineStorage>();
    if (storage->valueParser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kTopValueNesting) != simdjson::SUCCESS)
        return false;
    std::string_view text = json.text();
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    simdjson::ondemand::document document;
    if (storage->reader.iterate(text.data(), text.size(), text.size() + kJsonReadAhead).get(document)
        != simdjson::SUCCESS)
        return false;
    simdjson::ondemand::object top;
    Glue glue(text);
    if (document.get_object().get(top) != simdjson::SUCCESS || !glue.expect('{'))
        return false;
    bool notesSeen = false;
    bool first = true;
    for (simdjson::simdjson_result<simdjson::ondemand::field> member : top) {
        simdjson::ondemand::field field;
        if (std::move(member).get(field) != simdjson::SUCCESS)
            return false;
        // The key as it stands in the text, before the reader unescapes it.
        const std::string_view quotedKey = glue.keyAt(field.key().raw() - 1);
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS)
            return false;
        if ((!first && !glue.expect(',')) || quotedKey.empty() || !glue.piece(quotedKey) || !glue.expect(':')
            || !readTopValue(storage->valueParser, quotedKey, nullptr, nullptr))
            return false;
        first = false;
        if (key == JsonKey::kNotes) {
            // Of a repeated key the last counts: the notes of one before
            // it are only checked.
            if (notesSeen && !std::all_of(outline->notes.begin(), outline->notes.end(), [](std::string_view note) {
                    NoteParser parser;
                    JsonNote ignored;
                    return parser.parse(note, &ignored);
                }))
                return false;
            notesSeen = true;
            if (!outlineNotes(field.value(), &glue, &outline->notes))
                return false;
            continue;
        }
        std::string_view value;
        if (!rawValue(field.value(), &value) || !glue.piece(value))
            return false;
        const bool ok = key == JsonKey::kFormat
            ? readTopValue(storage->valueParser, value, &outline->format, &storage->formatText)
            : key == JsonKey::kVersion
            ? readTopValue(storage->valueParser, value, &outline->version, &storage->versionText)
            : readTopValue(storage->valueParser, value, nullptr, nullptr);
        if (!ok)
            return false;
    }
    if (!glue.expect('}') || !glue.atEnd())
        return false;
    outline->notesIsArray = notesSeen;
    outline->format.text = storage->formatText;
    outline->version.text = storage->versionText;
    outline->storage = std::move(storage);
    return true;
}

struct NoteParser::Parser {
    simdjson::dom::parser parser;
    bool usable = parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kNoteNesting) == simdjson::SUCCESS;
};

NoteParser::NoteParser()
    : m_parser(std::make_unique<Parser>())
{}

NoteParser::~NoteParser() = default;

bool NoteParser::parse(std::string_view json, JsonNote *note)
{
    simdjson::dom::element value;
    if (!m_parser->usable || m_parser->parser.parse(json.data(), json.size(), false).get(value) != simdjson::SUCCESS)
        return false;
    *note = noteOf(value);
    return true;
}

} // namespace Cli
