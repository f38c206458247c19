/*
 * Turns a StoreError, or a bare errno, into one message in two languages. describeCode picks the
 * base wording from the code; describeStoreError replaces it when the error's flags tell of a
 * different outcome, then adds the helper file and, last, the system's reason from systemReason.
 * errorLine joins a finished pair with the tool's name and the file into a single line.
 */
#include "Messages.h"

#include "SystemErrorText.h"

#include <cerrno>
#include <cstring>

namespace Cli {

namespace {

Bilingual describeCode(const StoreError &error)
{
    switch (error.code) {
    case StoreErrc::None: return {"done", "完成"};
    case StoreErrc::OpenFailed: return {"cannot open the notes file", "无法打开数据文件"};
    case StoreErrc::Locked:
        return {"the notes file is in use by another program (Kodrell or kodrell-cli)",
                "数据文件正由另一个程序（Kodrell 或 kodrell-cli）使用"};
    case StoreErrc::ReadOnly: return {"the notes file can only be read, not written", "数据文件只能读取，不能写入"};
    case StoreErrc::ReadFailed:
        // EBUSY and ESTALE get wordings of their own, and describeStoreError names the same two to
        // leave out the system's reason: the two places must stay in step.
        if (error.sysErrno == EBUSY)
            return {"Kodrell kept saving while the notes were read; try again",
                    "读取时 Kodrell 一直在保存记录，请稍后再试"};
        if (error.sysErrno == ESTALE)
            return {"the notes file was cut short or replaced while it was read, so what was read is not "
                    "the file; try again",
                    "读取时数据文件被截短或替换，读到的内容不是这个文件；请重试"};
        return {"cannot read the notes file", "读取数据文件失败"};
    case StoreErrc::WriteFailed:
        return {"cannot write the notes file; it is unchanged", "写入数据文件失败，文件没有改变"};
    case StoreErrc::FlushFailed:
        return {"cannot flush the notes file to disk; it is unchanged", "无法把数据文件写到磁盘上，文件没有改变"};
    case StoreErrc::RenameFailed: return {"cannot replace the notes file", "无法替换数据文件"};
    case StoreErrc::RemoveFailed: return {"cannot remove a file beside the notes file", "无法删除数据文件旁的文件"};
    case StoreErrc::TooLarge:
        return {"the notes file is too large: more than 32767 notes", "数据文件太大：超过 32767 条记录"};
    case StoreErrc::Full: return {"the notes file would pass 32767 notes", "数据文件将超过 32767 条记录"};
    case StoreErrc::Changed:
        return {"another program changed the notes file; nothing was written", "数据文件已被其他程序改动，没有写入"};
    case StoreErrc::Replaced:
        return {"another program replaced the notes file while it was written; the notes are not in it",
                "写入时数据文件被其他程序替换，记录不在其中"};
    case StoreErrc::NotRegularFile:
        return {"not a regular file; a notes file is a regular file", "不是普通文件，数据文件必须是普通文件"};
    case StoreErrc::OtherFileAside:
        return {"the file taken out of the notes file's place could not go back; it lies beside it under the "
                "scratch file's name",
                "换下的数据文件无法放回原处，现在以临时文件的名字放在旁边"};
    }
    // Reached only by a code that no case above names, since each case returns.
    return {"the notes file cannot be used", "无法使用数据文件"};
}

} // namespace

std::string errorLine(const std::string &file, const Bilingual &text)
{
    std::string line = std::string(kToolName) + ": ";
    if (!file.empty())
        line += file + ": ";
    return line + text.english + " / " + text.chinese;
}

Bilingual systemReason(int err)
{
    // strerror's text may lie in a buffer that a later call overwrites; the result holds its own
    // copy.
    return {std::strerror(err), chineseErrorText(err)};
}

Bilingual describeStoreError(const StoreError &error)
{
    Bilingual text = describeCode(error);
    if (error.changeMade && error.code == StoreErrc::ReadFailed)
        text = {"the notes were written, but the notes file cannot be looked at afterwards",
                "记录已写入，但随后无法查看数据文件"};
    // Tested after changeMade, so it wins when both hold. It replaces the text rather than adding
    // to it, because the wordings for WriteFailed and FlushFailed say that the file is unchanged.
    if (error.leftPartlyWritten)
        text = {"cannot write the notes file, nor take back what was written; it may hold part of the change",
                "写入数据文件失败，已写入的部分也无法撤回，文件中可能留有这次改动的一部分"};
    // Added only after the replacements above, which assign the whole text and would drop it.
    if (!error.helperFile.empty()) {
        text.english += " (the failure was in " + error.helperFile + ")";
        text.chinese += "（出错的是“" + error.helperFile + "”）";
    }
    // The busy case's errno is the tool's own marker, and a held lock's
    // EWOULDBLOCK says no more than the text.
    const bool ownMarker = (error.code == StoreErrc::ReadFailed && (error.sysErrno == EBUSY || error.sysErrno == ESTALE))
        || error.code == StoreErrc::Locked;
    // An errno of 0 adds nothing. OpenFailed with ENOENT reads, on Linux, "cannot open the notes
    // file: No such file or directory".
    if (error.sysErrno != 0 && !ownMarker) {
        const Bilingual reason = systemReason(error.sysErrno);
        text.english += ": " + reason.english;
        text.chinese += "：" + reason.chinese;
    }
    return text;
}

} // namespace Cli
