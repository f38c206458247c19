// The multi-line text box every window uses: the shared input rule (see
// TextInputRule), and clicked() on a mouse click. Line breaks are LF.
#pragma once

#include "TextInputRule.h"

#include <QPlainTextEdit>

class MultiLineTextBox : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit MultiLineTextBox(QWidget *parent = nullptr);

    QString text() const;
    // Sets the text from code: not checked against the input rule, and
    // reported by one changed() when it differs.
    void setText(const QString &text);

    void setMaxBytes(int bytes); // 0: no limit
    int maxBytes() const;

    // Where the selection starts, or the cursor when nothing is selected.
    int selectionOrCursorStart() const;
    int selectionLength() const;
    void setSelection(int start, int length);

signals:
    void changed();
    void characterTyped(int &code);
    void clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void processKey(QKeyEvent *event);
    QString admitted(const QString &insertion) const;
    void insertAdmitted(const QString &insertion);
    void onTextChanged();

    TextInputRule m_rule;
};
