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
        const QString admitted = rule.admit(TextInputRule::firstLine(inserted), usedBytes);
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
    if (m_rule.takeChange(text))
        emit changed();
}
