#include "ImportDocument.h"

#include "FileOps.h"

#include "NoteExport.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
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
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// What the reader and the copy of a pipe hold of the input at a time.
constexpr std::size_t kPiece = 64 * 1024;

// No field of a note takes more than 10000 bytes of code page 936: as JSON
// text, with every byte escaped, not even 64 KiB. A string longer than
// this is no field of an export, and is refused where it stands before it
// is held whole.
constexpr std::size_t kLongestString = 256 * 1024;
static_assert(kLongestString > kPiece, "a string too long is seen where a piece ends");
// Longer than any export of 32767 notes; a longer input (or one that never
// ends) is refused.
constexpr std::size_t kLongestInput = std::size_t(4) << 30;

// Follows the JSON text byte by byte as far as strings go: where one
// starts, how long it is so far, and whether it has grown too long.
class StringRun
{
public:
    // Takes one byte; false once the string it is in is too long.
    bool take(char c)
    {
        if (!m_inString) {
            m_inString = c == '"';
            m_length = 0;
            return true;
        }
        if (m_escaped)
            m_escaped = false;
        else if (c == '\\')
            m_escaped = true;
        else if (c == '"') {
            m_inString = false;
            return true;
        }
        return ++m_length <= kLongestString;
    }

    // Where in the piece the text stops being an export's: at a NUL byte
    // (which no JSON text holds) or the byte that makes a string too long;
    // npos when it does not.
    std::size_t stopIn(std::string_view piece)
    {
        for (std::size_t at = 0; at < piece.size(); ++at)
            if (piece[at] == '\0' || !take(piece[at]))
                return at;
        return std::string_view::npos;
    }

private:
    bool m_inString = false;
    bool m_escaped = false;
    std::size_t m_length = 0;
};

// The JSON text of the import for RapidJSON's reader, read a piece at a
// time from `start`, so that the file is never held whole however long it
// is. It ends where the file does, and as there where a string grows too
// long, so that the reader never holds such a string whole. Taking a byte
// only moves on: the bytes since the last token are looked at (for a
// string too long) when a piece makes way for the next one. No string
// that long fits in one piece.
class CappedStream
{
public:
    using Ch = char;

    CappedStream(const ImportInput &input, std::size_t start)
        : m_input(input)
        , m_piece(kPiece + 1)
        , m_pieceAt(start)
        , m_start(start)
    {
        readPiece();
    }

    // The piece ends in a zero byte, which the reader takes for the end of
    // the text: past it the stream moves on to the next piece.
    Ch Peek() const { return *m_at; }
    Ch Take()
    {
        const Ch c = *m_at++;
        if (m_at >= m_end) [[unlikely]]
            pieceEnded();
        return c;
    }
    std::size_t Tell() const { return m_pieceAt - m_start + static_cast<std::size_t>(m_at - m_piece.data()); }

    // The reader only reads.
    Ch *PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch *) { return 0; }

    // The reader has just handed on a token: no string is open here.
    // False when the token was a string too long, which then ends the text.
    bool tokenEnded()
    {
        if (Tell() - m_tokenEndedAt > kLongestString) {
            lookBack();
            if (m_tooLong)
                return false;
        }
        m_run = StringRun();
        m_lookedTo = m_at;
        m_tokenEndedAt = Tell();
        return true;
    }
    bool tooLong() const { return m_tooLong; }
    // Where the string grew too long.
    std::size_t tooLongAt() const { return m_tooLongAt; }
    // Every byte of the text has been taken.
    bool atEnd() const { return m_at == m_end; }
    // The file ended before the length it had when it was opened.
    bool cutShort() const { return m_cutShort; }
    // The errno of a failed read, or 0.
    int readError() const { return m_readError; }

