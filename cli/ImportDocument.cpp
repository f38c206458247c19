#include "ImportDocument.h"

#include "NoteExport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Cli {

namespace {

constexpr std::size_t kDeepestNesting = 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kChunk = 64 * 1024;

// Reads `size` bytes of `from` at a time.
bool copyAll(int from, int to)
{
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += put;
        }
    }
}

// An unnamed file in the temporary folder, gone once closed.
int temporaryFile()
{
    const char *folder = std::getenv("TMPDIR");
    const std::string dir = folder && *folder ? folder : "/tmp";
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT))
        return fd;
    std::string name = dir + "/kodrell-import.XXXXXX";
    const int named = ::mkostemp(&name[0], O_CLOEXEC);
    if (named >= 0)
        ::unlink(name.c_str());
    return named;
}

// The input as RapidJSON reads it: Peek gives '\0' at the end, as at a
// NUL byte, and the reading stops there.
class InputStream
{
public:
    using Ch = char;

    InputStream(const ImportInput &input, std::size_t start)
        : m_input(input)
        , m_base(start)
        , m_buffer(kChunk)
    {
        fill();
    }

    Ch Peek() const { return m_at < m_length ? m_buffer[m_at] : '\0'; }
    Ch Take()
    {
        const Ch c = Peek();
        if (m_at < m_length && ++m_at == m_length)
            fill();
        return c;
    }
    std::size_t Tell() const { return m_done + m_at; }
    bool failed() const { return m_failed; }
    int error() const { return m_errno; }
    // True when the whole input was read.
    bool atEnd() const { return m_at >= m_length && !m_failed; }

    // Not used by a reader that does not parse in place.
    Ch *PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch *) { return 0; }

private:
    void fill()
    {
        m_done += m_length;
        m_at = 0;
        m_length = 0;
        const long got = m_input.read(m_base + m_done, m_buffer.data(), m_buffer.size());
        if (got < 0) {
            m_failed = true;
            m_errno = errno;
            return;
        }
        m_length = static_cast<std::size_t>(got);
    }

    const ImportInput &m_input;
    std::size_t m_base;
    std::vector<char> m_buffer;
    std::size_t m_done = 0; // bytes before the buffer
    std::size_t m_at = 0;
    std::size_t m_length = 0;
    bool m_failed = false;
    int m_errno = 0;
};

std::optional<int> integerOf(double value)
{
    if (std::trunc(value) == value && value >= INT_MIN && value <= INT_MAX)
        return static_cast<int>(value);
    return std::nullopt;
}

// A number's text as a field: false when it is past what a 64-bit integer
// (of either sign) or a double holds.
bool numberField(std::string_view text, JsonField *field)
{
    field->kind = JsonField::Kind::Number;
    field->integer.reset();
    const std::string number(text);
    const bool isInteger = number.find_first_of(".eE") == std::string::npos;
    errno = 0;
    if (isInteger && number[0] == '-') {
        const long long value = std::strtoll(number.c_str(), nullptr, 10);
        if (errno == ERANGE)
            return false;
        if (value >= INT_MIN)
            field->integer = static_cast<int>(value);
        return true;
    }
    if (isInteger) {
        const unsigned long long value = std::strtoull(number.c_str(), nullptr, 10);
        if (errno == ERANGE)
            return false;
        if (value <= static_cast<unsigned long long>(INT_MAX))
            field->integer = static_cast<int>(value);
        return true;
    }
    const double value = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(value))
        return false;
    field->integer = integerOf(value);
    return true;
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

// What the reader makes of the events of the JSON text: the top object's
// fields, and each note as it ends. It stops the reading (returns false)
// only where the text is no JSON it takes: half surrogate pairs, nesting
// past 1024 levels, numbers past their range, or when onNote says so.
class ExportHandler
{
public:
    using OnNote = std::function<bool(std::size_t array, const JsonNote &note)>;

    explicit ExportHandler(const OnNote &onNote)
        : m_onNote(onNote)
    {}

    bool Null() { return scalar(JsonField{JsonField::Kind::Other, {}, {}}); }
    bool Bool(bool) { return Null(); }
    // Numbers come as their text (kParseNumbersAsStringsFlag).
    bool Int(int) { return true; }
    bool Uint(unsigned) { return true; }
    bool Int64(int64_t) { return true; }
    bool Uint64(uint64_t) { return true; }
    bool Double(double) { return true; }

