// The window program started where there is no display: one line in
// Chinese and English, exit status 1, no abort and no notes file made.
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

struct ProgramRun {
    std::string output;
    int status = -1;
};

// Runs the command through the shell; its standard output and error together.
ProgramRun runShell(const std::string &command)
{
    ProgramRun run;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buf[4096];
    for (std::size_t r; (r = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        run.output.append(buf, r);
    run.status = ::pclose(pipe);
    return run;
}

TEST(NoDisplay, saysSoInOneLineAndExitsWithOne)
{
    TestSupport::TemporaryFolder folder;
    // Alone in an empty folder, as a user would start it.
    const std::string program = folder.path() + "/kodrell";
    std::filesystem::copy_file(KODRELL_EXECUTABLE, program);
    const ProgramRun run = runShell("cd '" + folder.path()
                                    + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM"
                                      " -u XDG_SESSION_TYPE ./kodrell 2>&1");

    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
    EXPECT_EQ(run.output,
              "kodrell: 无法连接到图形显示，Kodrell 只能在图形桌面中运行"
              " / cannot connect to a display; Kodrell runs only on a graphical desktop\n");
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/Function.ddt"));
}

} // namespace
