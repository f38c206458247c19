// Every note out of the file: JSON that gives back the file byte for byte,
// or a Markdown document for reading.
#pragma once

#include "NoteSnapshot.h"

#include <ostream>
#include <string>
#include <string_view>

namespace Cli {

// JSON text of one string, quotes included: UTF-8 as it is, with the
// escapes JSON requires.
void appendJsonString(std::string &out, std::string_view utf8);

// {"format": "kodrell-notes", "version": 1, "notes": [...]}: one note per
// line with its "title", "scope" and "body" as the windows show them, and
// "titleBytes", "scopeBytes", "bodyBytes" (the field's bytes in base64)
// only where storing the shown text again would not give the same bytes.
StoreError exportJson(NoteSnapshot &notes, std::ostream &out);

// One section per note: its number and title as a heading, its scope
// label, its body in a fenced code block.
StoreError exportMarkdown(NoteSnapshot &notes, std::ostream &out);

// The JSON export's note keys.
namespace JsonKey {
constexpr const char *kFormat = "format";
constexpr const char *kFormatName = "kodrell-notes";
constexpr const char *kVersion = "version";
constexpr int kVersionNumber = 1;
constexpr const char *kNotes = "notes";
constexpr const char *kTitle = "title";
constexpr const char *kScope = "scope";
constexpr const char *kBody = "body";
constexpr const char *kTitleBytes = "titleBytes";
constexpr const char *kScopeBytes = "scopeBytes";
constexpr const char *kBodyBytes = "bodyBytes";
} // namespace JsonKey

} // namespace Cli
