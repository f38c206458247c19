/*
 * Describes the tool's commands as data. A row of the table joins a command's name and operand
 * count to its options, its help text and the function that runs it, and may add predicates on the
 * parsed options. Options carry setters that write into an Invocation. The predicates read that
 * same Invocation afterwards, so they only give a right answer once parsing is finished. The
 * lookups return pointers into the one static table, or null when nothing has the name.
 */
#include "CommandTable.h"

namespace Cli {

namespace {

// The setters share one signature so that the table can hold them as plain function pointers.
// Those of options without a value leave the string unnamed and only raise their flag, so giving
// such an option twice changes nothing.
void setJson(Invocation &inv, const std::string &) { inv.json = true; }
void setRaw(Invocation &inv, const std::string &) { inv.raw = true; }
void setCase(Invocation &inv, const std::string &) { inv.caseSensitive = true; }
// Stores the value unjudged: knownExportFormat looks at it once the options are parsed. A repeated
// --format simply overwrites the earlier one.
void setFormat(Invocation &inv, const std::string &value) { inv.format = value; }
// Serves both -o and --output, so the two spellings write the same field and the one set last
// wins.
void setOutput(Invocation &inv, const std::string &value) { inv.output = value; }
void setCut(Invocation &inv, const std::string &) { inv.cut = true; }
void setDryRun(Invocation &inv, const std::string &) { inv.dryRun = true; }
void setNoJournal(Invocation &inv, const std::string &) { inv.noJournal = true; }
void setAll(Invocation &inv, const std::string &) { inv.all = true; }

// The match is exact: “JSON” or an empty value is refused too. exportNotes relies on this check,
// since it takes whatever is not “markdown” as JSON. *error is written only on refusal.
bool knownExportFormat(const Invocation &inv, Bilingual *error)
{
    if (inv.format == "json" || inv.format == "markdown")
        return true;
    *error = {"unknown export format “" + inv.format + "”: use json or markdown",
              "未知的导出格式“" + inv.format + "”：请用 json 或 markdown"};
    return false;
}

// The predicates that follow look at one parsed option each, so the same command can answer
// differently from call to call: show keeps bytes with --raw and not without it.
bool rawBytes(const Invocation &inv) { return inv.raw; }
bool asJson(const Invocation &inv) { return inv.json; }
// Looks at the format alone, so it is also true when the export goes to a file.
bool asJsonExport(const Invocation &inv) { return inv.format == "json"; }
// import changes the notes file unless --dry-run was given; the table names this predicate in the
// import row only.
bool notADryRun(const Invocation &inv) { return !inv.dryRun; }

} // namespace

// The extern declaration in the header is what gives this constant external linkage; a const
// pointer at namespace scope would otherwise be private to its own source file.
const char *const kToolHelp = "Usage: kodrell-cli [--file PATH] COMMAND [OPTIONS] [ARGS]\n"
                              "Kodrell's notes from the terminal. Without --file it works on the\n"
                              "Function.ddt beside kodrell-cli, the file Kodrell uses.\n"
                              "\n"
                              "Commands:\n"
                              "  list [--json]                 one line per note: NUMBER, SCOPE, TITLE\n"
                              "  show N [--raw]                the body of note N\n"
                              "  find TEXT [-c|--case]         the notes that hold TEXT\n"
                              "  export [--format json|markdown] [--all] [-o FILE]\n"
                              "                                every note, to standard output or FILE\n"
                              "  import FILE [--cut] [--dry-run] [--no-journal]\n"
                              "                                append the notes of a JSON export\n"
                              "  check                         look the file over without changing it\n"
                              "\n"
                              "Options:\n"
                              "  --file PATH   the notes file to use\n"
                              "  -h, --help    this help, or a command's with COMMAND --help\n"
                              "  -V, --version the version\n"
                              "\n"
                              "Exit status: 0 done (or found), 1 nothing found (or check found\n"
                              "something to report, or the file was not read whole), 2 an error, 3\n"
                              "another program (Kodrell or kodrell-cli) holds the file.\n";

// Compares whole names, so an abbreviation such as “--js” finds nothing. The pointer returned
// points into this entry's own vector and is good only as long as that vector is left unchanged.
const CommandOption *CommandEntry::option(std::string_view name) const
{
    for (const CommandOption &option : options)
        if (name == option.name)
            return &option;
    return nullptr;
}

// The table is a local static: it is built on the first call, which C++ makes safe between
// threads, and does not depend on the order in which other globals are set up.
const std::vector<CommandEntry> &commands()
{
    // The rows are filled by position: name, operands, options, help, run, then checkOptions,
    // keepsBytes and changesNotes. Trailing members left out keep their nullptr, but a skipped one
    // in the middle must be written: list gives nullptr for checkOptions so that asJson lands in
    // keepsBytes. Two swapped predicates would still compile, since both have the same type. A new
    // option needs its row here, a setter above and its line in the help text.
    static const std::vector<CommandEntry> table = {
        {"list", 0, {{"--json", false, setJson}},
         "Usage: kodrell-cli list [--json]\n"
         "One line per note, in file order: NUMBER<TAB>SCOPE<TAB>TITLE, the\n"
         "number from 1, the scope code as stored, the title trimmed.\n"
         "  --json   the same as a JSON array of {\"number\", \"scope\", \"title\"}\n",
         listNotes, nullptr, asJson},
        {"show", 1, {{"--raw", false, setRaw}},
         "Usage: kodrell-cli show N [--raw]\n"
         "The body of note N as Kodrell's main window shows it: without the\n"
         "spaces around it, LF line breaks.\n"
         "  --raw    the record's 10101 bytes as the file holds them\n",
         showNote, nullptr, rawBytes},
        {"find", 1, {{"-c", false, setCase}, {"--case", false, setCase}},
         "Usage: kodrell-cli find TEXT [-c|--case]\n"
         "The notes whose title or body holds TEXT, with the rules of Kodrell's\n"
         "find window, one line each: NUMBER<TAB>TITLE<TAB>the first body line\n"
         "that holds TEXT (empty when only the title does). Exit 1 when none.\n"
         "  -c, --case   A-Z and a-z match only in their own case\n"
         "Put -- before a TEXT that starts with a hyphen.\n",
         findNotes},
        {"export", 0, {{"--format", true, setFormat}, {"-o", true, setOutput}, {"--output", true, setOutput}, {"--all", false, setAll}},
         "Usage: kodrell-cli export [--format json|markdown] [-o FILE] [--all]\n"
         "Every note, in file order, to standard output or FILE. A regular FILE\n"
         "is written whole into a new file that then replaces it (through a link,\n"
         "the file the link points to), keeping its permissions and owner; a new\n"
         "FILE gets the notes file's permissions; a FIFO or device is written into.\n"
         "  --format json       (the default) {\"format\": \"kodrell-notes\", \"version\": 1,\n"
         "                      \"notes\": [...]}: title, scope and body as Kodrell shows\n"
         "                      them, and a field's bytes in base64 (titleBytes,\n"
         "                      scopeBytes, bodyBytes) where the text alone would not\n"
         "                      give them back; import restores the file byte for byte\n"
         "  --format markdown   a document to read, one section per note\n"
         "  -o, --output FILE   write to FILE\n"
         "  --all               also the records past the 32767th of a joined file\n"
         "                      too long for Kodrell, to rescue them\n",
         exportNotes, knownExportFormat, asJsonExport},
        {"import", 1, {{"--cut", false, setCut}, {"--dry-run", false, setDryRun}, {"--no-journal", false, setNoJournal}},
         "Usage: kodrell-cli import FILE [--cut] [--dry-run] [--no-journal]\n"
         "Appends the notes of FILE (JSON in the export's format; - for standard\n"
         "input) to the end of the notes file, in order, all or none. Notes\n"
         "without the byte fields are plain text, stored as the add/edit window\n"
         "stores it. Every note is checked first; one problem writes nothing and\n"
         "every note with a problem is named. Refused (exit 3) while another\n"
         "program (Kodrell or kodrell-cli) holds the file. Where no journal can\n"
         "be made beside the notes file (a read-only folder), an import of more\n"
         "than one note is refused, since a crash in its middle would leave part\n"
         "of it.\n"
         "  --cut         cut a title over 100 bytes or a body over 10000 bytes at\n"
         "                a character boundary instead of refusing it\n"
         "  --dry-run     check and report only\n"
         "  --no-journal  import without a journal where none can be made\n",
         importNotes, nullptr, nullptr, notADryRun},
        {"check", 0, {},
         "Usage: kodrell-cli check\n"
         "Reads the whole file without changing it and reports the number of\n"
         "notes, a short trailing piece, notes holding bytes that are not code\n"
         "page 936 text, the helper files left beside it (Fdele.tmp and Fsave.tmp\n"
         "of Function.ddt, NAME.Fdele.tmp and NAME.Fsave.tmp of any other file\n"
         "NAME) and what they are, and whether a running Kodrell or kodrell-cli\n"
         "holds the file. Exit 0 when all is well, 1 when there\n"
         "is something to report, 2 when the file cannot be read.\n",
         checkNotes},
    };
    return table;
}

// The table is const and lives until the program ends, so the pointer may be kept. An unknown name
// gives null, which the caller has to test before using the entry.
const CommandEntry *findCommand(std::string_view name)
{
    for (const CommandEntry &command : commands())
        if (name == command.name)
            return &command;
    return nullptr;
}

} // namespace Cli
