// Notes into the file from a JSON file in the export's format, checked
// whole before anything is written.
#pragma once

#include "ImportDocument.h"
#include "Messages.h"
#include "Note.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Cli {

struct ImportProblem {
    int index = 0;     // of the note in the file, from 1
    std::string title; // as the file gives it, shortened for the message
    Bilingual what;
};

struct ImportPlan {
    // The records of the notes back to back, in the file's order, for
    // NoteFile::appendRecords; whole only when no note has a problem.
    std::unique_ptr<char[]> records;
    std::vector<ImportProblem> problems; // none: the notes may be written
    std::vector<std::string> titles;     // of every note in the file, shortened for messages
    int cutNotes = 0;                    // notes whose title or body was cut
    std::vector<Note> notes;             // the notes as stored, when asked for

    std::size_t count() const { return titles.size(); }
    std::string_view recordBytes() const;
};

enum class PlanDetail { Records, RecordsAndNotes };

// Reads the notes of `json`. A note with the byte fields ("titleBytes",
// "scopeBytes", "bodyBytes") takes those bytes, which must be a whole
// field and show as the plain field says; a note without them is plain
// text, stored as the add/edit window stores it. With `cut`, texts too
// long for their field are cut at a character boundary as the add/edit
// window cuts a paste; without it they are problems. Returns false with
// *fatal set when the file as a whole is not an export (malformed JSON,
// with its line and column, or another format).
bool planImport(ImportText json, bool cut, ImportPlan *plan, Bilingual *fatal,
                PlanDetail detail = PlanDetail::Records);

// The longest start of an LF text, ending at a character boundary, that
// takes at most `width` bytes in the file, a line break counting as two.
std::string startThatFits(const std::string &editorText, int width);

} // namespace Cli
