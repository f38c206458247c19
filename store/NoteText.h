// A note's text as the windows show it, as the add/edit window stores
// it, cut to fit its field, with its line breaks, and its scope code: the
// one home of these rules, used by the windows (ui/TextBridge,
// ui/TextInputRule) and the terminal tool alike, so that both store the
// same bytes for the same text. Text is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace NoteText {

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

// Every kind of line break (CR LF, a lone CR, the Unicode line and
// paragraph separators) as LF, as the editing boxes hold them.
std::string unifyLineBreaks(std::string_view text);

// A text pasted into the add/edit window as it holds it once saved: line
// breaks unified, the spaces around the text gone.
std::string editorText(std::string_view plain);

// The longest start of an LF text, ending at a character boundary, that
// takes at most `room` bytes in the file, a line break counting as two.
std::string startThatFits(std::string_view lfText, long long room);

// The text for one line of terminal output: tabs and line breaks become
// spaces, so that a title never breaks the NUMBER<TAB>TITLE columns.
std::string oneLine(std::string_view text);

} // namespace NoteText