private:
    void lookBack()
    {
        for (; m_lookedTo < m_at && !m_tooLong; ++m_lookedTo)
            m_tooLong = !m_run.take(*m_lookedTo);
        if (m_tooLong)
            m_tooLongAt = m_pieceAt - m_start + static_cast<std::size_t>(m_lookedTo - m_piece.data());
    }

    // Taken to the end of the piece (or, at the end of the text, past it).
    // Where the bytes since the last token hold a string grown too long,
    // the text ends there.
    void pieceEnded()
    {
        if (m_at > m_end) {
            m_at = m_end;
            return;
        }
        lookBack();
        if (m_tooLong) {
            m_at = m_end = m_piece.data() + (m_tooLongAt - (m_pieceAt - m_start));
            *m_end = '\0';
            return;
        }
        m_pieceAt += static_cast<std::size_t>(m_end - m_piece.data());
        readPiece();
    }

    // A zero byte after the piece: Peek() at its end.
    void readPiece()
    {
        ssize_t got = m_input.read(m_pieceAt, m_piece.data(), kPiece);
        if (got < 0) {
            m_readError = errno ? errno : EIO;
            got = 0;
        }
        m_cutShort = got == 0 && m_pieceAt < m_input.length() && !m_readError;
        m_piece[static_cast<std::size_t>(got)] = '\0';
        m_at = m_piece.data();
        m_lookedTo = m_at;
        m_end = m_at + got;
    }

    const ImportInput &m_input;
    std::vector<char> m_piece;
    std::size_t m_pieceAt; // where the piece starts in the file
    std::size_t m_start;   // where the JSON text does
    char *m_at = nullptr;
    char *m_end = nullptr;
    StringRun m_run;
    const char *m_lookedTo = nullptr;
    std::size_t m_tokenEndedAt = 0; // Tell() then
    bool m_tooLong = false;
    std::size_t m_tooLongAt = 0;
    bool m_cutShort = false;
    int m_readError = 0;
};

// Where the JSON text starts: after a byte order mark.
std::size_t jsonStart(const ImportInput &input)
{
    char head[kByteOrderMark.size()];
    const ssize_t got = input.read(0, head, sizeof head);
    return got == static_cast<ssize_t>(sizeof head) && kByteOrderMark == std::string_view(head, sizeof head)
        ? sizeof head
        : 0;
}

// *readFailed tells a failure to read `from` from one to write `to`.
bool copyAll(int from, int to, bool *readFailed)
{
    std::vector<char> buffer(kPiece);
    StringRun run;
    std::size_t copied = 0;
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            *readFailed = true;
        if (got <= 0)
            return got == 0;
        // What no export holds ends the copy with it: the reader then
        // stops there and says why, as it does in a file, and an endless
        // input (/dev/zero) is not copied for ever.
        const std::size_t stop = run.stopIn(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        const bool ending = stop != std::string_view::npos;
        if (ending)
            got = static_cast<ssize_t>(stop + 1);
        if (copied + static_cast<std::size_t>(got) > kLongestInput) {
            *readFailed = true; // the input, not the copy, is at fault
            errno = EFBIG;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += put;
        }
        copied += static_cast<std::size_t>(got);
        if (ending)
            return true;
    }
}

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
    using OnNote = std::function<bool(JsonNote &note)>;

    explicit ExportHandler(const OnNote &onNote, CappedStream *stream = nullptr, TextCheck check = TextCheck::AsRead)
        : m_onNote(onNote)
        , m_stream(stream)
        , m_check(check)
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
            return stop(
                {"a number past what a 64-bit integer or a double holds", "数字超出 64 位整数或双精度数的范围"});
        return scalar(std::move(field));
    }

    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        const bool noteField = m_depth == 3 && m_inNote && m_noteField;
        if ((m_check == TextCheck::AsRead || !noteField) && !wholeCharacters(text, length))
            return false;
        return scalar(JsonField{JsonField::Kind::String, std::string(text, length), {}});
    }

    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        if (!tokenEnded())
            return false;
        if (!wholeCharacters(text, length))
            return false;
        const std::string_view key(text, length);
        // A key twice in the top object or in a note would leave it to the
        // reader which one counts: refused.
        std::vector<std::string> *seen = m_depth == 1 ? &m_topKeys : m_depth == 3 && m_inNote ? &m_noteKeys : nullptr;
        if (seen) {
            if (std::find(seen->begin(), seen->end(), key) != seen->end())
                return stop({"the key “" + std::string(key) + "” twice in one object",
                             "同一个对象中有两个“" + std::string(key) + "”键"});
            seen->emplace_back(key);
        }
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

    // Strings are checked here rather than by the reader, which checks a
    // byte at a time: a string that is no UTF-8 stops the reading, and the
    // reader's own check, run again, then tells where. What that check lets
    // through is a half surrogate pair escaped in a string, which comes out
    // as its three bytes, ED A0..BF xx.
    bool wholeCharacters(const char *text, std::size_t length)
    {
        if (RecordFormat::isWellFormedUtf8(std::string_view(text, length)))
            return true;
        return stop(reasonFor(rapidjson::kParseErrorStringUnicodeSurrogateInvalid));
    }

    bool tokenEnded() { return !m_stream || m_stream->tokenEnded(); }

    // A value that is no object or array, at the current depth.
    bool scalar(JsonField field)
    {
        if (!tokenEnded())
            return false;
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
        if (m_depth == 2 && m_inNotes) {
            JsonNote notAnObject;
            return note(notAnObject);
        }
        if (m_depth == 3 && m_inNote && m_noteField)
            *m_noteField = std::move(field);
        return true;
    }

    bool start(bool isObject)
    {
        if (!tokenEnded())
            return false;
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
            }
        } else if (m_depth == 2 && m_inNotes) {
            m_inNote = isObject;
            m_noteKeys.clear();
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
        if (!tokenEnded())
            return false;
        --m_depth;
        if (m_depth == 1)
            m_inNotes = false;
        if (m_depth == 2 && m_inNotes) {
            m_inNote = false;
            return note(m_note);
        }
        return true;
    }

    bool note(JsonNote &note)
    {
        if (m_onNote(note))
            return true;
        m_stoppedByCaller = true;
        return false;
    }

    const OnNote &m_onNote;
    CappedStream *m_stream;
    TextCheck m_check;
    ExportTop m_top;
    std::size_t m_depth = 0;
    TopKey m_topKey = TopKey::Other;
    bool m_inNotes = false; // in the array of a top-level "notes"
    bool m_inNote = false;  // in a note object
    JsonNote m_note;
    JsonField *m_noteField = nullptr;
    std::vector<std::string> m_topKeys;  // of the top object
    std::vector<std::string> m_noteKeys; // of the note being read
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

