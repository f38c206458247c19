// The terminal tool's import on any input, with and without cutting: the
// file is refused whole with a message, or taken whole, every note of it
// fitting its fields without a character lost and its record encoded as
// the store encodes the note; a taken file, written and exported again,
// imports back to the very same records. Every refusal of the JSON says
// where in the file the problem is. The records the import hands the
// store are the ones its check found.
//
// The input is the JSON file to import.
#include "FuzzSupport.h"

#include "NoteExport.h"
#include "NoteImport.h"
#include "NoteSnapshot.h"
#include "RecordFormat.h"

#include <sstream>

namespace {

using namespace RecordFormat;

bool hasMessage(const Cli::Bilingual &text)
{
    return !text.english.empty() && !text.chinese.empty();
}

// The notes as the file holds them. Each field must fit and be storable
// as it stands: the import promises to refuse or cut what does not.
std::string recordsOf(const std::vector<Note> &notes)
{
    std::string records;
    for (const Note &note : notes) {
        FUZZ_CHECK(ansiLength(note.title) <= kTitleWidth && isEncodable(note.title));
        FUZZ_CHECK(ansiLength(note.scope) <= kScopeWidth && isEncodable(note.scope));
        FUZZ_CHECK(ansiLength(note.body) <= kBodyWidth && isEncodable(note.body));
        records += encodeRecord(note);
    }
    return records;
}

// What the import makes of `json`: the notes as stored and their records,
// or a refusal (false, with a message for the whole file or for each note
// at fault).
struct Taken {
    std::vector<Note> notes;
    std::string records;
    int cutNotes = 0;
};

bool takenWhole(const std::string &json, bool cut, Taken *taken)
{
    const Cli::ImportInput input(json);
    Cli::ImportCheck check;
    Cli::Bilingual fatal;
    // As an import that writes: the records are kept as they are checked.
    SaveJournal::SaveSummary journal;
    if (!Cli::checkImport(input, cut, &check, &fatal, &journal)) {
        FUZZ_CHECK(hasMessage(fatal));
        FUZZ_CHECK(fatal.english.rfind("malformed JSON", 0) != 0
                   || fatal.english.rfind("malformed JSON at line ", 0) == 0);
        return false;
    }
    if (!check.problems.empty()) {
        for (const Cli::ImportProblem &problem : check.problems) {
            FUZZ_CHECK(hasMessage(problem.what));
            FUZZ_CHECK(problem.index >= 1 && problem.index <= static_cast<int>(check.count));
        }
        return false;
    }
    FUZZ_CHECK(cut || check.cutNotes == 0);
    taken->cutNotes = check.cutNotes;
    // The notes, as the reader gives them.
    Cli::ExportTop top;
    std::vector<Note> notes;
    const bool read = Cli::readImportNotes(input, cut, Cli::NoteDetail::RecordAndNote,
                                           [&](const Cli::ImportedNote &note) {
                                               FUZZ_CHECK(note.problems.empty());
                                               notes.push_back(note.note);
                                               return true;
                                           },
                                           &top, &fatal);
    FUZZ_CHECK(read && notes.size() == check.count);
    taken->notes = notes;
    // And the records the store is handed for them, read again from the
    // input: the same as those the check kept.
    FUZZ_CHECK(Cli::takeImportRecords(input, cut, check, [&](std::string_view records) {
        taken->records.append(records);
        return true;
    }));
    FUZZ_CHECK(check.count == 0 || !check.records.empty() || check.spilled);
    if (!check.records.empty())
        FUZZ_CHECK_SAME(std::string(check.records.view()), taken->records);
    return true;
}

std::string exportedJson(const std::string &path)
{
    Cli::NoteSnapshot snapshot(path);
    FUZZ_CHECK(!snapshot.open());
    std::ostringstream out;
    FUZZ_CHECK(!Cli::exportJson(snapshot, out));
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const Fuzz::ScratchFolder folder;
    const std::string json(reinterpret_cast<const char *>(data), size);
    const std::string path = folder.file("Function.ddt");
    for (const bool cut : {false, true}) {
        Taken taken;
        if (!takenWhole(json, cut, &taken))
            continue;
        const std::string records = recordsOf(taken.notes);
        FUZZ_CHECK_SAME(taken.records, records);
        FUZZ_CHECK(Fuzz::writeFile(path, records));
        const std::string exported = exportedJson(path);

        Taken again;
        FUZZ_CHECK(takenWhole(exported, false, &again));
        FUZZ_CHECK(again.cutNotes == 0);
        FUZZ_CHECK_SAME(recordsOf(again.notes), records);
    }
    return 0;
}
