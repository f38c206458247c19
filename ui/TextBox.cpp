#include "TextBox.h"

#include "TextBridge.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QValidator>

// Every edit of a line edit passes through its validator, whatever brought
// it (typing, paste by key, menu or middle button, drop, input method). The
// validator compares the edited text with the box's last text, finds the
// inserted part and keeps of it only what the input rule admits.
class LineInputValidator : public QValidator
{
public:
    explicit LineInputValidator(TextBox *box)
        : QValidator(box)
        , m_box(box)
    {}

    State validate(QString &input, int &pos) const override
    {
        const TextInputRule &rule = m_box->m_rule;
        if (rule.isSettingText())
            return Acceptable;
        const QString &before = rule.lastText();
        const TextInputRule::Insertion edit = TextInputRule::insertionBetween(before, input);
        const QString inserted = input.mid(edit.at, edit.length);
        if (inserted.isEmpty())
            return Acceptable;
        const QString replaced = before.mid(edit.at, edit.replacedLength);
        const qint64 usedBytes = TextBridge::ansiLength(before) - TextBridge::ansiLength(replaced);
        const QString admitted = rule.admit(TextInputRule::firstLine(inserted), usedBytes);
        if (admitted == inserted)
            return Acceptable;
        // A refused input leaves the box as it was, selection included.
        if (admitted.isEmpty())
            return Invalid;
        input = input.left(edit.at) + admitted + input.mid(edit.at + edit.length);
        pos = static_cast<int>(edit.at + admitted.size());
        return Acceptable;
    }

private:
    TextBox *m_box;
};

TextBox::TextBox(QWidget *parent)
    : QLineEdit(parent)
{
    setValidator(new LineInputValidator(this));
    connect(this, &QLineEdit::textChanged, this, &TextBox::onTextChanged);
}

void TextBox::setText(const QString &text)
{
    if (m_rule.setTextByCode([&] { QLineEdit::setText(text); }, [this] { return this->text(); }))
        emit changed();
}

void TextBox::setMaxBytes(int bytes)
{
    m_rule.setMaxBytes(bytes);
}

int TextBox::maxBytes() const
{
    return m_rule.maxBytes();
}

int TextBox::selectionOrCursorStart() const
{
    return hasSelectedText() ? selectionStart() : cursorPosition();
}

void TextBox::keyPressEvent(QKeyEvent *event)
{
    TextInputRule::filterKey(
        event, [this](int &code) { emit characterTyped(code); },
        [this](QKeyEvent *key) { QLineEdit::keyPressEvent(key); });
}

void TextBox::mouseReleaseEvent(QMouseEvent *event)
{
    QLineEdit::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void TextBox::inputMethodEvent(QInputMethodEvent *event)
{
    if (event->commitString().isEmpty()) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    // The validator checks the commit when the line edit takes it.
    TextInputRule::filterInputMethod(
        event, [this](int &code) { emit characterTyped(code); }, [](const QString &kept) { return kept; },
        [this](QInputMethodEvent *filtered) { QLineEdit::inputMethodEvent(filtered); });
}

void TextBox::onTextChanged(const QString &text)
{
    // An undo or a redo passes the validator without heeding its refusal.
    const TextInputRule::Insertion excess = m_rule.excessOf(text);
    if (excess.length > 0) {
        QLineEdit::setText(text.left(excess.at) + text.mid(excess.at + excess.length));
        setCursorPosition(static_cast<int>(excess.at));
        return; // the text so cut is reported
    }
    if (m_rule.takeChange(text))
        emit changed();
}
