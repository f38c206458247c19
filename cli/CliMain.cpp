#include "CliMain.h"

#include "Arguments.h"
#include "Commands.h"
#include "Messages.h"
#include "TerminalText.h"

#include <map>

#ifndef KODRELL_VERSION
#define KODRELL_VERSION "unknown"
#endif

namespace Cli {

namespace {

const char *const kToolHelp = "Usage: kodrell-cli [--file PATH] COMMAND [OPTIONS] [ARGS]\n"
                              "Kodrell's notes from the terminal. Without --file it works on the\n"
                              "Function.ddt beside kodrell-cli, the file Kodrell uses.\n"
                              "\n"
                              "Commands:\n"
                              "  list [--json]                 one line per note: NUMBER, SCOPE, TITLE\n"
                              "  show N [--raw]                the body of note N\n"
                              "  find TEXT [-c|--case]         the notes that hold TEXT\n"
                              "  export [--format json|markdown] [-o FILE]\n"
                              "                                every note, to standard output or FILE\n"
                              "  import FILE [--cut] [--dry-run]\n"
                              "                                append the notes of a JSON export\n"
                              "  check                         look the file over without changing it\n"
                              "\n"
                              "Options:\n"
                              "  --file PATH   the notes file to use\n"
                              "  -h, --help    this help, or a command's with COMMAND --help\n"
                              "  -V, --version the version\n"
                              "\n"
                              "Exit status: 0 done (or found), 1 nothing found (or check found\n"
                              "something to report), 2 an error, 3 another program (Kodrell or\n"
                              "kodrell-cli) holds the file.\n";

const std::map<std::string, const char *> &commandHelp()
{
    static const std::map<std::string, const char *> help = {
        {"list",
         "Usage: kodrell-cli list [--json]\n"
         "One line per note, in file order: NUMBER<TAB>SCOPE<TAB>TITLE, the\n"
         "number from 1, the scope code as stored, the title trimmed.\n"
         "  --json   the same as a JSON array of {\"number\", \"scope\", \"title\"}\n"},
        {"show",
         "Usage: kodrell-cli show N [--raw]\n"
         "The body of note N as Kodrell's main window shows it: without the\n"
         "spaces around it, LF line breaks.\n"
         "  --raw    the record's 10101 bytes as the file holds them\n"},
        {"find",
         "Usage: kodrell-cli find TEXT [-c|--case]\n"
         "The notes whose title or body holds TEXT, with the rules of Kodrell's\n"
         "find window, one line each: NUMBER<TAB>TITLE<TAB>the first body line\n"
         "that holds TEXT (empty when only the title does). Exit 1 when none.\n"
         "  -c, --case   A-Z and a-z match only in their own case\n"
         "Put -- before a TEXT that starts with a hyphen.\n"},
        {"export",
         "Usage: kodrell-cli export [--format json|markdown] [-o FILE]\n"
         "Every note, in file order, to standard output or FILE (written whole\n"
         "into a new file that then replaces FILE).\n"
         "  --format json       (the default) {\"format\": \"kodrell-notes\", \"version\": 1,\n"
         "                      \"notes\": [...]}: title, scope and body as Kodrell shows\n"
         "                      them, and a field's bytes in base64 (titleBytes,\n"
         "                      scopeBytes, bodyBytes) where the text alone would not\n"
         "                      give them back; import restores the file byte for byte\n"
         "  --format markdown   a document to read, one section per note\n"
         "  -o, --output FILE   write to FILE\n"},
        {"import",
         "Usage: kodrell-cli import FILE [--cut] [--dry-run]\n"
         "Appends the notes of FILE (JSON in the export's format; - for standard\n"
         "input) to the end of the notes file, in order, all or none. Notes\n"
         "without the byte fields are plain text, stored as the add/edit window\n"
         "stores it. Every note is checked first; one problem writes nothing and\n"
         "every note with a problem is named. Refused (exit 3) while another\n"
         "program (Kodrell or kodrell-cli) holds the file.\n"
         "  --cut       cut a title over 100 bytes or a body over 10000 bytes at a\n"
         "              character boundary instead of refusing it\n"
         "  --dry-run   check and report only\n"},
        {"check",
         "Usage: kodrell-cli check\n"
         "Reads the whole file without changing it and reports the number of\n"
         "notes, a short trailing piece, notes holding bytes that are not code\n"
         "page 936 text, leftover Fdele.tmp or Fsave.tmp files, and whether a\n"
         "running Kodrell or kodrell-cli holds the file. Exit 0 when all is well, 1 when there\n"
         "is something to report, 2 when the file cannot be read.\n"},
    };
    return help;
}

int dispatch(const CommandContext &context)
{
    using Command = int (*)(const CommandContext &);
    static const std::map<std::string, Command> commands = {
        {"list", listNotes},     {"show", showNote},      {"find", findNotes},
        {"export", exportNotes}, {"import", importNotes}, {"check", checkNotes},
    };
    return commands.at(context.invocation.command)(context);
}

// The outputs that hand on the notes' bytes as they are.
bool keepsBytes(const Invocation &invocation)
{
    return (invocation.command == "show" && invocation.raw) || (invocation.command == "list" && invocation.json)
        || (invocation.command == "export" && invocation.format == "json");
}

// Writes the help or the version; like any output, it must reach its reader.
int writeText(std::ostream &out, std::ostream &err, const std::string &text)
{
    out << text;
    out.flush();
    if (!out) {
        err << errorLine(std::string(), {"cannot write the output", "无法写出结果"}) << '\n';
        return kExitError;
    }
    return kExitDone;
}

int runCommand(const std::vector<std::string> &args, std::ostream &plainOut, std::ostream &err,
               const std::string &defaultNotesPath, AfterCommand after, bool outIsTerminal)
{
    Invocation invocation;
    Bilingual usageError;
    if (!parseArguments(args, &invocation, &usageError)) {
        err << errorLine(std::string(), usageError) << '\n';
        return kExitError;
    }
    if (invocation.help)
        return writeText(plainOut, err, invocation.command.empty() ? kToolHelp : commandHelp().at(invocation.command));
    if (invocation.version)
        return writeText(plainOut, err, std::string(kToolName) + ' ' + KODRELL_VERSION + '\n');
    const std::string notesPath = invocation.file.empty() ? defaultNotesPath : invocation.file;
    if (notesPath.empty()) {
        err << errorLine(std::string(),
                         {"cannot tell the folder of kodrell-cli; name the notes file with --file",
                          "无法确定 kodrell-cli 所在的文件夹，请用 --file 指定数据文件"})
            << '\n';
        return kExitError;
    }
    VisibleControlsBuffer visibleOutBuffer(plainOut.rdbuf());
    std::ostream visibleOut(&visibleOutBuffer);
    std::ostream &out = outIsTerminal && !keepsBytes(invocation) ? visibleOut : plainOut;
    const int code = dispatch({invocation, notesPath, out, err, after == AfterCommand::ProcessEnds});
    out.flush();
    plainOut.flush();
    // An import that is durable is done, whatever became of its summary
    // (it then went to standard error): a retry would import it twice.
    const bool changed = invocation.command == "import" && !invocation.dryRun && code == kExitDone;
    if (!changed && (!out || !plainOut)) {
        err << errorLine(std::string(), {"cannot write the output", "无法写出结果"}) << '\n';
        return kExitError;
    }
    return code;
}

} // namespace

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &plainErr,
        const std::string &defaultNotesPath, AfterCommand after, Terminals terminals)
{
    VisibleControlsBuffer visibleErrBuffer(plainErr.rdbuf());
    std::ostream visibleErr(&visibleErrBuffer);
    std::ostream &err = terminals.err ? visibleErr : plainErr;
    const int code = runCommand(args, out, err, defaultNotesPath, after, terminals.out);
    err.flush();
    return code;
}

} // namespace Cli
