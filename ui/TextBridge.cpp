#include "TextBridge.h"

#include "RecordFormat.h"
#include "StoreError.h"

#include <cerrno>
#include <cstring>

namespace TextBridge {

QString toView(const std::string &storeText)
{
    return QString::fromStdString(RecordFormat::crLfToLf(storeText));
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
    return RecordFormat::ansiLength(toStore(viewText));
}

bool isStorable(const QString &viewText)
{
    return RecordFormat::isEncodable(viewText.toStdString());
}

namespace {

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
    case E::NotRegularFile: return QStringLiteral("“%1”不是普通文件，不能用作数据文件。");
    }
    return QStringLiteral("操作文件“%1”失败。");
}

// The system's reason in Chinese for the failures a user meets most,
// followed by the system's own wording.
QString systemReason(int err)
{
    const QString system = QString::fromLocal8Bit(std::strerror(err));
    QString chinese;
    switch (err) {
    case EACCES:
    case EPERM: chinese = QStringLiteral("没有权限"); break;
    case EROFS: chinese = QStringLiteral("文件所在的磁盘是只读的"); break;
    case ENOSPC: chinese = QStringLiteral("磁盘空间不足"); break;
    case EDQUOT: chinese = QStringLiteral("超出磁盘配额"); break;
    case EIO: chinese = QStringLiteral("磁盘读写错误"); break;
    case ENOENT: chinese = QStringLiteral("文件或文件夹不存在"); break;
    case EWOULDBLOCK: chinese = QStringLiteral("文件已被另一个程序锁定"); break;
    case EISDIR: chinese = QStringLiteral("这是一个文件夹"); break;
    case EMFILE:
    case ENFILE: chinese = QStringLiteral("打开的文件太多"); break;
    default: return system;
    }
    return QStringLiteral("%1（%2）").arg(chinese, system);
}

} // namespace

QString storeErrorText(const StoreError &error)
{
    QString text = describe(error.code).arg(QString::fromStdString(error.path));
    if (!error.helperFile.empty())
        text += QStringLiteral("\n出错的是保存时用的临时文件“%1”，数据文件没有改变。")
                    .arg(QString::fromStdString(error.helperFile));
    if (error.sysErrno != 0)
        text += QStringLiteral("\n系统原因：%1").arg(systemReason(error.sysErrno));
    return text;
}

} // namespace TextBridge
