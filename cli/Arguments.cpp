#include "Arguments.h"

#include <algorithm>
#include <functional>
#include <map>

namespace Cli {

namespace {

struct CommandSyntax {
    std::size_t operands;            // how many the command takes
    std::vector<std::string> flags;  // options without a value
    std::vector<std::string> valued; // options that take a value
};

const std::map<std::string, CommandSyntax> &commandSyntaxes()
{
    static const std::map<std::string, CommandSyntax> syntaxes = {
        {"list", {0, {"--json"}, {}}},
        {"show", {1, {"--raw"}, {}}},
        {"find", {1, {"-c", "--case"}, {}}},
        {"export", {0, {}, {"--format", "-o", "--output"}}},
        {"import", {1, {"--cut", "--dry-run"}, {}}},
        {"check", {0, {}, {}}},
    };
    return syntaxes;
}

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

Bilingual unknownOption(const std::string &option, const std::string &command)
{
    const std::string where = command.empty() ? std::string() : " for " + command;
    const std::string seeHelp = std::string(kToolName) + (command.empty() ? "" : " " + command) + " --help";
    return {"unknown option “" + option + "”" + where + "; see " + seeHelp,
            "未知选项“" + option + "”；请参看 " + seeHelp};
}

void setFlag(Invocation *inv, const std::string &flag)
{
    if (flag == "--json")
        inv->json = true;
    else if (flag == "--raw")
        inv->raw = true;
    else if (flag == "-c" || flag == "--case")
        inv->caseSensitive = true;
    else if (flag == "--cut")
        inv->cut = true;
    else if (flag == "--dry-run")
        inv->dryRun = true;
}

void setValue(Invocation *inv, const std::string &option, const std::string &value)
{
    if (option == "--file")
        inv->file = value;
    else if (option == "--format")
        inv->format = value;
    else
        inv->output = value;
}

} // namespace

const std::vector<std::string> &commandNames()
{
    static const std::vector<std::string> names = {"list", "show", "find", "export", "import", "check"};
    return names;
}

bool parseArguments(const std::vector<std::string> &args, Invocation *inv, Bilingual *error)
{
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
        if (!isOption) {
            if (inv->command.empty() && !inv->help && !inv->version) {
                if (!commandSyntaxes().count(arg)) {
                    *error = {"unknown command “" + arg + "”; see " + kToolName + " --help",
                              "未知命令“" + arg + "”；请参看 " + kToolName + " --help"};
                    return false;
                }
                inv->command = arg;
            } else {
                inv->operands.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            inv->help = true;
            continue;
        }
        if (inv->command.empty() && (arg == "--version" || arg == "-V")) {
            inv->version = true;
            continue;
        }
        // --name=value or --name value
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const CommandSyntax *syntax = inv->command.empty() ? nullptr : &commandSyntaxes().at(inv->command);
        const bool valued = name == "--file" || (syntax && contains(syntax->valued, name));
        if (valued) {
            if (equals == std::string::npos && i + 1 >= args.size()) {
                *error = {"option “" + name + "” needs a value", "选项“" + name + "”需要一个值"};
                return false;
            }
            const std::string value = equals != std::string::npos ? arg.substr(equals + 1) : args[++i];
            // An empty name (an unset variable, say) never stands for the default file.
            if (value.empty() && (name == "--file" || name == "-o" || name == "--output")) {
                *error = {"option “" + name + "” needs a file name, not an empty one",
                          "选项“" + name + "”需要一个文件名，不能为空"};
                return false;
            }
            setValue(inv, name, value);
            continue;
        }
        if (syntax && equals == std::string::npos && contains(syntax->flags, arg)) {
            setFlag(inv, arg);
            continue;
        }
        *error = unknownOption(arg, inv->command);
        return false;
    }

    if (inv->help || inv->version)
        return true;
    if (inv->command.empty()) {
        *error = {std::string("no command given; see ") + kToolName + " --help",
                  std::string("没有给出命令；请参看 ") + kToolName + " --help"};
        return false;
    }
    const CommandSyntax &syntax = commandSyntaxes().at(inv->command);
    if (inv->operands.size() != syntax.operands) {
        const std::string seeHelp = std::string(kToolName) + " " + inv->command + " --help";
        *error = {inv->command + " takes " + std::to_string(syntax.operands) + " argument"
                      + (syntax.operands == 1 ? "" : "s") + ", not " + std::to_string(inv->operands.size()) + "; see "
                      + seeHelp,
                  inv->command + " 需要 " + std::to_string(syntax.operands) + " 个参数，而不是 "
                      + std::to_string(inv->operands.size()) + " 个；请参看 " + seeHelp};
        return false;
    }
    if (inv->command == "export" && inv->format != "json" && inv->format != "markdown") {
        *error = {"unknown export format “" + inv->format + "”: use json or markdown",
                  "未知的导出格式“" + inv->format + "”：请用 json 或 markdown"};
        return false;
    }
    return true;
}

} // namespace Cli