Bilingual malformedAt(const ImportInput &input, std::size_t offset, const Bilingual &reason)
{
    int line = 0;
    int column = 0;
    lineAndColumn(input, offset, &line, &column);
    const std::string l = std::to_string(line);
    const std::string c = std::to_string(column);
    return {"malformed JSON at line " + l + ", column " + c + " (" + reason.english + ")",
            "JSON 格式错误，位于第 " + l + " 行第 " + c + " 列（" + reason.chinese + "）"};
}

// Whether the stream ended before the end of the text, and why.
bool endedEarly(const CappedStream &stream, Bilingual *fatal)
{
    if (stream.readError() != 0) {
        const Bilingual reason = systemReason(stream.readError());
        *fatal = {"cannot read the file to import: " + reason.english, "无法读取要导入的文件：" + reason.chinese};
        errno = stream.readError();
        return true;
    }
    if (stream.cutShort()) {
        *fatal = {"the file was cut short while it was read; nothing imported", "读取时文件被截短了，没有导入任何记录"};
        return true;
    }
    return false;
}

} // namespace

// An unnamed file in the temporary folder, gone once closed.
std::string temporaryFolder()
{
    const char *folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

int temporaryFile()
{
    const std::string dir = temporaryFolder();
    // Through the store's file calls, so that tests can make it fail.
    const int fd = FileOps::ops.open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT))
        return fd;
    std::string name = dir + "/kodrell-import.XXXXXX";
    const int named = ::mkostemp(&name[0], O_CLOEXEC);
    if (named >= 0)
        ::unlink(name.c_str());
    return named;
}

