/*
 * Converts text between the store's std::string and the widgets' QString, and words store failures
 * for the user. Trimming, line breaks and byte counts are left to RecordFormat, so the windows
 * measure text by the same functions as the record format.
 */
#include "TextBridge.h"

#include "RecordFormat.h"
#include "StoreError.h"
#include "SystemErrorText.h"

namespace TextBridge {

QString toView(const std::string &storeText)
{
    return QString::fromStdString(RecordFormat::crLfToLf(storeText));
}

QString fieldToView(const std::string &field)
{
    return toView(RecordFormat::trimSpaces(field));
}

std::string toStore(const QString &viewText)
{
    return RecordFormat::lfToCrLf(viewText.toStdString());
}

QString trimSpaces(const QString &text)
{
    return QString::fromStdString(RecordFormat::trimSpaces(text.toStdString()));
}

qint64 ansiLength(const QString &viewText)
{
    // Measured on the converted text, so "a\nb" counts as 4 bytes, not 3.
    return RecordFormat::ansiLength(toStore(viewText));
}

bool isStorable(const QString &viewText)
{
    return RecordFormat::isEncodable(viewText.toStdString());
}

namespace {

// Returns a template in which %1 stands for the notes file and %2, used by OtherFileAside alone,
// for the helper file. storeErrorText must therefore fill in two names for that code and one for
// the others.
QString describe(StoreErrc code)
{
    using E = StoreErrc;
    switch (code) {
    case E::None: return QString();
    case E::OpenFailed: return QStringLiteral("无法打开或创建数据文件“%1”。");
    case E::Locked: return QStringLiteral("数据文件“%1”正由另一个 Kodrell 使用，请先关闭那个程序。");
    case E::ReadOnly: return QStringLiteral("数据文件“%1”只能读取，不能写入：\n不能增加、修改或删除记录。");
    case E::ReadFailed: return QStringLiteral("读取文件“%1”失败。");
    case E::WriteFailed: return QStringLiteral("写入文件“%1”失败。");
    case E::FlushFailed: return QStringLiteral("无法把文件“%1”写到磁盘上。");
    case E::RenameFailed: return QStringLiteral("无法用新内容替换文件“%1”。");
    case E::RemoveFailed: return QStringLiteral("无法删除文件“%1”。");
    case E::TooLarge: return QStringLiteral("数据文件“%1”太大：超过 32767 笔记录，无法使用。");
    case E::Full: return QStringLiteral("数据文件“%1”已有 32767 笔记录，不能再增加。");
    case E::Changed:
        return QStringLiteral("数据文件“%1”已被其他程序改动，这笔记录已不是你看到的内容。Kodrell 已重新读入数据文件。");
    case E::Replaced:
        return QStringLiteral("保存时数据文件“%1”被其他程序换成了另一个文件，改动不在其中。Kodrell 已重新读入数据文件。");
    case E::NotRegularFile: return QStringLiteral("“%1”不是普通文件，不能用作数据文件。");
    case E::OtherFileAside:
        return QStringLiteral("删除时换下的数据文件无法放回原处，现在名为“%2”，其中可能有其他程序的改动。"
                              "“%1”中是 Kodrell 删除这笔记录后的内容。请查看“%2”，取回需要的记录。");
    }
    // Reached only by a value that matches no case; having no default label lets compilers warn
    // when a new code is not handled.
    return QStringLiteral("操作文件“%1”失败。");
}

} // namespace

QString storeErrorText(const StoreError &error)
{
    if (error.code == StoreErrc::OtherFileAside) {
        // Passing both names in one arg() call replaces them in a single pass, so a path that
        // itself contains "%2" is not mistaken for a placeholder. The helper file here is the data
        // file that was moved aside, so this branch returns before the sentence about a temporary
        // file.
        QString text = describe(error.code)
                           .arg(QString::fromStdString(error.path), QString::fromStdString(error.helperFile));
        if (error.sysErrno != 0)
            text += QStringLiteral("\n系统原因：%1").arg(QString::fromStdString(chineseErrorText(error.sysErrno)));
        return text;
    }
    // The optional sentences below are added independently, so one message can name the temporary
    // file, a partial write and the system's reason together.
    QString text = describe(error.code).arg(QString::fromStdString(error.path));
    if (!error.helperFile.empty())
        text += QStringLiteral("\n出错的是保存时用的临时文件“%1”，数据文件没有改变。")
                    .arg(QString::fromStdString(error.helperFile));
    if (error.leftPartlyWritten)
        text += QStringLiteral("\n已写入的部分未能撤回，数据文件中可能留有这次改动的一部分；"
                               "不关闭 Kodrell 的话，下一次保存或删除时会先设法把它恢复原状。");
    // Zero means no system error was recorded, and the reason is then left out.
    if (error.sysErrno != 0)
        text += QStringLiteral("\n系统原因：%1").arg(QString::fromStdString(chineseErrorText(error.sysErrno)));
    return text;
}

} // namespace TextBridge
