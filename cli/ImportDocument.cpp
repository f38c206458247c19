#include "ImportDocument.h"

#include "NoteExport.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Cli {

namespace {

constexpr std::size_t kDeepestNesting = 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kReleaseEvery = 4 << 20;
// The reader stops at the first zero byte, but checking a UTF-8 sequence
// cut short by it reads the bytes after it.
constexpr std::size_t kZerosAfter = 16;

// No field of a note takes more than 10000 bytes of code page 936: as JSON
// text, with every byte escaped, not even 64 KiB. A string longer than
// this is no field of an export, and is refused where it stands before it
// is held whole.
constexpr std::size_t kLongestString = 256 * 1024;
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

    // How many bytes of the piece may go on: up to a NUL byte (which no
    // JSON text holds) or the byte that makes a string too long.
    std::size_t usableLength(std::string_view piece)
    {
        for (std::size_t at = 0; at < piece.size(); ++at)
            if (piece[at] == '\0' || !take(piece[at]))
                return at;
        return piece.size();
    }

private:
    bool m_inString = false;
    bool m_escaped = false;
    std::size_t m_length = 0;
};

// RapidJSON's reader over the text, stopped as at the end of the text in a
// string that grows too long, so that it never holds such a string whole.
// Taking a byte only counts it: the bytes are looked at (for a string
// too long) only where no token has ended for kLongestString of them,
// which no export ever does.
class CappedStream : public rapidjson::StringStream
{
public:
    explicit CappedStream(const Ch *text)
        : rapidjson::StringStream(text)
        , m_lookedTo(text)
    {}

    Ch Peek() const { return m_tooLong ? '\0' : *src_; }
    Ch Take()
    {
        if (++m_sinceLook > kLongestString)
            lookBack();
        return m_tooLong ? '\0' : *src_++;
    }
    // The reader has just handed on a token: no string is open here.
    void tokenEnded()
    {
        m_run = StringRun();
        m_lookedTo = src_;
        m_sinceLook = 0;
    }
    bool tooLong() const { return m_tooLong; }
    // Where the string grew too long.
    std::size_t tooLongAt() const { return static_cast<std::size_t>(m_lookedTo - head_); }

private:
    void lookBack()
    {
        for (; m_lookedTo < src_ && !m_tooLong; ++m_lookedTo)
            m_tooLong = !m_run.take(*m_lookedTo);
        m_sinceLook = 0;
    }

    StringRun m_run;
    const Ch *m_lookedTo;
    std::size_t m_sinceLook = 0;
    bool m_tooLong = false;
};

