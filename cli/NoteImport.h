// Notes into the file from a JSON file in the export's format: each note
// read, checked and encoded in turn, so that a long file is never held
// whole. The import reads the file once to check every note, then hands
// the store a source that reads it again for each of the store's passes.
#pragma once

#include "ImportDocument.h"
#include "Messages.h"
#include "Note.h"
#include "SaveJournal.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Cli {

struct ImportProblem {
    int index = 0;     // of the note in the file, from 1
    std::string title; // as the file gives it, shortened for the message
    Bilingual what;
};

// One note of the file, checked.
struct ImportedNote {
    std::size_t index = 0;           // from 1, in its "notes" array
    std::size_t array = 0;           // which "notes" array of the file, from 0
    std::string title;               // shortened, for messages
    std::vector<Bilingual> problems; // none: `record` and `note` hold it
    bool cut = false;                // its title or body was cut to fit
    std::string_view record;         // its 10101 bytes, until the next note
    Note note;                       // its fields as stored, when asked for
};

enum class NoteDetail { Record, RecordAndNote };

// Reads the notes of the export in `input` from its start. A note with the
// byte fields ("titleBytes", "scopeBytes", "bodyBytes") takes those bytes,
// which must be a whole field and show as the plain field says; a note
// without them is plain text, stored as the add/edit window stores it.
// With `cut`, texts too long for their field are cut at a character
// boundary as the add/edit window cuts a paste; without it they are
// problems. onNote gets each note of each top-level "notes" array (of a
// repeated key the last counts: ExportTop::notesArray, known only at the
// end) and returns false to stop. Returns false with *fatal set when
// the file as a whole is not an export (malformed JSON, with its line and
// column, or another format), with *fatal empty when onNote stopped it.
bool readImportNotes(const ImportInput &input, bool cut, NoteDetail detail,
                     const std::function<bool(const ImportedNote &note)> &onNote, ExportTop *top,
                     Bilingual *fatal);

// What checking every note found.
struct ImportCheck {
    std::size_t notesArray = 0;          // the "notes" array that counts
    std::size_t count = 0;               // notes in it
    std::vector<ImportProblem> problems; // none: the notes may be written
    std::vector<std::string> titles;     // of the first 32768 notes, shortened for messages
    int cutNotes = 0;                    // notes whose title or body was cut
    // The records back to back, when they are few enough to keep
    // (kKeptRecordBytes): the append then needs no second reading.
    std::string records;
};

constexpr std::size_t kKeptRecordBytes = std::size_t(16) << 20; // about 1660 records

// Reads and checks every note. `journal`, when given, takes in the records
// of the notes of the first "notes" array as they are encoded, so that the
// store need not ask for them twice (NoteFile::appendRecordsFrom).
bool checkImport(const ImportInput &input, bool cut, ImportCheck *check, Bilingual *fatal,
                 SaveJournal::SaveSummary *journal = nullptr);

// Hands the records of the notes of `input` to `take`, in order, as the
// store's source: false when the file no longer gives what checkImport
// found in it (as many notes, none with a problem) or `take` stops.
bool takeImportRecords(const ImportInput &input, bool cut, const ImportCheck &check,
                       const std::function<bool(std::string_view records)> &take);


} // namespace Cli
