// Notes into the file from a JSON file in the export's format, read a
// note at a time and checked and encoded a batch at a time, so that a
// long file is never held whole. The import reads the file once to check
// every note and keeps the records, in memory or past kKeptRecordBytes in
// a temporary file, for the store to write; only where no temporary file
// can be had does it read the file again as the store writes.
#pragma once

#include "ImportDocument.h"
#include "Messages.h"
#include "Note.h"
#include "SaveJournal.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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

// One note of the file, checked.
struct ImportedNote {
    std::size_t index = 0;           // from 1, in its "notes" array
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
// problems. onNote gets each note of the "notes" array and returns false
// to stop. Returns false with *fatal set when
// the file as a whole is not an export (malformed JSON, with its line and
// column, or another format), with *fatal empty when onNote stopped it.
// placeRecords, when given, may name where the records of the next notes
// go (room for as many bytes as it is asked for), or return nullptr for
// memory of the reading's own.
bool readImportNotes(const ImportInput &input, bool cut, NoteDetail detail,
                     const std::function<bool(const ImportedNote &note)> &onNote, ExportTop *top, Bilingual *fatal,
                     const std::function<char *(std::size_t bytes)> &placeRecords = nullptr);

// Records written as they come to an unnamed temporary file, and read
// back from it in order: a long import's records, so that the append need
// not read and encode the import a second time.
class SpilledRecords
{
public:
    SpilledRecords();
    ~SpilledRecords();
    SpilledRecords(const SpilledRecords &) = delete;
    SpilledRecords &operator=(const SpilledRecords &) = delete;

    // Takes whole records in; once the file cannot take them (no
    // temporary folder, no room) it stops being usable and takes no more.
    void add(std::string_view records);
    // After the last records: true when the file holds them all.
    bool finish();
    bool usable() const { return m_fd >= 0; }

    // Hands the records to `take` in order, in pieces: false with errno set
    // when they cannot be read (readFailed() then), or when `take` stops.
    bool readBack(const std::function<bool(std::string_view records)> &take) const;
    bool readFailed() const { return m_readFailed; }

private:
    void writeBuffer();
    void giveUp();

    int m_fd = -1;
    std::string m_buffer;
    std::int64_t m_length = 0;
    mutable bool m_readFailed = false;
};

// Records kept back to back in memory, at most kKeptRecordBytes: room
// taken at once but left untouched, so that the threads that encode the
// notes write each record straight into its place.
class KeptRecords
{
public:
    bool empty() const { return m_size == 0; }
    std::string_view view() const { return {m_bytes.get(), m_size}; }
    // Room for `bytes` more at the end, or nullptr when they would not fit.
    char *roomFor(std::size_t bytes);
    // Takes the records in at the end, unless they would not fit: records
    // written at the end, in the room roomFor() gave, stay where they are.
    bool add(std::string_view records);
    void clear();

private:
    std::unique_ptr<char[]> m_bytes;
    std::size_t m_size = 0;
};

// What checking every note found.
struct ImportCheck {
    std::size_t count = 0;               // notes in it
    std::vector<ImportProblem> problems; // none: the notes may be written
    std::vector<std::string> titles;     // of the first 32768 notes, shortened for messages
    int cutNotes = 0;                    // notes whose title or body was cut
    // The records back to back, when they are few enough to keep
    // (kKeptRecordBytes): the append then needs no second reading.
    KeptRecords records;
    // More are written to a temporary file, when one can be had: read back
    // from there, they need no second reading of the import either.
    std::unique_ptr<SpilledRecords> spilled;
};

constexpr std::size_t kKeptRecordBytes = std::size_t(16) << 20; // about 1660 records

// Reads and checks every note. `journal`, when given (the notes are to be
// written), takes in the records as they are encoded, so that the store need not ask for them twice
// (NoteFile::appendRecordsFrom), and records past kKeptRecordBytes are
// spilled.
bool checkImport(const ImportInput &input, bool cut, ImportCheck *check, Bilingual *fatal,
                 SaveJournal::SaveSummary *journal = nullptr);

// Hands the records of the notes of `input` to `take`, in order, as the
// store's source: read back from check.spilled where it holds them all,
// else read again from `input`. False when that fails (errno set), when
// the file no longer gives what checkImport found in it (as many notes,
// none with a problem) or has changed since it was opened (errno
// ECANCELED), or when `take` stops.
bool takeImportRecords(const ImportInput &input, bool cut, const ImportCheck &check,
                       const std::function<bool(std::string_view records)> &take);

} // namespace Cli