void lineAndColumn(const ImportInput &input, std::size_t offset, int *line, int *column)
{
    const std::size_t start = jsonStart(input);
    const std::size_t end = start + std::min(offset, input.length());
    std::vector<char> piece(kPiece);
    Position position;
    for (std::size_t at = start; at < end;) {
        const ssize_t got = input.read(at, piece.data(), std::min(kPiece, end - at));
        if (got <= 0)
            break;
        position.advance(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::size_t>(got);
    }
    *line = position.line;
    *column = position.column;
}

ImportInput::ImportInput(std::string text)
    : m_text(std::move(text))
    , m_length(m_text.size())
{}

ImportInput::~ImportInput()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ImportInput::open(const std::string &path)
{
    int fd = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) != 0) {
        // Read once, as it comes, into a file that can be read again.
        const int copy = temporaryFile();
        bool readFailed = false;
        const bool copied = copy >= 0 && copyAll(fd, copy, &readFailed) && ::fstat(copy, &st) == 0;
        const int err = errno;
        m_copyFailed = !copied && !readFailed;
        ::close(fd);
        if (!copied) {
            if (copy >= 0)
                ::close(copy);
            errno = err;
            return false;
        }
        fd = copy;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_length = static_cast<std::size_t>(st.st_size);
    m_modified = st.st_mtim;
    m_changed = st.st_ctim;
    return true;
}

bool ImportInput::unchangedSinceOpen() const
{
    if (m_fd < 0)
        return true;
    struct stat st {};
    const auto same = [](const struct timespec &a, const struct timespec &b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return ::fstat(m_fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == m_length && same(st.st_mtim, m_modified)
        && same(st.st_ctim, m_changed);
}

ssize_t ImportInput::read(std::size_t offset, char *buffer, std::size_t size) const
{
    if (offset >= m_length)
        return 0;
    size = std::min(size, m_length - offset);
    if (m_fd < 0) {
        std::memcpy(buffer, m_text.data() + offset, size);
        return static_cast<ssize_t>(size);
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(m_fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break; // cut short since it was opened
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool isTextOfNote(const JsonNote &note)
{
    for (const JsonField *field :
         {&note.title, &note.scope, &note.body, &note.titleBytes, &note.scopeBytes, &note.bodyBytes})
        if (field->kind == JsonField::Kind::String && !RecordFormat::isWellFormedUtf8(field->text))
            return false;
    return true;
}

Bilingual malformedText(const ImportInput &input)
{
    // Read again by the reader that checks UTF-8 itself, a byte at a time,
    // and so tells where a string stops being UTF-8.
    const std::size_t start = jsonStart(input);
    const std::size_t length = input.length() - std::min(start, input.length());
    const ExportHandler::OnNote ignore = [](JsonNote &) { return true; };
    CappedStream again(input, start);
    ExportHandler locator(ignore, &again);
    rapidjson::Reader checking;
    const rapidjson::ParseResult result =
        checking.Parse<kParseFlags | rapidjson::kParseValidateEncodingFlag>(again, locator);
    Bilingual fatal;
    if (endedEarly(again, &fatal))
        return fatal;
    if (!result.IsError())
        return Bilingual();
    const Bilingual reason =
        result.Code() == rapidjson::kParseErrorTermination ? locator.reason() : reasonFor(result.Code());
    return malformedAt(input, std::min(result.Offset(), length), reason);
}

bool readExport(const ImportInput &input, const std::function<bool(JsonNote &note)> &onNote,
                ExportTop *top, Bilingual *fatal, TextCheck check)
{
    *fatal = Bilingual();
    const std::size_t start = jsonStart(input);
    CappedStream stream(input, start);
    ExportHandler handler(onNote, &stream, check);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
    *top = handler.top();
    if (result.IsError() && handler.stoppedByCaller())
        return false;
    if (endedEarly(stream, fatal))
        return false;
    if (result.IsError() && stream.tooLong()) {
        int line = 0;
        int column = 0;
        lineAndColumn(input, stream.tooLongAt(), &line, &column);
        const std::string l = std::to_string(line);
        const std::string c = std::to_string(column);
        const std::string most = std::to_string(kLongestString / 1024);
        *fatal = {"a string longer than " + most + " KiB at line " + l + ", column " + c
                      + ": no field of a note is nearly that long",
                  "第 " + l + " 行第 " + c + " 列的字符串超过 " + most + " KiB：记录的任何字段都不会这么长"};
        return false;
    }
    if (result.IsError()) {
        *fatal = malformedText(input);
        return false;
    }
    // The stream takes a NUL byte for the end of the text.
    if (!stream.atEnd()) {
        *fatal = malformedAt(input, stream.Tell(), {"a NUL byte", "空字节（NUL）"});
        return false;
    }
    return true;
}

} // namespace Cli
