#include "TextBox.h"

#include "TextBridge.h"
#include "WinServices.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QTextCursor>
#include <QValidator>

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
char32_t TypedCodePoint(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const char32_t c = text.toUcs4().value(0);
    const QChar::Category category = QChar::category(c);
    if (QChar::isPrint(c) || category == QChar::Other_Format || category == QChar::Other_PrivateUse)
        return c;
    return 0;
}

// The character code a key press types, or 0 when it types none (arrows,
// function keys, Alt and Meta combinations). Ctrl+letter types the control
// codes 1 to 26.
int TypedCharCode(const QKeyEvent &event)
{
    const Qt::KeyboardModifiers commandModifiers =
        event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const int key = event.key();
    if (commandModifiers == Qt::ControlModifier && key >= Qt::Key_A && key <= Qt::Key_Z)
        return key - Qt::Key_A + 1;
    if (commandModifiers != Qt::NoModifier)
        return 0;
    switch (key) {
    case Qt::Key_Backspace:
        return kBackspace;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return kEnter;
    case Qt::Key_Escape:
        return kEscape;
    default:
        break;
    }
    return static_cast<int>(TypedCodePoint(event.text()));
}

// Copy and select-all are commands: they work whatever a KeyPress handler
// does with their codes.
bool IsCommandCode(int code)
{
    return code == kCtrlA || code == kCtrlC;
}

QString TextOfCode(int code)
{
    const char32_t c = static_cast<char32_t>(code);
    return QString::fromUcs4(&c, 1);
}