    bool RawNumber(const char *text, rapidjson::SizeType length, bool)
    {
        JsonField field;
        if (!numberField(std::string_view(text, length), &field))
            return stop({"a number past what a 64-bit integer or a double holds",
                         "数字超出 64 位整数或双精度数的范围"});
        return scalar(std::move(field));
    }

    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        if (!wholeCharacters(text, length))
            return false;
        return scalar(JsonField{JsonField::Kind::String, std::string(text, length), {}});
    }

    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        if (!wholeCharacters(text, length))
            return false;
        const std::string_view key(text, length);
        if (m_depth == 1) {
            m_topKey = key == JsonKey::kFormat ? TopKey::Format
                : key == JsonKey::kVersion     ? TopKey::Version
                : key == JsonKey::kNotes       ? TopKey::Notes
                                               : TopKey::Other;
        } else if (m_depth == 3 && m_inNote) {
            m_noteField = noteField(&m_note, key);
        }
        return true;
    }

    bool StartObject() { return start(true); }
    bool EndObject(rapidjson::SizeType) { return end(); }
    bool StartArray() { return start(false); }
    bool EndArray(rapidjson::SizeType) { return end(); }

    const ExportTop &top() const { return m_top; }
    const Bilingual &reason() const { return m_reason; }
    bool stoppedByCaller() const { return m_stoppedByCaller; }

private:
    enum class TopKey { Format, Version, Notes, Other };

    bool stop(Bilingual reason)
    {
        m_reason = std::move(reason);
        return false;
    }

    // A half surrogate pair escaped in a string comes out as its three
    // bytes, ED A0..BF xx, which valid UTF-8 never holds.
    bool wholeCharacters(const char *text, std::size_t length)
    {
        for (const char *at = text; (at = static_cast<const char *>(std::memchr(at, '\xED', length - (at - text))));) {
            ++at;
            if (at < text + length && static_cast<unsigned char>(*at) >= 0xA0)
                return stop(reasonFor(rapidjson::kParseErrorStringUnicodeSurrogateInvalid));
        }
        return true;
    }

    // A value that is no object or array, at the current depth.
    bool scalar(JsonField field)
    {
        if (m_depth == 0)
            return true; // a top that is no object
        if (m_depth == 1) {
            if (m_topKey == TopKey::Format)
                m_top.format = std::move(field);
            else if (m_topKey == TopKey::Version)
                m_top.version = std::move(field);
            else if (m_topKey == TopKey::Notes)
                m_top.notesIsArray = false;
            return true;
        }
        if (m_depth == 2 && m_inNotes)
            return note(JsonNote());
        if (m_depth == 3 && m_inNote && m_noteField)
            *m_noteField = std::move(field);
        return true;
    }

    bool start(bool isObject)
    {
        if (m_depth + 1 > kDeepestNesting)
            return stop({"nested deeper than 1024 levels", "嵌套超过 1024 层"});
        const JsonField other{JsonField::Kind::Other, {}, {}};
        if (m_depth == 0) {
            m_top.isObject = isObject;
        } else if (m_depth == 1) {
            if (m_topKey == TopKey::Format)
                m_top.format = other;
            else if (m_topKey == TopKey::Version)
                m_top.version = other;
            else if (m_topKey == TopKey::Notes) {
                m_top.notesIsArray = !isObject;
                m_inNotes = !isObject;
                if (m_inNotes)
                    m_top.notesArray = m_arrays++;
            }
        } else if (m_depth == 2 && m_inNotes) {
            m_inNote = isObject;
            m_note = JsonNote();
            m_note.isObject = isObject;
            m_noteField = nullptr;
        } else if (m_depth == 3 && m_inNote && m_noteField) {
            *m_noteField = other;
        }
        ++m_depth;
        return true;
    }

    bool end()
    {
        --m_depth;
        if (m_depth == 1)
            m_inNotes = false;
        if (m_depth == 2 && m_inNotes) {
            m_inNote = false;
            return note(m_note);
        }
        return true;
    }

    bool note(const JsonNote &note)
    {
        if (m_onNote(m_top.notesArray, note))
            return true;
        m_stoppedByCaller = true;
        return false;
    }

    const OnNote &m_onNote;
    ExportTop m_top;
    std::size_t m_depth = 0;
    TopKey m_topKey = TopKey::Other;
    bool m_inNotes = false; // in the array of a top-level "notes"
    bool m_inNote = false;  // in a note object
    std::size_t m_arrays = 0;
    JsonNote m_note;
    JsonField *m_noteField = nullptr;
    Bilingual m_reason;
    bool m_stoppedByCaller = false;
};

