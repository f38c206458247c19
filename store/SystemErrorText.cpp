/*
 * Turns an errno value into Chinese text in two steps. A switch gives the fixed wording of the
 * numbers it knows, and the public function puts the number itself into a general text for the
 * rest, so a caller never gets an empty reason.
 */
#include "SystemErrorText.h"

#include <cerrno>

namespace {

const char *knownText(int err)
{
    switch (err) {
    // EWOULDBLOCK may have the same value as EAGAIN, as on Linux, and two equal case labels do not
    // compile, so it gets its own case only where they differ.
    case EAGAIN: return "正被另一个程序使用";
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return "正被另一个程序使用";
#endif
    case EACCES:
    case EPERM: return "没有权限";
    case EROFS: return "文件所在的磁盘是只读的";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出磁盘配额";
    case EFBIG: return "文件太大";
    case EIO: return "磁盘读写错误";
    case ENOENT: return "文件或文件夹不存在";
    case ENOTDIR: return "路径中有一部分不是文件夹";
    case EISDIR: return "这是一个文件夹";
    case ELOOP: return "符号链接太多或成环";
    case ENAMETOOLONG: return "文件名太长";
    case ENXIO: return "没有这样的设备或地址";
    case ENODEV: return "设备不支持这种操作";
    case ESPIPE: return "这个文件不能随机读写（是管道或套接字）";
    case EEXIST: return "文件已经存在";
    case EXDEV: return "不能跨磁盘改名";
    case EBUSY: return "设备或资源正忙";
    case ETXTBSY: return "文件正被执行，不能写入";
    case EMFILE:
    case ENFILE: return "打开的文件太多";
    case ENOMEM: return "内存不足";
    case EINVAL: return "参数无效";
    case EBADF: return "文件描述符无效";
    case EINTR: return "操作被信号中断";
    case EOVERFLOW: return "数值超出范围";
    case EILSEQ: return "含有无法转换的字符";
    case ENOLCK: return "无法加锁";
    case ENOSYS:
    case EOPNOTSUPP: return "系统不支持这种操作";
    case ESTALE: return "网络文件已失效";
    case ETIMEDOUT: return "操作超时";
    case EMLINK: return "链接太多";
    case EFAULT: return "地址无效";
    // Tells chineseErrorText to fall back to the number.
    default: return nullptr;
    }
}

} // namespace

std::string chineseErrorText(int err)
{
    if (const char *text = knownText(err))
        return text;
    return "系统错误 " + std::to_string(err);
}
