// kodrell-cli: Kodrell's notes from the terminal.
#include "CliMain.h"
#include "NoteFile.h"

#include <iostream>

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int code = Cli::run(args, std::cout, std::cerr, defaultNotesPath());
    std::cout.flush();
    return code;
}
