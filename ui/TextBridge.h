// The one place where the store's text (UTF-8, CR LF line breaks) meets
// the widgets' text (QString, LF line breaks).
#pragma once

#include <QString>
#include <string>

struct StoreError;

namespace TextBridge {

QString toView(const std::string &storeText); // CR LF -> LF
// A field of a record, decoded, as the windows show it: trimmed of the
// spaces that pad it, LF line breaks.
QString fieldToView(const std::string &field);
std::string toStore(const QString &viewText); // LF -> CR LF

// Removes leading and trailing U+0020 only; tabs and line breaks stay.
QString trimSpaces(const QString &text);

// Bytes the text takes in the file, a line break counting as two.
qint64 ansiLength(const QString &viewText);

// False when a character cannot be stored in the file's code page.
bool isStorable(const QString &viewText);

// A clear Chinese message for a store failure, naming the file and the
// system's reason.
QString storeErrorText(const StoreError &error);

} // namespace TextBridge