// Counts lines and characters up to an offset, a piece at a time.
struct Position {
    int line = 1;
    int column = 1;

    void advance(std::string_view text)
    {
        for (const char ch : text) {
            const unsigned char c = static_cast<unsigned char>(ch);
            if (c == '\n') {
                ++line;
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
    }
};

Bilingual malformedAt(const ImportInput &input, std::size_t start, std::size_t offset, const Bilingual &reason)
{
    Position position;
    std::vector<char> buffer(kChunk);
    for (std::size_t at = 0; at < offset;) {
        const long got = input.read(start + at, buffer.data(), std::min(buffer.size(), offset - at));
        if (got <= 0)
            break;
        position.advance(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::size_t>(got);
    }
    const std::string l = std::to_string(position.line);
    const std::string c = std::to_string(position.column);
    return {"malformed JSON at line " + l + ", column " + c + " (" + reason.english + ")",
            "JSON 格式错误，位于第 " + l + " 行第 " + c + " 列（" + reason.chinese + "）"};
}

Bilingual unreadable(int err)
{
    const Bilingual reason = systemReason(err ? err : EIO);
    return {"cannot read the file to import: " + reason.english, "无法读取要导入的文件：" + reason.chinese};
}

} // namespace

void lineAndColumn(std::string_view text, std::size_t offset, int *line, int *column)
{
    Position position;
    position.advance(text.substr(0, std::min(offset, text.size())));
    *line = position.line;
    *column = position.column;
}

ImportInput::ImportInput(std::string text)
    : m_text(std::move(text))
{}

ImportInput::~ImportInput()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ImportInput::open(const std::string &path)
{
    const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0) {
        m_fd = fd;
        return true;
    }
    // Read once, as it comes, into a file that can be read again.
    const int copy = temporaryFile();
    const bool copied = copy >= 0 && copyAll(fd, copy);
    const int err = errno;
    ::close(fd);
    if (!copied) {
        if (copy >= 0)
            ::close(copy);
        errno = err;
        return false;
    }
    m_fd = copy;
    return true;
}

long ImportInput::read(std::size_t offset, char *buffer, std::size_t size) const
{
    if (m_fd < 0) {
        if (offset >= m_text.size())
            return 0;
        const std::size_t n = std::min(size, m_text.size() - offset);
        std::memcpy(buffer, m_text.data() + offset, n);
        return static_cast<long>(n);
    }
    for (;;) {
        const ssize_t got = ::pread(m_fd, buffer, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        return static_cast<long>(got);
    }
}

bool readExport(const ImportInput &input, const std::function<bool(std::size_t array, const JsonNote &note)> &onNote,
                ExportTop *top, Bilingual *fatal)
{
    *fatal = Bilingual();
    char head[3] = {};
    const long headLength = input.read(0, head, sizeof head);
    if (headLength < 0) {
        *fatal = unreadable(errno);
        return false;
    }
    const std::size_t start = std::string_view(head, static_cast<std::size_t>(headLength)) == kByteOrderMark ? 3 : 0;

    InputStream stream(input, start);
    ExportHandler handler(onNote);
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult result = reader.Parse<flags>(stream, handler);
    *top = handler.top();
    if (stream.failed()) {
        *fatal = unreadable(stream.error());
        return false;
    }
    if (result.IsError()) {
        if (handler.stoppedByCaller())
            return false;
        const Bilingual reason = result.Code() == rapidjson::kParseErrorTermination ? handler.reason()
                                                                                    : reasonFor(result.Code());
        *fatal = malformedAt(input, start, result.Offset(), reason);
        return false;
    }
    // The stream takes a NUL byte for the end of the text.
    if (!stream.atEnd()) {
        *fatal = malformedAt(input, start, stream.Tell(), {"a NUL byte", "空字节（NUL）"});
        return false;
    }
    return true;
}

} // namespace Cli
