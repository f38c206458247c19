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

using RecordFormat::kBodyWidth;
using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

const char *const kTitleWords[] = {
    "读取", "文件", "排序", "数组", "字符串", "窗体", "模块", "打开", "保存", "注册表",
    "打印", "列表框", "查找", "替换", "日期", "时间", "网络", "数据库", "图像", "剪贴板",
    "鼠标", "键盘", "菜单", "对话框", "API", "Sub", "Function", "Win32", "GetWindowText",
    "Shell", "Timer", "ListBox", "递归", "加密", "压缩", "托盘图标", "热键", "拖放",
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

template <typename T, std::size_t N>
const char *Pick(std::mt19937 &rng, T (&words)[N])
{
    return words[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

int Between(std::mt19937 &rng, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(rng);
}

std::string RandomTitle(std::mt19937 &rng)
{
    std::string title;
    const int words = Between(rng, 2, 7);
    for (int w = 0; w < words; ++w)
        title += Pick(rng, kTitleWords);
    title += std::to_string(Between(rng, 1, 999));
    return title;
}

// Code lines up to about `bytes` bytes, CR LF between them.
std::string RandomBody(std::mt19937 &rng, int bytes)
{
    std::string body;
    while (static_cast<int>(body.size()) < bytes) {
        if (!body.empty())
            body += "\r\n";
        body += Pick(rng, kCodeLines);
    }
    return body;
}

std::string RandomScope(std::mt19937 &rng)
{
    return std::to_string(Between(rng, 0, 2));
}

// Encoding every body through the code page costs more than writing it;
// a pool of different bodies, drawn at random, keeps the files varied.
std::vector<std::string> EncodedBodies(std::mt19937 &rng, int count)
{
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i)
        bodies.push_back(RecordFormat::encodeField(RandomBody(rng, Between(rng, 40, 9800)), kBodyWidth));
    return bodies;
}

void WriteAll(int fd, const std::string &bytes, const std::string &path)
{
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

Module1::FunRec RandomNote(std::mt19937 &rng)
{
    Module1::FunRec note;
    note.BT = RandomTitle(rng);
    note.App = RandomScope(rng);
    note.DM = RandomBody(rng, Between(rng, 200, 4000));
    return note;
}

void WriteNoteFile(const std::string &path, int records, std::mt19937 &rng)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    const std::vector<std::string> bodies = EncodedBodies(rng, 61);
    constexpr int kRecordsPerWrite = 256;
    std::string block;
    block.reserve(static_cast<std::size_t>(kRecordsPerWrite) * kRecordLength);
    for (int n = 1; n <= records; ++n) {
        block += RecordFormat::encodeField(RandomTitle(rng), kTitleWidth);
        block += RandomScope(rng);
        block += bodies[std::uniform_int_distribution<std::size_t>(0, bodies.size() - 1)(rng)];
        if (n % kRecordsPerWrite == 0 || n == records) {
            WriteAll(fd, block, path);
            block.clear();
        }
    }
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    if (!flushed)
        throw std::runtime_error("cannot flush " + path + ": " + std::strerror(errno));
}

} // namespace bench
