// The Chinese wording of the error numbers a file call can fail with.
#include "SystemErrorText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct Wording {
    int err;
    const char *chinese;
};

// Every number a file call of the store or the terminal tool can report.
const Wording kWordings[] = {
    {EAGAIN, "正被另一个程序使用"},
    {EWOULDBLOCK, "正被另一个程序使用"},
    {ENOSPC, "磁盘空间不足"},
    {EDQUOT, "超出磁盘配额"},
    {EFBIG, "文件太大"},
    {EROFS, "文件所在的磁盘是只读的"},
    {EACCES, "没有权限"},
    {EPERM, "没有权限"},
    {ENOENT, "文件或文件夹不存在"},
    {ENOTDIR, "路径中有一部分不是文件夹"},
    {EISDIR, "这是一个文件夹"},
    {ELOOP, "符号链接太多或成环"},
    {ENAMETOOLONG, "文件名太长"},
    {ENXIO, "没有这样的设备或地址"},
    {ENODEV, "设备不支持这种操作"},
    {ESPIPE, "这个文件不能随机读写（是管道或套接字）"},
    {EEXIST, "文件已经存在"},
    {EXDEV, "不能跨磁盘改名"},
    {EIO, "磁盘读写错误"},
    {EBUSY, "设备或资源正忙"},
    {ETXTBSY, "文件正被执行，不能写入"},
    {EMFILE, "打开的文件太多"},
    {ENFILE, "打开的文件太多"},
    {ENOMEM, "内存不足"},
    {EINVAL, "参数无效"},
    {EBADF, "文件描述符无效"},
    {EINTR, "操作被信号中断"},
    {EOVERFLOW, "数值超出范围"},
    {EILSEQ, "含有无法转换的字符"},
    {ENOLCK, "无法加锁"},
    {ENOSYS, "系统不支持这种操作"},
    {EOPNOTSUPP, "系统不支持这种操作"},
    {ESTALE, "网络文件已失效"},
    {ETIMEDOUT, "操作超时"},
    {EMLINK, "链接太多"},
    {EFAULT, "地址无效"},
};

// GetParam hands each run one row of kWordings, so a wrong wording fails under a test name of its
// own and the remaining rows still run.
class SystemErrorTextTest : public ::testing::TestWithParam<Wording>
{};

TEST_P(SystemErrorTextTest, isChineseAndNotTheSystemsEnglish)
{
    const Wording w = GetParam();
    const std::string text = chineseErrorText(w.err);
    EXPECT_EQ(text, w.chinese);
    // The C library's text must not occur anywhere in the result, not even appended to the Chinese
    // wording.
    EXPECT_EQ(text.find(std::strerror(w.err)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Reportable, SystemErrorTextTest, ::testing::ValuesIn(kWordings),
                         [](const ::testing::TestParamInfo<Wording> &info) {
                             // Test names must be unique within the suite. On Linux EAGAIN and
                             // EWOULDBLOCK are both 11, so the errno alone would clash; with the
                             // index the first two rows become errno11_0 and errno11_1.
                             return std::string("errno") + std::to_string(info.param.err) + "_"
                                 + std::to_string(info.index);
                         });

// 4095 has no row in the table, so this covers the fallback: the number must appear in decimal
// after the general wording.
TEST(SystemErrorText, namesAnUnknownNumber)
{
    EXPECT_EQ(chineseErrorText(4095), "系统错误 4095");
}

} // namespace
