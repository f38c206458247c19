// The terminal tool's import on any input, with and without cutting: the
// file is refused whole with a message, or taken whole, every note of it
// fitting its fields without a character lost and its record encoded as
// the store encodes the note; a taken file, written and exported again,
// imports back to the very same records. Every refusal of the JSON says
// where in the file the problem is.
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
        FUZZ_CHECK(fatal.english.rfind("malformed JSON", 0) != 0 || fatal.english.rfind("malformed JSON at line ", 0) == 0);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const Fuzz::ScratchFolder folder;
    const std::string json(reinterpret_cast<const char *>(data), size);
    const std::string path = folder.file("Function.ddt");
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
