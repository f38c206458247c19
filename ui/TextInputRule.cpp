#include "TextInputRule.h"

#include "NoteText.h"
#include "TextBridge.h"
#include "WindowServices.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QScopedPointer>
#include <QScopedValueRollback>

namespace {

constexpr int kCtrlA = 1;
constexpr int kCtrlC = 3;
constexpr int kBackspace = 8;
constexpr int kEnter = 13;
constexpr int kEscape = 27;

// The first character of a key's text when the key types it: printable
// characters, format characters, private-use characters (which stand for
// raw bytes of the file) and characters outside the 16-bit range. 0 when
// the key types nothing.
char32_t typedCodePoint(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const char32_t c = text.toUcs4().value(0);
    const QChar::Category category = QChar::category(c);
    if (QChar::isPrint(c) || category == QChar::Other_Format || category == QChar::Other_PrivateUse)
        return c;
    return 0;
}

Qt::KeyboardModifiers commandModifiers(const QKeyEvent &event)
{
    return event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

// Ctrl, Alt or Meta held: the key is a command (a shortcut of the box, such
// as copy, paste or undo, or none at all), never text to insert. A window's
// shortcuts (Alt+S of a button) are taken before the box sees the key.
bool holdsCommandModifier(const QKeyEvent &event)
{
    return commandModifiers(event) != Qt::NoModifier;
}

// The same key without its text: the box still runs the shortcut bound to
// it, if any, and inserts nothing.
QKeyEvent keyWithoutText(const QKeyEvent &event)
{
    return QKeyEvent(event.type(), event.key(), event.modifiers(), event.nativeScanCode(), event.nativeVirtualKey(),
                     event.nativeModifiers(), QString(), event.isAutoRepeat(), static_cast<quint16>(event.count()));
}

// The character code a key press types, or 0 when it types none (arrows,
// function keys, Alt and Meta combinations). Ctrl+letter types the control
// codes 1 to 26.
int typedCharCode(const QKeyEvent &event)
{
    const int key = event.key();
    if (commandModifiers(event) == Qt::ControlModifier && key >= Qt::Key_A && key <= Qt::Key_Z)
        return key - Qt::Key_A + 1;
    if (holdsCommandModifier(event))
        return 0;
    switch (key) {
    case Qt::Key_Backspace: return kBackspace;
    case Qt::Key_Return:
    case Qt::Key_Enter: return kEnter;
    case Qt::Key_Escape: return kEscape;
    default: break;
    }
    return static_cast<int>(typedCodePoint(event.text()));
}

// Copy and select-all are commands: they work whatever a character
// handler does with their codes.
bool isCommandCode(int code)
{
    return code == kCtrlA || code == kCtrlC;
}

QString textOfCode(int code)
{
    const char32_t c = static_cast<char32_t>(code);
    return QString::fromUcs4(&c, 1);
}

// A key event that types `code`, for a character handler that changed the
// code of the key.
QKeyEvent *newKeyEventForCode(int code)
{
    switch (code) {
    case kBackspace: return new QKeyEvent(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
    case kEnter: return new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    case kEscape: return new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
    default: break;
    }
    if (code >= 1 && code <= 26)
        return new QKeyEvent(QEvent::KeyPress, Qt::Key_A + code - 1, Qt::ControlModifier, textOfCode(code));
    return new QKeyEvent(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, textOfCode(code));
}

// The longest start of `text`, ending at a character boundary, that takes
// at most `room` bytes in the file.
QString startThatFits(const QString &text, qint64 room)
{
    return QString::fromStdString(NoteText::startThatFits(text.toStdString(), room));
}

} // namespace

void TextInputRule::setMaxBytes(int bytes)
{
    m_maxBytes = qMax(0, bytes);
}

int TextInputRule::maxBytes() const
{
    return m_maxBytes;
}

QString TextInputRule::admit(const QString &insertion, qint64 usedBytes) const
{
    if (insertion.isEmpty())
        return insertion;
    if (!TextBridge::isStorable(insertion)) {
        WindowServices::beep();
        return QString();
    }
    if (m_maxBytes <= 0)
        return insertion;
    const QString admitted = startThatFits(insertion, m_maxBytes - usedBytes);
    if (admitted.size() < insertion.size())
        WindowServices::beep();
    return admitted;
}

TextInputRule::Insertion TextInputRule::insertionBetween(const QString &before, const QString &after)
{
    qsizetype prefix = 0;
    const qsizetype shorter = qMin(before.size(), after.size());
    while (prefix < shorter && before.at(prefix) == after.at(prefix))
        ++prefix;
    if (prefix > 0 && after.at(prefix - 1).isHighSurrogate())
        --prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix && before.at(before.size() - 1 - suffix) == after.at(after.size() - 1 - suffix))
        ++suffix;
    if (suffix > 0 && after.at(after.size() - suffix).isLowSurrogate())
        --suffix;
    return {prefix, after.size() - prefix - suffix, before.size() - prefix - suffix};
}

TextInputRule::Insertion TextInputRule::excessOf(const QString &text) const
{
    if (m_settingText || m_maxBytes <= 0)
        return {};
    const qint64 bytes = TextBridge::ansiLength(text);
    if (bytes <= m_maxBytes || bytes <= TextBridge::ansiLength(m_lastText))
        return {};
    const Insertion insertion = insertionBetween(m_lastText, text);
    const qint64 usedBytes = TextBridge::ansiLength(m_lastText)
                             - TextBridge::ansiLength(m_lastText.mid(insertion.at, insertion.replacedLength));
    const QString inserted = text.mid(insertion.at, insertion.length);
    const qsizetype fits = startThatFits(inserted, m_maxBytes - usedBytes).size();
    WindowServices::beep();
    return {insertion.at + fits, insertion.length - fits, 0};
}

void TextInputRule::filterKey(QKeyEvent *event, const CharacterHandler &onCharacter,
                              const std::function<void(QKeyEvent *)> &apply)
{
    const int typed = typedCharCode(*event);
    if (typed == 0) {
        if (holdsCommandModifier(*event) && !event->text().isEmpty()) {
            QKeyEvent withoutText = keyWithoutText(*event);
            apply(&withoutText);
            event->setAccepted(withoutText.isAccepted());
            return;
        }
        apply(event);
        return;
    }
    int code = typed;
    onCharacter(code);
    if (isCommandCode(typed) || code == typed) {
        apply(event);
        return;
    }
    event->accept();
    if (code == 0)
        return;
    QScopedPointer<QKeyEvent> replacement(newKeyEventForCode(code));
    apply(replacement.data());
}

void TextInputRule::filterInputMethod(QInputMethodEvent *event, const CharacterHandler &onCharacter,
                                      const std::function<QString(const QString &)> &admitCommit,
                                      const std::function<void(QInputMethodEvent *)> &apply)
{
    QString kept;
    for (uint original : event->commitString().toUcs4()) {
        int code = static_cast<int>(original);
        onCharacter(code);
        if (code != 0)
            kept += textOfCode(code);
    }
    QInputMethodEvent filtered(event->preeditString(), event->attributes());
    filtered.setCommitString(admitCommit(kept), event->replacementStart(), event->replacementLength());
    apply(&filtered);
    event->setAccepted(filtered.isAccepted());
}

bool TextInputRule::setTextByCode(const std::function<void()> &set, const std::function<QString()> &textAfter)
{
    {
        QScopedValueRollback<bool> settingText(m_settingText, true);
        set();
    }
    return takeChange(textAfter());
}

bool TextInputRule::isSettingText() const
{
    return m_settingText;
}

bool TextInputRule::takeChange(const QString &text)
{
    if (m_settingText || text == m_lastText)
        return false;
    m_lastText = text;
    return true;
}

const QString &TextInputRule::lastText() const
{
    return m_lastText;
}

bool TextInputRule::typesCharacter(const QString &keyText)
{
    return typedCodePoint(keyText) != 0;
}

QString TextInputRule::unifyLineBreaks(QString text)
{
    return QString::fromStdString(NoteText::unifyLineBreaks(text.toStdString()));
}

QString TextInputRule::firstLine(const QString &text)
{
    const qsizetype end = unifyLineBreaks(text).indexOf(QLatin1Char('\n'));
    return end < 0 ? text : text.left(end);
}

bool TextInputRule::isPlainKey(const QKeyEvent *event)
{
    return (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}
