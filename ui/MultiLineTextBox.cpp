/*
 * Holds what the user enters to the input rule in m_rule, while text set from code goes in
 * unchecked. Typed keys pass through keyPressEvent and processKey, pastes and drops arrive at
 * insertFromMimeData, and both end in insertAdmitted. Input method commits are cut by the same
 * admitted() but inserted by the base class. Document changes come back through onTextChanged,
 * which cuts what still exceeds the rule and otherwise decides whether changed() is emitted.
 */
#include "MultiLineTextBox.h"

#include "TextBridge.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTextCursor>

MultiLineTextBox::MultiLineTextBox(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    connect(this, &QPlainTextEdit::textChanged, this, &MultiLineTextBox::onTextChanged);
}

QString MultiLineTextBox::text() const
{
    return toPlainText();
}

void MultiLineTextBox::setText(const QString &text)
{
    // setPlainText also clears the undo history, so an undo cannot bring back the text from before
    // this call.
    if (m_rule.setTextByCode([&] { setPlainText(TextInputRule::unifyLineBreaks(text)); },
                             [this] { return this->text(); }))
        emit changed();
}

void MultiLineTextBox::setMaxBytes(int bytes)
{
    m_rule.setMaxBytes(bytes);
}

int MultiLineTextBox::maxBytes() const
{
    return m_rule.maxBytes();
}

int MultiLineTextBox::selectionOrCursorStart() const
{
    return textCursor().selectionStart();
}

int MultiLineTextBox::selectionLength() const
{
    const QTextCursor cursor = textCursor();
    return cursor.selectionEnd() - cursor.selectionStart();
}

void MultiLineTextBox::setSelection(int start, int length)
{
    QTextCursor cursor = textCursor();
    // characterCount() includes the paragraph separator that ends every document, so the last
    // valid position is one less. With "abc" the count is 4 and end is 3: setSelection(2, 5)
    // selects only the "c".
    const int end = document()->characterCount() - 1;
    cursor.setPosition(qBound(0, start, end));
    cursor.setPosition(qBound(0, start + length, end), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

void MultiLineTextBox::keyPressEvent(QKeyEvent *event)
{
    TextInputRule::filterKey(
        event, [this](int &code) { emit characterTyped(code); }, [this](QKeyEvent *key) { processKey(key); });
}

// Typed text and line breaks are checked against the rule here; pastes
// and drops arrive at insertFromMimeData.
void MultiLineTextBox::processKey(QKeyEvent *event)
{
    if (isReadOnly()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // Shift is left out on purpose: Shift+Enter then inserts an ordinary line break below, not the
    // U+2028 line separator the base class would insert. Shortcuts such as Ctrl+C go on to the
    // base class.
    const bool control = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (!control && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        insertAdmitted(QStringLiteral("\n"));
        event->accept();
        return;
    }
    const QString text = event->text();
    if (!control && TextInputRule::typesCharacter(text)) {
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
        emit clicked();
}

void MultiLineTextBox::inputMethodEvent(QInputMethodEvent *event)
{
    // Without a commit string the event only updates the composition in progress, which is not yet
    // part of the document, so there is nothing to check.
    if (event->commitString().isEmpty() || isReadOnly()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    TextInputRule::filterInputMethod(
        event, [this](int &code) { emit characterTyped(code); },
        [this](const QString &kept) { return admitted(TextInputRule::unifyLineBreaks(kept)); },
        [this](QInputMethodEvent *filtered) { QPlainTextEdit::inputMethodEvent(filtered); });
}

bool MultiLineTextBox::canInsertFromMimeData(const QMimeData *source) const
{
    return source->hasText();
}

void MultiLineTextBox::insertFromMimeData(const QMimeData *source)
{
    if (isReadOnly() || !source->hasText())
        return;
    insertAdmitted(TextInputRule::unifyLineBreaks(source->text()));
}

QString MultiLineTextBox::admitted(const QString &insertion) const
{
    const QTextCursor cursor = textCursor();
    const QString selected = TextInputRule::unifyLineBreaks(cursor.selectedText());
    // The insertion will replace the selection, so the selected bytes do not count as used. In
    // "ab\ncd" the text takes 6 bytes, as a break counts two; with "\nc" selected, 3 remain used.
    const qint64 usedBytes = TextBridge::ansiLength(text()) - TextBridge::ansiLength(selected);
    return m_rule.admit(insertion, usedBytes);
}

void MultiLineTextBox::insertAdmitted(const QString &insertion)
{
    const QString text = admitted(insertion);
    // Leaving before the cursor is touched keeps the selected text when nothing of the input is
    // admitted.
    if (text.isEmpty())
        return;
    QTextCursor cursor = textCursor();
    cursor.insertText(text);
    setTextCursor(cursor);
    ensureCursorVisible();
}

void MultiLineTextBox::onTextChanged()
{
    // Undo and redo change the document without asking the rule.
    const QString now = text();
    const TextInputRule::Insertion excess = m_rule.excessOf(now);
    if (excess.length > 0) {
        QTextCursor cursor(document());
        cursor.setPosition(static_cast<int>(excess.at));
        cursor.setPosition(static_cast<int>(excess.at + excess.length), QTextCursor::KeepAnchor);
        // This raises textChanged again, so a nested run of this slot handles the shortened text.
        cursor.removeSelectedText(); // the text so cut is reported
        setTextCursor(cursor);
        return;
    }
    if (m_rule.takeChange(now))
        emit changed();
}
