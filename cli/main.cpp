// kodrell-cli: Kodrell's notes from the terminal.
#include "CliMain.h"
#include "NoteFile.h"

#include <iostream>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Each stream is asked separately, since one may be redirected while the other still shows on
    // the terminal: `> out.txt` gives {false, true}.
    const Cli::Terminals terminals{::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
    const int code = Cli::run(args, std::cout, std::cerr, defaultNotesPath(), terminals);
    std::cout.flush();
    return code;
}
