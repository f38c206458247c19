// What the picker does once its window has closed with a note's code on
// the clipboard: pastes it into the window the user came from (with
// --paste), then keeps running, windowless, while the text lives only in
// this process, as an X11 clipboard does. Quits the application when done.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>

class AfterCopy : public QObject
{
    Q_OBJECT

public:
    // The longest the picker keeps the clipboard when no other program
    // takes it over.
    static constexpr std::chrono::hours kLongestKeep{3};

    // `cameFrom`: the window that had the focus before the picker opened
    // (0: none known).
    AfterCopy(bool paste, std::uint32_t cameFrom, const QString &text, QObject *parent = nullptr);

    void start();

private:
    void pasteOnceFocusIsBack();
    void keepClipboard();

    bool m_paste;
    std::uint32_t m_cameFrom;
    QString m_text;
    int m_waits = 0;
};
