#include "CliMain.h"

#include "Arguments.h"
#include "CommandTable.h"
#include "Commands.h"
#include "Messages.h"
#include "TerminalText.h"

#include <new>

#ifndef KODRELL_VERSION
#define KODRELL_VERSION "unknown"
#endif

namespace Cli {

namespace {

// The help or the version: like any output, it must reach its reader.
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
               const std::string &defaultNotesPath, bool outIsTerminal)
{
    Invocation invocation;
    Bilingual usageError;
    if (!parseArguments(args, &invocation, &usageError)) {
        err << errorLine(std::string(), usageError) << '\n';
        return kExitError;
    }
    if (invocation.help)
        return writeText(plainOut, err, invocation.command ? invocation.command->help : kToolHelp);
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
    const CommandEntry &command = *invocation.command;
    const bool keepsBytes = command.keepsBytes && command.keepsBytes(invocation);
    std::ostream &out = outIsTerminal && !keepsBytes ? visibleOut : plainOut;
    const int code = command.run({invocation, notesPath, out, err});
    out.flush();
    plainOut.flush();
    // A change that is durable is done, whatever became of its summary
    // (it then went to standard error): a retry would make it twice.
    const bool changed = command.changesNotes && command.changesNotes(invocation) && code == kExitDone;
    if (!changed && (!out || !plainOut)) {
        err << errorLine(std::string(), {"cannot write the output", "无法写出结果"}) << '\n';
        return kExitError;
    }
    return code;
}

} // namespace

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &plainErr,
        const std::string &defaultNotesPath, Terminals terminals)
{
    VisibleControlsBuffer visibleErrBuffer(plainErr.rdbuf());
    std::ostream visibleErr(&visibleErrBuffer);
    std::ostream &err = terminals.err ? visibleErr : plainErr;
    int code = kExitError;
    try {
        code = runCommand(args, out, err, defaultNotesPath, terminals.out);
    } catch (const std::bad_alloc &) {
        // Whatever was under way stopped before it changed the notes file,
        // or its journal puts the file back at the next open.
        err << errorLine(std::string(), {"not enough memory", "内存不足"}) << '\n';
    }
    err.flush();
    return code;
}

} // namespace Cli
