/*
 * Reads the argument list into an Invocation in one pass from left to right, then checks the
 * result as a whole. Words and options both depend on the command found so far, so a command's own
 * options are known only after its name. The helpers report failure by returning false with *error
 * set, which ends the pass and leaves *inv partly filled.
 */
#include "Arguments.h"

#include "CommandTable.h"

namespace Cli {

namespace {

Bilingual seeHelp(const std::string &english, const std::string &chinese, const std::string &command = {})
{
    const std::string help = std::string(kToolName) + (command.empty() ? "" : " " + command) + " --help";
    return {english + "; see " + help, chinese + "；请参看 " + help};
}

Bilingual unknownOption(const std::string &option, const CommandEntry *command)
{
    const std::string name = command ? command->name : "";
    return seeHelp("unknown option “" + option + "”" + (command ? " for " + name : std::string()),
                   "未知选项“" + option + "”", name);
}

void setFile(Invocation &inv, const std::string &value)
{
    inv.file = value;
}

// The option `name` means here: --file anywhere, the command's own after it.
CommandOption optionFor(const std::string &name, const CommandEntry *command)
{
    // Tested before the command's own options, so --file works on either side of the command name.
    if (name == "--file")
        return {"--file", true, setFile};
    if (const CommandOption *found = command ? command->option(name) : nullptr)
        return *found;
    // The null name marks an option nobody knows; takeOption tests it before it calls set, which
    // is null here too.
    return {nullptr, false, nullptr};
}

// The operand in place of a command, or a command's operand.
bool takeWord(const std::string &arg, Invocation *inv, Bilingual *error)
{
    // After --help or --version a word no longer names a command: "--help list" keeps "list" as an
    // operand and leaves command null.
    if (inv->command || inv->help || inv->version) {
        inv->operands.push_back(arg);
        return true;
    }
    inv->command = findCommand(arg);
    if (!inv->command) {
        *error = seeHelp("unknown command “" + arg + "”", "未知命令“" + arg + "”");
        return false;
    }
    return true;
}

// An option, with its value from `arg` (--name=value) or the next argument.
bool takeOption(const std::vector<std::string> &args, std::size_t *i, Invocation *inv, Bilingual *error)
{
    const std::string &arg = args[*i];
    // Only the first "=" splits: "--file=a=b" gives the name "--file" and the value "a=b". Without
    // one, equals is npos and substr takes the whole argument.
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const CommandOption option = optionFor(name, inv->command);
    if (!option.name || (!option.takesValue && equals != std::string::npos)) {
        *error = unknownOption(arg, inv->command);
        return false;
    }
    if (!option.takesValue) {
        option.set(*inv, std::string());
        return true;
    }
    if (equals == std::string::npos && *i + 1 >= args.size()) {
        *error = {"option “" + name + "” needs a value", "选项“" + name + "”需要一个值"};
        return false;
    }
    // Stepping *i moves the caller's loop past the value, so it is not read again as a word. The
    // value is taken as it stands, even with a leading "-".
    const std::string value = equals != std::string::npos ? arg.substr(equals + 1) : args[++*i];
    // An empty value (an unset variable, say) never stands for the default
    // notes file or for standard output.
    if (value.empty()) {
        *error = {"option “" + name + "” needs a value, not an empty one", "选项“" + name + "”的值不能为空"};
        return false;
    }
    option.set(*inv, value);
    return true;
}

// What the whole command line must hold once read.
bool checkComplete(const Invocation &inv, Bilingual *error)
{
    // Help and version need neither a command nor the right number of operands.
    if (inv.help || inv.version)
        return true;
    if (!inv.command) {
        *error = seeHelp("no command given", "没有给出命令");
        return false;
    }
    const CommandEntry &command = *inv.command;
    if (inv.operands.size() != command.operands) {
        const std::string wanted = std::to_string(command.operands);
        const std::string given = std::to_string(inv.operands.size());
        *error = seeHelp(std::string(command.name) + " takes " + wanted + " argument"
                             + (command.operands == 1 ? "" : "s") + ", not " + given,
                         std::string(command.name) + " 需要 " + wanted + " 个参数，而不是 " + given + " 个",
                         command.name);
        return false;
    }
    return !command.checkOptions || command.checkOptions(inv, error);
}

} // namespace

bool parseArguments(const std::vector<std::string> &args, Invocation *inv, Bilingual *error)
{
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" counts as a word, and so does everything after "--".
        const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
        bool taken = true;
        if (!isOption)
            taken = takeWord(arg, inv, error);
        else if (arg == "--")
            optionsEnded = true;
        else if (arg == "--help" || arg == "-h")
            inv->help = true;
        else if (!inv->command && (arg == "--version" || arg == "-V"))
            inv->version = true;
        else
            taken = takeOption(args, &i, inv, error);
        if (!taken)
            return false;
    }
    return checkComplete(*inv, error);
}

} // namespace Cli