bool copyAll(int from, int to)
{
    std::vector<char> buffer(kChunk);
    StringRun run;
    std::size_t copied = 0;
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        // What no export holds ends the copy: the reader then stops there
        // and says why, and an endless input (/dev/zero) is not copied for
        // ever.
        const std::size_t usable = run.usableLength(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        if (copied + usable > kLongestInput) {
            errno = EFBIG;
            return false;
        }
        const bool ending = usable < static_cast<std::size_t>(got);
        got = static_cast<ssize_t>(usable);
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

    explicit ExportHandler(const OnNote &onNote, CappedStream *stream = nullptr)
        : m_onNote(onNote)
        , m_stream(stream)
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
        tokenEnded();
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

    void tokenEnded()
    {
        if (m_stream)
            m_stream->tokenEnded();
    }

    // A value that is no object or array, at the current depth.
    bool scalar(JsonField field)
    {
        tokenEnded();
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
        tokenEnded();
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
        tokenEnded();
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
    CappedStream *m_stream;
    ExportTop m_top;
    std::size_t m_depth = 0;
    TopKey m_topKey = TopKey::Other;
    bool m_inNotes = false; // in the array of a top-level "notes"
    bool m_inNote = false;  // in a note object
    std::size_t m_arrays = 0;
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

Bilingual malformedAt(std::string_view text, std::size_t offset, const Bilingual &reason)
{
    int line = 0;
    int column = 0;
    lineAndColumn(text, offset, &line, &column);
    const std::string l = std::to_string(line);
    const std::string c = std::to_string(column);
    return {"malformed JSON at line " + l + ", column " + c + " (" + reason.english + ")",
            "JSON 格式错误，位于第 " + l + " 行第 " + c + " 列（" + reason.chinese + "）"};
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
{
    m_length = m_text.size();
    m_text.append(kZerosAfter, '\0');
    m_data = m_text.data();
}

ImportInput::~ImportInput()
{
    if (m_map)
        ::munmap(m_map, m_mapLength);
}

// Into a zeroed region a little longer than the file, so that zero bytes
// follow the text whatever its length.
bool ImportInput::map(int fd, std::size_t length)
{
    if (length == 0)
        return true;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t mapLength = (length + kZerosAfter + page - 1) / page * page;
    void *region = ::mmap(nullptr, mapLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        return false;
    if (::mmap(region, length, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
        const int err = errno;
        ::munmap(region, mapLength);
        errno = err;
        return false;
    }
    m_map = region;
    m_mapLength = mapLength;
    m_data = static_cast<const char *>(region);
    m_length = length;
    return true;
}

void ImportInput::release(std::size_t offset) const
{
    if (!m_map)
        return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::madvise(m_map, offset / page * page, MADV_DONTNEED);
}

bool ImportInput::open(const std::string &path)
{
    int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) != 0) {
        // Read once, as it comes, into a file that can be mapped.
        const int copy = temporaryFile();
        const bool copied = copy >= 0 && copyAll(fd, copy) && ::fstat(copy, &st) == 0;
        const int err = errno;
        ::close(fd);
        fd = copy;
        if (!copied) {
            if (copy >= 0)
                ::close(copy);
            errno = err;
            return false;
        }
    }
    const bool mapped = map(fd, static_cast<std::size_t>(st.st_size));
    const int err = errno;
    ::close(fd);
    errno = err;
    return mapped;
}

namespace {

// The mapped import file cut short by another program while it is read:
// its pages past the new end raise SIGBUS. While a guard lives, the
// handler puts a page of zeros in the place of such a page of the mapping
// (the reader then stops there, as at the end of the text) and notes it;
// any other SIGBUS ends the tool as it would have. A signal handler can
// reach only static storage: the one mapping being read, and the note.
const char *guardedStart = nullptr;
std::size_t guardedLength = 0;
volatile sig_atomic_t guardedCutShort = 0;

void zeroTheMissingPage(int signal, siginfo_t *info, void *)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const auto start = reinterpret_cast<std::uintptr_t>(guardedStart);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (guardedStart && address >= start && address < start + guardedLength
        && ::mmap(reinterpret_cast<void *>(address / page * page), page, PROT_READ,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
            != MAP_FAILED) {
        guardedCutShort = 1;
        return;
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class CutShortGuard
{
public:
    explicit CutShortGuard(const ImportInput &input)
    {
        guardedStart = input.text().data();
        guardedLength = input.text().size() + kZerosAfter;
        guardedCutShort = 0;
        struct sigaction action {};
        action.sa_sigaction = zeroTheMissingPage;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &m_previous);
    }
    ~CutShortGuard()
    {
        ::sigaction(SIGBUS, &m_previous, nullptr);
        guardedStart = nullptr;
    }
    CutShortGuard(const CutShortGuard &) = delete;
    CutShortGuard &operator=(const CutShortGuard &) = delete;

    bool happened() const { return guardedCutShort != 0; }

private:
    struct sigaction m_previous {};
};

} // namespace

bool readExport(const ImportInput &input, const std::function<bool(std::size_t array, const JsonNote &note)> &onNote,
                ExportTop *top, Bilingual *fatal)
{
    *fatal = Bilingual();
    std::string_view text = input.text();
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());

    // What the reader has passed goes back to the kernel every few MiB.
    CutShortGuard cutShort(input);
    CappedStream stream(text.data());
    std::size_t released = 0;
    const std::function<bool(std::size_t, const JsonNote &)> onNoteReleasing = [&](std::size_t array,
                                                                                  const JsonNote &note) {
        const std::size_t at = static_cast<std::size_t>(stream.src_ - input.text().data());
        if (at - released >= kReleaseEvery) {
            input.release(at);
            released = at;
        }
        return onNote(array, note);
    };
    ExportHandler handler(onNoteReleasing, &stream);
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult result = reader.Parse<flags>(stream, handler);
    *top = handler.top();
    if (result.IsError() && handler.stoppedByCaller())
        return false;
    if (cutShort.happened()) {
        *fatal = {"the file was cut short while it was read; nothing imported", "读取时文件被截短了，没有导入任何记录"};
        return false;
    }
    if (result.IsError() && stream.tooLong()) {
        int line = 0;
        int column = 0;
        lineAndColumn(text, stream.tooLongAt(), &line, &column);
        const std::string l = std::to_string(line);
        const std::string c = std::to_string(column);
        const std::string most = std::to_string(kLongestString / 1024);
        *fatal = {"a string longer than " + most + " KiB at line " + l + ", column " + c
                      + ": no field of a note is nearly that long",
                  "第 " + l + " 行第 " + c + " 列的字符串超过 " + most + " KiB：记录的任何字段都不会这么长"};
        return false;
    }
    if (result.IsError()) {
        // Not JSON: read again by the reader that checks UTF-8 itself, a
        // byte at a time, and so tells where a string stops being UTF-8.
        const std::function<bool(std::size_t, const JsonNote &)> ignore = [](std::size_t, const JsonNote &) {
            return true;
        };
        rapidjson::StringStream again(text.data());
        ExportHandler locator(ignore);
        rapidjson::Reader checking;
        result = checking.Parse<flags | rapidjson::kParseValidateEncodingFlag>(again, locator);
        const Bilingual reason = result.Code() == rapidjson::kParseErrorTermination ? locator.reason()
                                                                                    : reasonFor(result.Code());
        *fatal = malformedAt(text, std::min(result.Offset(), text.size()), reason);
        return false;
    }
    // The stream takes a NUL byte for the end of the text.
    if (stream.Tell() != text.size()) {
        *fatal = malformedAt(text, stream.Tell(), {"a NUL byte", "空字节（NUL）"});
        return false;
    }
    return true;
}

} // namespace Cli
