// A note's text as the windows show it and as the add/edit window stores
// it, for the terminal tool's output and import.
#pragma once

#include <string>
#include <string_view>

namespace Cli {

// A title or body field's bytes as the main window shows them: decoded,
// leading and trailing spaces removed, CR LF as LF. Only the bytes between
// the spaces are decoded; a space byte never joins a double-byte
// character, so this equals trimming the decoded field.
std::string viewText(std::string_view fieldBytes);

// True when the field starts with spaces before its text: the one thing
// the view form drops that storing it again would not put back (filler
// after the text is the padding the encoder writes).
bool hasLeadingSpaces(std::string_view fieldBytes);

// True for the scope codes "0", "1" and "2" as their bytes.
bool isScopeCode(std::string_view scopeByte);

// A text pasted into the add/edit window as it holds it: CR LF, lone CR
// and the Unicode line and paragraph separators become LF, and the spaces
// around the text go, as saving removes them.
std::string editorText(std::string_view plain);

// The text for one line of terminal output: tabs and line breaks become
// spaces, so that a title never breaks the NUMBER<TAB>TITLE columns.
std::string oneLine(std::string_view text);

// True when the bytes are UTF-8 throughout (as iconv reads it), as a
// typed text is under a UTF-8 locale; a GBK locale's bytes are not.
bool isUtf8(std::string_view text);

} // namespace Cli
