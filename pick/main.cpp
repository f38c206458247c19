// kodrell-pick: a key bound in the desktop opens it; a few letters find a
// note, Enter puts its code on the clipboard (and with --paste into the
// window the user came from).
#include "NoteFile.h"
#include "Picker.h"
#include "WindowServices.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// The exit status figures repeat Picker::Exit; change both together.
const char kHelp[] =
    "Usage: kodrell-pick [--paste]\n"
    "Finds a note of the Function.ddt beside the program as you type; Enter puts\n"
    "its code on the clipboard, Esc closes and changes nothing.\n"
    "  --paste    then paste it into the window you came from\n"
    "             (Ctrl+V; Shift+Insert in a terminal)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "Exit status: 0 copied, 1 closed without copying, 2 an error.\n"
    "\n"
    "用法：kodrell-pick [--paste]\n"
    "边输入边查找程序旁边 Function.ddt 中的记录；按回车把记录的代码复制到剪贴板，\n"
    "按 Esc 关闭，不做任何改变。\n"
    "  --paste    复制后粘贴到原来的窗口（Ctrl+V；终端中用 Shift+Insert）\n"
    "  --help     显示本帮助\n"
    "  --version  显示版本\n"
    "退出码：0 已复制，1 未复制就关闭，2 出错。\n";

} // namespace

int main(int argc, char *argv[])
{
    bool paste = false;
    // Arguments are taken in order and the first that ends the run wins: "--paste --help" prints
    // the help. All this comes before the QApplication, so these answers need no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kHelp, stdout);
            // Used here for its value 0, plain success; nothing was copied.
            return Picker::kCopied;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kodrell-pick %s\n", KODRELL_VERSION);
            return Picker::kCopied;
        }
        if (std::strcmp(argv[i], "--paste") == 0) {
            paste = true;
            continue;
        }
        std::fprintf(stderr,
                     "kodrell-pick: unknown option “%s” (see kodrell-pick --help)\n"
                     "kodrell-pick：未知的选项“%s”（见 kodrell-pick --help）\n",
                     argv[i], argv[i]);
        return Picker::kError;
    }
    // Can be made before the QApplication because it only stores the path and the flag; the widget
    // comes in start().
    Picker picker(defaultNotesPath(), paste);
    // An optional, so that reset() can end the object's life right after the QApplication
    // constructor, the step that connects to the display.
    std::optional<WindowServices::ConnectingToDisplay> connecting(
        std::in_place,
        "kodrell-pick: cannot connect to a display to open the window on\n"
        "kodrell-pick：无法连接到图形显示，没有可以打开窗口的地方\n",
        Picker::kError);
    QApplication app(argc, argv);
    connecting.reset();
    WindowServices::setupApplication(app, WindowServices::ApplicationIcon::SetByCaller);
    picker.start();
    const int code = app.exec();
    // picker is declared before app and so outlives it; the window has to be destroyed here, while
    // the QApplication still exists.
    picker.end();
    return code;
}
