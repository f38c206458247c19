// Text boxes with the behaviour every window relies on:
// - Change() after each change of the text, by the user or by code, at
//   once; none when the text is set to the value it already holds;
// - KeyPress(keyAscii) for each typed character (printable characters,
//   Backspace 8, Enter 13, Esc 27 and control characters such as Ctrl+V
//   22 or Ctrl+X 24); a handler that sets keyAscii to 0 discards the key.
//   Ctrl+C and Ctrl+A are commands, not edits: they work either way;
// - Click() on a mouse click;
// - an optional limit, in bytes of the file's code page (a line break
//   counts two), on what the user enters; text set by code is not limited.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>

class TextBox : public QLineEdit
{
    Q_OBJECT

public:
    explicit TextBox(QWidget *parent = nullptr);

    QString Text() const;
    void SetText(const QString &text);

    void SetMaxBytes(int bytes); // 0: no limit
    int MaxBytes() const;

    int SelStart() const;
    int SelLength() const;
    void SetSelection(int start, int length);

signals:
    void Change();
    void KeyPress(int &keyAscii);
    void Click();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;

private:
    friend class TextBoxInputLimiter;
    void onTextChanged(const QString &text);

    QString m_lastText;
    int m_maxBytes = 0;
    bool m_settingText = false;
};

class MultiLineTextBox : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit MultiLineTextBox(QWidget *parent = nullptr);

    QString Text() const;
    void SetText(const QString &text);

    void SetMaxBytes(int bytes); // 0: no limit
    int MaxBytes() const;

    int SelStart() const;
    int SelLength() const;
    void SetSelection(int start, int length);

signals:
    void Change();
    void KeyPress(int &keyAscii);
    void Click();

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

    QString m_lastText;
    int m_maxBytes = 0;
    bool m_settingText = false;
};
