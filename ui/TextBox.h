// The one-line text box every window uses: the shared input rule (see
// TextInputRule), and clicked() on a mouse click.
#pragma once

#include "TextInputRule.h"

#include <QLineEdit>

class TextBox : public QLineEdit
{
    Q_OBJECT

public:
    explicit TextBox(QWidget *parent = nullptr);

    // Sets the text from code: not checked against the input rule, and
    // reported by one changed() when it differs. Hides QLineEdit::setText,
    // which would check it; every caller in the program comes here.
    void setText(const QString &text);

    void setMaxBytes(int bytes); // 0: no limit
    int maxBytes() const;

    // Where the selection starts, or the cursor when nothing is selected.
    int selectionOrCursorStart() const;

signals:
    void changed();
    void characterTyped(int &code);
    void clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;

private:
    friend class LineInputValidator;
    void onTextChanged(const QString &text);

    TextInputRule m_rule;
};
