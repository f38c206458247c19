// The window programs started where there is no display, or on one that
// is gone: one line in Chinese and English, their error status, no abort
// and no notes file made.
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

struct NoDisplayCase {
    const char *name;
    const char *program; // the built executable
    const char *display; // DISPLAY, or nothing set
    int status;
    const char *said;
};

void PrintTo(const NoDisplayCase &c, std::ostream *out)
{
    *out << c.name;
}

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase>
{};

TEST_P(NoDisplay, SaysSoInOneLineAndExits)
{
    const NoDisplayCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    // Alone in an empty folder, as a user would start it.
    const std::string name = std::filesystem::path(c.program).filename();
    std::filesystem::copy_file(c.program, folder.path() + "/" + name);
    const std::string display = c.display ? std::string(" DISPLAY=") + c.display : std::string();
    const ProgramRun run = runShell("cd '" + folder.path()
                                    + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM"
                                      " -u XDG_SESSION_TYPE"
                                    + display + " ./" + name + " 2>&1");

    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), c.status) << run.output;
    EXPECT_EQ(run.output, c.said);
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/Function.ddt"));
}

const char kWindowsSay[] = "kodrell: 无法连接到图形显示，Kodrell 只能在图形桌面中运行"
                           " / cannot connect to a display; Kodrell runs only on a graphical desktop\n";
const char kPickerSays[] = "kodrell-pick: cannot connect to a display to open the window on\n"
                           "kodrell-pick：无法连接到图形显示，没有可以打开窗口的地方\n";

INSTANTIATE_TEST_SUITE_P(
    Programs, NoDisplay,
    ::testing::Values(NoDisplayCase{"windowsWithoutDisplay", KODRELL_EXECUTABLE, nullptr, 1, kWindowsSay},
                      NoDisplayCase{"windowsOnAServerThatIsGone", KODRELL_EXECUTABLE, ":59999", 1, kWindowsSay},
                      NoDisplayCase{"pickerWithoutDisplay", KODRELL_PICK_EXECUTABLE, nullptr, 2, kPickerSays},
                      NoDisplayCase{"pickerOnAServerThatIsGone", KODRELL_PICK_EXECUTABLE, ":59999", 2, kPickerSays}),
    [](const ::testing::TestParamInfo<NoDisplayCase> &info) { return std::string(info.param.name); });

} // namespace
