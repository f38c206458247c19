/*
 * Generates random notes and whole note files from word and code-line tables. Every draw comes
 * from the caller's generator, so the order of the calls decides the content. A file is assembled
 * from a small pool of encoded records, each copy getting a new title, and goes to disk in blocks
 * before a final fsync. Failures to create, write or flush throw std::runtime_error.
 */
#include "Fixture.h"

#include "RecordFormat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

const char *const kTitleWords[] = {
    "读取",  "文件",    "排序", "数组",   "字符串", "窗体",     "模块",     "打开",   "保存",          "注册表",
    "打印",  "列表框",  "查找", "替换",   "日期",   "时间",     "网络",     "数据库", "图像",          "剪贴板",
    "鼠标",  "键盘",    "菜单", "对话框", "API",    "Sub",      "Function", "Win32",  "GetWindowText", "Shell",
    "Timer", "ListBox", "递归", "加密",   "压缩",   "托盘图标", "热键",     "拖放",
};

const char *const kCodeLines[] = {
    "Dim i As Integer, n As Integer",
    "Private Sub Command1_Click()",
    "End Sub",
    "    ' 读出文件的全部内容",
    "    Open App.Path & \"\\data.txt\" For Binary As #1",
    "    Get #1, , Buffer",
    "    Close #1",
    "    For i = 1 To n: Total = Total + a(i): Next i",
    "    If Len(Trim$(Text1.Text)) = 0 Then Exit Sub",
    "    MsgBox \"操作完成\", vbInformation, \"提示\"",
    "Public Declare Function GetTickCount Lib \"kernel32\" () As Long",
    "    ' 说明：本函数把字符串按逗号分开，返回各段组成的数组。",
    "    List1.AddItem Format$(Now, \"yyyy-mm-dd hh:nn:ss\")",
    "    Do While Not EOF(1): Line Input #1, s: Loop",
};

// N is deduced from the array, so a table can grow without other changes. The distribution
// includes both ends, hence N - 1.
template<typename T, std::size_t N>
const char *pick(std::mt19937 &rng, T (&words)[N])
{
    return words[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

int between(std::mt19937 &rng, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(rng);
}

std::string randomTitle(std::mt19937 &rng)
{
    std::string title;
    const int words = between(rng, 2, 7);
    for (int w = 0; w < words; ++w)
        title += pick(rng, kTitleWords);
    title += std::to_string(between(rng, 1, 999));
    return title;
}

// Code lines up to about `bytes` bytes, CR LF between them.
std::string randomBody(std::mt19937 &rng, int bytes)
{
    std::string body;
    // Lines are added whole, so the body ends at or just past the target. With a target of 40, a
    // first line of 30 bytes is not enough: CR LF and one more full line follow.
    while (static_cast<int>(body.size()) < bytes) {
        if (!body.empty())
            body += "\r\n";
        body += pick(rng, kCodeLines);
    }
    return body;
}

std::string randomScope(std::mt19937 &rng)
{
    return std::to_string(between(rng, 0, 2));
}

// Encoding every body through the code page costs more than writing it;
// a pool of different records, drawn at random and each given a title of
// its own, keeps the files varied.
std::vector<std::string> encodedRecords(std::mt19937 &rng, int count)
{
    std::vector<std::string> records;
    for (int i = 0; i < count; ++i) {
        const std::string scope = randomScope(rng);
        // The title stays empty here because writeNoteFile overwrites that field in every copy.
        records.push_back(RecordFormat::encodeRecord({std::string(), scope, randomBody(rng, between(rng, 40, 9800))}));
    }
    return records;
}

void writeAll(int fd, const std::string &bytes, const std::string &path)
{
    // write() may take only part of the bytes, so the loop goes on from where it stopped. An
    // interrupted call is repeated, and a write of nothing counts as a failure rather than looping
    // forever.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(w);
    }
}

} // namespace

Note randomNote(std::mt19937 &rng)
{
    Note note;
    note.title = randomTitle(rng);
    note.scope = randomScope(rng);
    note.body = randomBody(rng, between(rng, 200, 4000));
    return note;
}

// Replaces what the file held; with `records` at 0 it is left empty.
void writeNoteFile(const std::string &path, int records, std::mt19937 &rng)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    const std::vector<std::string> pool = encodedRecords(rng, 61);
    constexpr int kRecordsPerWrite = 256;
    std::string block;
    block.reserve(static_cast<std::size_t>(kRecordsPerWrite) * kRecordLength);
    for (int n = 1; n <= records; ++n) {
        const std::string title = RecordFormat::encodeField(randomTitle(rng), kTitleWidth);
        block += pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
        // The record just appended is the last kRecordLength bytes of the block, and its title
        // field comes first. The new title must be exactly kTitleWidth bytes long, or the rest of
        // the record and all later ones would shift.
        block.replace(block.size() - kRecordLength, kTitleWidth, title);
        // Writes each full block and whatever remains at the end: 600 records go out as 256, 256
        // and 88.
        if (n % kRecordsPerWrite == 0 || n == records) {
            writeAll(fd, block, path);
            block.clear();
        }
    }
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    if (!flushed)
        throw std::runtime_error("cannot flush " + path + ": " + std::strerror(errno));
}

} // namespace bench