// A key event that types `code`, for a KeyPress handler that changed the
// code of the key.
QKeyEvent *NewKeyEventForCode(int code)
{
    switch (code) {
    case kBackspace:
        return new QKeyEvent(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
    case kEnter:
        return new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    case kEscape:
        return new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
    default:
        break;
    }
    if (code >= 1 && code <= 26)
        return new QKeyEvent(QEvent::KeyPress, Qt::Key_A + code - 1, Qt::ControlModifier, TextOfCode(code));
    return new QKeyEvent(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, TextOfCode(code));
}

// Each character of an input-method commit goes through the KeyPress
// handler like a typed one; the handler may drop or replace it.
template<typename RaiseKeyPress>
QString FilterCommitThroughKeyPress(const QString &commit, RaiseKeyPress raise)
{
    QString kept;
    const QList<uint> codes = commit.toUcs4();
    for (uint original : codes) {
        int code = static_cast<int>(original);
        raise(code);
        if (code != 0)
            kept += TextOfCode(code);
    }
    return kept;
}

QString UnifyLineBreaks(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

QString FirstLine(const QString &text)
{
    const qsizetype end = UnifyLineBreaks(text).indexOf(QLatin1Char('\n'));
    return end < 0 ? text : text.left(end);
}

// The longest start of `text`, ending at a character boundary, that takes
// at most `room` bytes in the file.
QString StartThatFits(const QString &text, qint64 room)
{
    if (room <= 0)
        return QString();
    if (TextBridge::ansiLength(text) <= room)
        return text;
    qsizetype fits = 0;
    qsizetype tooLong = text.size();
    while (tooLong - fits > 1) {
        const qsizetype middle = fits + (tooLong - fits) / 2;
        if (TextBridge::ansiLength(text.left(middle)) <= room)
            fits = middle;
        else
            tooLong = middle;
    }
    if (fits > 0 && text.at(fits - 1).isHighSurrogate())
        --fits;
    return text.left(fits);
}

// What of `insertion` a box may take: all of it, its start when only that
// fits into the byte limit, or nothing when it holds a character the file's
// code page cannot store. `usedBytes` is what the box holds besides the
// text that the insertion replaces. The user hears a beep whenever input
// is cut or refused.
QString Admit(const QString &insertion, qint64 usedBytes, int maxBytes)
{
    if (insertion.isEmpty())
        return insertion;
    if (!TextBridge::IsStorable(insertion)) {
        WinServices::Beep();
        return QString();
    }
    if (maxBytes <= 0)
        return insertion;
    const QString admitted = StartThatFits(insertion, maxBytes - usedBytes);
    if (admitted.size() < insertion.size())
        WinServices::Beep();
    return admitted;
}

} // namespace

// Every edit of a line edit passes through its validator, whatever brought
// it (typing, paste by key, menu or middle button, drop, input method). The
// validator compares the edited text with the box's last text, finds the
// inserted part and keeps of it only what the box may take.
class TextBoxInputLimiter : public QValidator
{
public:
    explicit TextBoxInputLimiter(TextBox *box)
        : QValidator(box)
        , m_box(box)
    {
    }

    State validate(QString &input, int &pos) const override
    {
        if (m_box->m_settingText)
            return Acceptable;
        const QString &before = m_box->m_lastText;
        qsizetype prefix = 0;
        const qsizetype shorter = qMin(before.size(), input.size());
        while (prefix < shorter && before.at(prefix) == input.at(prefix))
            ++prefix;
        if (prefix > 0 && input.at(prefix - 1).isHighSurrogate())
            --prefix;
        qsizetype suffix = 0;
        while (suffix < shorter - prefix
               && before.at(before.size() - 1 - suffix) == input.at(input.size() - 1 - suffix))
            ++suffix;
        if (suffix > 0 && input.at(input.size() - suffix).isLowSurrogate())
            --suffix;

        const QString inserted = input.mid(prefix, input.size() - prefix - suffix);
        if (inserted.isEmpty())
            return Acceptable;
        const QString replaced = before.mid(prefix, before.size() - prefix - suffix);
        const qint64 usedBytes = TextBridge::ansiLength(before) - TextBridge::ansiLength(replaced);
        const QString admitted = Admit(FirstLine(inserted), usedBytes, m_box->m_maxBytes);
        if (admitted == inserted)
            return Acceptable;
        // A refused input leaves the box as it was, selection included.
        if (admitted.isEmpty())
            return Invalid;
        input = input.left(prefix) + admitted + input.right(suffix);
        pos = static_cast<int>(prefix + admitted.size());
        return Acceptable;
    }

private:
    TextBox *m_box;
};

// ---------------------------------------------------------------------------
// TextBox

TextBox::TextBox(QWidget *parent)
    : QLineEdit(parent)
{
    setValidator(new TextBoxInputLimiter(this));
    connect(this, &QLineEdit::textChanged, this, &TextBox::onTextChanged);
}

QString TextBox::Text() const
{
    return text();
}

void TextBox::SetText(const QString &text)
{
    {
        QScopedValueRollback<bool> settingText(m_settingText, true);
        setText(text);
    }
    onTextChanged(this->text());
}

void TextBox::SetMaxBytes(int bytes)
{
    m_maxBytes = qMax(0, bytes);
}

int TextBox::MaxBytes() const
{
    return m_maxBytes;
}

int TextBox::SelStart() const
{
    return hasSelectedText() ? selectionStart() : cursorPosition();
}

int TextBox::SelLength() const
{
    return hasSelectedText() ? selectionLength() : 0;
}

void TextBox::SetSelection(int start, int length)
{
    setSelection(start, length);
}

void TextBox::keyPressEvent(QKeyEvent *event)
{
    const int typed = TypedCharCode(*event);
    if (typed == 0) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    int code = typed;
    emit KeyPress(code);
    if (IsCommandCode(typed) || code == typed) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    event->accept();
    if (code == 0)
        return;
    QScopedPointer<QKeyEvent> replacement(NewKeyEventForCode(code));
    QLineEdit::keyPressEvent(replacement.data());
}

void TextBox::mouseReleaseEvent(QMouseEvent *event)
{
    QLineEdit::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit Click();
}

void TextBox::inputMethodEvent(QInputMethodEvent *event)
{
    if (event->commitString().isEmpty()) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    const QString kept = FilterCommitThroughKeyPress(event->commitString(),
                                                     [this](int &code) { emit KeyPress(code); });
    QInputMethodEvent filtered(event->preeditString(), event->attributes());
    filtered.setCommitString(kept, event->replacementStart(), event->replacementLength());
    QLineEdit::inputMethodEvent(&filtered);
    event->setAccepted(filtered.isAccepted());
}

void TextBox::onTextChanged(const QString &text)
{
    if (m_settingText || text == m_lastText)
        return;
    m_lastText = text;
    emit Change();
}

// ---------------------------------------------------------------------------
// MultiLineTextBox

MultiLineTextBox::MultiLineTextBox(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    connect(this, &QPlainTextEdit::textChanged, this, &MultiLineTextBox::onTextChanged);
}

QString MultiLineTextBox::Text() const
{
    return toPlainText();
}

void MultiLineTextBox::SetText(const QString &text)
{
    {
        QScopedValueRollback<bool> settingText(m_settingText, true);
        setPlainText(UnifyLineBreaks(text));
    }
    onTextChanged();
}

void MultiLineTextBox::SetMaxBytes(int bytes)
{
    m_maxBytes = qMax(0, bytes);
}

int MultiLineTextBox::MaxBytes() const
{
    return m_maxBytes;
}

int MultiLineTextBox::SelStart() const
{
    return textCursor().selectionStart();
}

int MultiLineTextBox::SelLength() const
{
    const QTextCursor cursor = textCursor();
    return cursor.selectionEnd() - cursor.selectionStart();
}

void MultiLineTextBox::SetSelection(int start, int length)
{
    QTextCursor cursor = textCursor();
    const int end = document()->characterCount() - 1;
    cursor.setPosition(qBound(0, start, end));
    cursor.setPosition(qBound(0, start + length, end), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

void MultiLineTextBox::keyPressEvent(QKeyEvent *event)
{
    const int typed = TypedCharCode(*event);
    if (typed == 0) {
        processKey(event);
        return;
    }
    int code = typed;
    emit KeyPress(code);
    if (IsCommandCode(typed) || code == typed) {
        processKey(event);
        return;
    }
    event->accept();
    if (code == 0)
        return;
    QScopedPointer<QKeyEvent> replacement(NewKeyEventForCode(code));
    processKey(replacement.data());
}

// Typed text and line breaks are checked against the limit here; pastes
// and drops arrive at insertFromMimeData.
void MultiLineTextBox::processKey(QKeyEvent *event)
{
    if (isReadOnly()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const bool control = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (!control && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        insertAdmitted(QStringLiteral("\n"));
        event->accept();
        return;
    }
    const QString text = event->text();
    if (!control && TypedCodePoint(text) != 0) {
        insertAdmitted(text);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void MultiLineTextBox::mouseReleaseEvent(QMouseEvent *event)
{
    QPlainTextEdit::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && viewport()->rect().contains(event->position().toPoint()))
        emit Click();
}

void MultiLineTextBox::inputMethodEvent(QInputMethodEvent *event)
{
    if (event->commitString().isEmpty() || isReadOnly()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    const QString kept = FilterCommitThroughKeyPress(event->commitString(),
                                                     [this](int &code) { emit KeyPress(code); });
    QInputMethodEvent filtered(event->preeditString(), event->attributes());
    filtered.setCommitString(admitted(UnifyLineBreaks(kept)), event->replacementStart(),
                             event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&filtered);
    event->setAccepted(filtered.isAccepted());
}

bool MultiLineTextBox::canInsertFromMimeData(const QMimeData *source) const
{
    return source->hasText();
}

void MultiLineTextBox::insertFromMimeData(const QMimeData *source)
{
    if (isReadOnly() || !source->hasText())
        return;
    insertAdmitted(UnifyLineBreaks(source->text()));
}

QString MultiLineTextBox::admitted(const QString &insertion) const
{
    const QTextCursor cursor = textCursor();
    const QString selected = UnifyLineBreaks(cursor.selectedText());
    const qint64 usedBytes = TextBridge::ansiLength(Text()) - TextBridge::ansiLength(selected);
    return Admit(insertion, usedBytes, m_maxBytes);
}

void MultiLineTextBox::insertAdmitted(const QString &insertion)
{
    const QString text = admitted(insertion);
    if (text.isEmpty())
        return;
    QTextCursor cursor = textCursor();
    cursor.insertText(text);
    setTextCursor(cursor);
    ensureCursorVisible();
}

void MultiLineTextBox::onTextChanged()
{
    if (m_settingText)
        return;
    const QString text = Text();
    if (text == m_lastText)
        return;
    m_lastText = text;
    emit Change();
}
