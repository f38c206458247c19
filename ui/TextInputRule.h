// The input rule the one-line and the multi-line text box share:
// - characterTyped(code) for each typed character (printable characters,
//   Backspace 8, Enter 13, Esc 27 and control characters such as Ctrl+V
//   22 or Ctrl+X 24), and for each character an input method commits; a
//   handler that sets the code to 0 discards the character, one that sets
//   another code types that one instead. Ctrl+C and Ctrl+A are commands,
//   not edits: they work either way;
// - a key with Ctrl, Alt or Meta held types no text: it is a shortcut of
//   the box (copy, cut, paste, undo, redo, select all) or nothing;
// - what the user enters is refused when it holds a character the file's
//   code page cannot store, and cut to the box's limit in bytes of that
//   code page (a line break counts two), whatever brings it (keys, input
//   method, paste, drop, undo, redo); text set by code is not checked;
// - one change event for each change of the text, by the user or by code;
//   none when the text is set to the value it already holds.
#pragma once

#include <QString>

#include <functional>

class QInputMethodEvent;
class QKeyEvent;

class TextInputRule
{
public:
    // Raises the box's characterTyped signal.
    using CharacterHandler = std::function<void(int &code)>;

    void setMaxBytes(int bytes); // 0: no limit
    int maxBytes() const;

    // What of `insertion` the box may take: all of it, its start when only
    // that fits into the byte limit, or nothing when it holds a character
    // the file's code page cannot store. `usedBytes` is what the box holds
    // besides the text that the insertion replaces. The user hears a beep
    // whenever input is cut or refused.
    QString admit(const QString &insertion, qint64 usedBytes) const;

    // Where an edit changed the text: `length` characters at `at` of the
    // new text took the place of `replacedLength` characters of the old.
    struct Insertion {
        qsizetype at = 0;
        qsizetype length = 0;
        qsizetype replacedLength = 0;
    };
    static Insertion insertionBetween(const QString &before, const QString &after);

    // The part of `text` that an edit by the user brought in past the byte
    // limit, compared with the text last reported (length 0 when there is
    // none): what an undo or a redo brings back, or any other path that
    // did not ask admit(). The user hears a beep when there is one.
    Insertion excessOf(const QString &text) const;

    // Passes a key press through the character handler, then hands `apply`
    // the key to carry out: the original one, one that types the code the
    // handler chose instead, or none when the handler discarded it. Keys
    // that type no character, Ctrl+A and Ctrl+C reach `apply` unchanged,
    // other keys with Ctrl, Alt or Meta held without their text: they run
    // the box's shortcut bound to them, if any, and insert nothing.
    static void filterKey(QKeyEvent *event, const CharacterHandler &onCharacter,
                          const std::function<void(QKeyEvent *)> &apply);

    // True for a key pressed with no modifier held but the keypad's: what
    // the windows take for a bare Enter, Esc or arrow.
    static bool isPlainKey(const QKeyEvent *event);

    // Passes each committed character through the character handler, lets
    // `admitCommit` check what is kept, and hands `apply` the event with
    // that commit in place of the original one.
    static void filterInputMethod(QInputMethodEvent *event, const CharacterHandler &onCharacter,
                                  const std::function<QString(const QString &)> &admitCommit,
                                  const std::function<void(QInputMethodEvent *)> &apply);

    // Runs `set`, code that replaces the box's text; the text so set is
    // not checked. True when the box must report a change: `textAfter`
    // differs from the text last reported.
    bool setTextByCode(const std::function<void()> &set, const std::function<QString()> &textAfter);
    bool isSettingText() const;
    // True, once per new text, when `text` differs from the text last
    // reported; false while code sets the text.
    bool takeChange(const QString &text);
    // The text last reported: the box's text before the edit under way.
    const QString &lastText() const;

    // True when a key with this text types a character into the box.
    static bool typesCharacter(const QString &keyText);

    // Every kind of line break as LF.
    static QString unifyLineBreaks(QString text);
    // The text up to its first line break.
    static QString firstLine(const QString &text);

private:
    QString m_lastText;
    int m_maxBytes = 0;
    bool m_settingText = false;
};
