#include "CliMain.h"

#include "Arguments.h"
#include "CommandTable.h"
#include "Commands.h"
#include "Messages.h"

#ifndef KODRELL_VERSION
#define KODRELL_VERSION "unknown"
#endif

namespace Cli {

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
        const std::string &defaultNotesPath)
{
    Invocation invocation;
    Bilingual usageError;
    if (!parseArguments(args, &invocation, &usageError)) {
        err << errorLine(std::string(), usageError) << '\n';
        return kExitError;
    }
    if (invocation.help) {
        out << (invocation.command ? invocation.command->help : kToolHelp);
        return kExitDone;
    }
    if (invocation.version) {
        out << kToolName << ' ' << KODRELL_VERSION << '\n';
        return kExitDone;
    }
    const std::string notesPath = invocation.file.empty() ? defaultNotesPath : invocation.file;
    if (notesPath.empty()) {
        err << errorLine(std::string(),
                         {"cannot tell the folder of kodrell-cli; name the notes file with --file",
                          "无法确定 kodrell-cli 所在的文件夹，请用 --file 指定数据文件"})
            << '\n';
        return kExitError;
    }
    const int code = invocation.command->run({invocation, notesPath, out, err});
    out.flush();
    if (!out) {
        err << errorLine(std::string(), {"cannot write the output", "无法写出结果"}) << '\n';
        return kExitError;
    }
    return code;
}

} // namespace Cli
