// The terminal tool's import on any input, with and without cutting: the
// file is refused whole with a message, or taken whole, every note of it
// fitting its fields without a character lost and its record encoded as
// the store encodes the note; a taken file, written and exported again,
// imports back to the very same records. Every refusal of the JSON says
// where in the file the problem is. A file read in parts, as a long one
// is, reads as it does whole.
//
// The input is the JSON file to import.
#include "FuzzSupport.h"

#include "ImportDocument.h"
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

// Refused (false, with a message for the whole file or for each note at
// fault) or taken whole (true).
bool planIsTakenWhole(const std::string &json, bool cut, Cli::ImportPlan *plan)
{
    Cli::Bilingual fatal;
    if (!Cli::planImport(Cli::ImportText(json), cut, plan, &fatal, Cli::PlanDetail::RecordsAndNotes)) {
        FUZZ_CHECK(hasMessage(fatal));
        FUZZ_CHECK(fatal.english.rfind("malformed JSON", 0) != 0
                   || fatal.english.rfind("malformed JSON at line ", 0) == 0);
        return false;
    }
    if (!plan->problems.empty()) {
        for (const Cli::ImportProblem &problem : plan->problems) {
            FUZZ_CHECK(hasMessage(problem.what));
            FUZZ_CHECK(problem.index >= 1 && problem.index <= static_cast<int>(plan->titles.size()));
        }
        return false;
    }
    FUZZ_CHECK(plan->notes.size() == plan->titles.size());
    FUZZ_CHECK(cut || plan->cutNotes == 0);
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

// Read in parts, as a long file is (an outline, then each note on its
// own), a text reads to the document the whole reading gives, or is left
// to the whole reading: never taken where that refuses it.
void checkReadingInParts(const std::string &json)
{
    Cli::ImportDocument whole;
    Cli::Bilingual fatal;
    const bool taken = Cli::readImportDocument(Cli::ImportText(json), &whole, &fatal);
    const Cli::ImportText text(json);
    Cli::ImportOutline outline;
    if (!Cli::outlineImportDocument(text, &outline))
        return;
    Cli::NoteParser parser;
    for (std::size_t i = 0; i < outline.notes.size(); ++i) {
        Cli::JsonNote note;
        if (!parser.parse(outline.notes[i], &note))
            return;
        if (taken)
            FUZZ_CHECK(whole.notesIsArray && i < whole.notes.size() && note == whole.notes[i]);
    }
    FUZZ_CHECK(taken);
    FUZZ_CHECK(whole.isObject && whole.format == outline.format && whole.version == outline.version);
    FUZZ_CHECK(whole.notesIsArray == outline.notesIsArray && whole.notes.size() == outline.notes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const Fuzz::ScratchFolder folder;
    const std::string json(reinterpret_cast<const char *>(data), size);
    const std::string path = folder.file("Function.ddt");
    checkReadingInParts(json);
    for (const bool cut : {false, true}) {
        Cli::ImportPlan plan;
        if (!planIsTakenWhole(json, cut, &plan))
            continue;
        const std::string records = recordsOf(plan.notes);
        FUZZ_CHECK_SAME(std::string(plan.recordBytes()), records);
        FUZZ_CHECK(Fuzz::writeFile(path, records));
        const std::string exported = exportedJson(path);

        Cli::ImportPlan again;
        FUZZ_CHECK(planIsTakenWhole(exported, false, &again));
        FUZZ_CHECK(again.cutNotes == 0);
        FUZZ_CHECK_SAME(recordsOf(again.notes), records);
    }
    return 0;
}
