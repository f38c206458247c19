// How long a delete in a full notes file (32767 notes) keeps the user
// waiting, seen from outside as a user sees it: the built kodrell alone in
// a folder, on a private X server, driven by real keys and clicks sent
// through the XTEST extension, its caption and its folder watched. Nothing
// inside the program is asked. Against cp + sync + rename of the same
// file, rounds interleaved.
//
//   kodrell_delete_probe [--dir DIR] [--rounds N] [--keep] [--program PATH]
//
// Each round: the reference on the full file; then Kodrell is started, the
// first title double-clicked, Alt+D pressed and, once the question is on
// screen and the disk is synced, Return sent. The wait runs from that key
// to the caption "Kodrell" again; it is split where the folder shows the
// scratch file's creation and its rename over the notes file. Kodrell is
// Then Alt+H is pressed at once: the time until the About window shows
// tells whether the window answers once it looks usable again. Kodrell is
// then ended and the file brought back to 32767 notes. DIR must be on a
// real disk with about 700 MB free; the default is a folder beside the
// executable. Exits with 1 when the delete takes more than 1.05 times the
// reference. --program measures another build of kodrell.
//
// The X server is a private Xvfb with openbox on it, as a desktop would
// have. Where no XDG_RUNTIME_DIR is set, one is made on /dev/shm, as the
// login manager of a desktop does: without it Qt makes and checks a folder
// in /tmp at times, which waits while the kernel frees the replaced file's
// blocks, and would add that wait to the figure.
#include "DeleteReference.h"
#include "FileOps.h"
#include "Fixture.h"
#include "Harness.h"
#include "NoteFile.h"
#include "RecordFormat.h"
#include "XProbe.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRecords = RecordFormat::kMaxRecords;
constexpr double kMaxRatio = 1.05;
constexpr int kTimeoutMs = 20000;
const std::string kCaption = "Kodrell";
const std::string kQuestionTitle = "严重警告";
const std::string kAboutTitle = "关于";
constexpr xcb_keysym_t kAltL = bench::keys::kAltL;
constexpr xcb_keysym_t kReturn = bench::keys::kReturn;
constexpr xcb_keysym_t kEscape = bench::keys::kEscape;
constexpr xcb_keysym_t kLetterD = bench::keys::letter('d');
constexpr xcb_keysym_t kLetterH = bench::keys::letter('h');
// Where the first title lies in the main window's client area, in pixels.
constexpr int kFirstTitleX = 40;
constexpr int kFirstTitleY = 22;
constexpr int kMainWindowMinWidth = 600;

using bench::Clock;
using bench::XProbe;
using bench::spawn;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

// The moments of one delete, in seconds from the Return key.
struct DeleteSeen {
    double scratchCreated = 0;
    double renamed = 0;
    double captionBack = 0;
    double answered = 0; // from the caption back to the About window shown
};

// Brings the file back to 32767 notes, as the delete left it one short.
void fillUp(const std::string &path, std::mt19937 &rng)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + path);
    struct stat st {};
    ::fstat(fd, &st);
    off_t length = st.st_size;
    for (int n = int(length / RecordFormat::kRecordLength); n < kRecords; ++n) {
        const std::string record = RecordFormat::encodeRecord(bench::randomNote(rng));
        if (FileOps::writeFully(fd, record.data(), record.size(), length) != 0)
            fail("cannot write " + path);
        length += off_t(record.size());
    }
    ::fsync(fd);
    ::close(fd);
}

// Alt+H at once, and the time until the About window shows.
double timeAnswer(XProbe &x)
{
    const Clock::time_point start = Clock::now();
    x.pressKeys({kAltL, kLetterH});
    x.waitForWindow(kAboutTitle);
    return bench::secondsSince(start);
}

// One delete of the first note, from outside; with `cancel`, the question
// is answered with Esc instead, for the time the About window takes to
// show when nothing came before it.
DeleteSeen timeDelete(XProbe &x, const std::string &program, const std::string &folder, const std::string &display,
                      const std::string &log, bool cancel)
{
    const bench::ProcessEnder ender{spawn({program}, {"DISPLAY=" + display}, log)};

    // The splash has the same caption; the main window is the wide one.
    const xcb_window_t main = x.waitForWindow(kCaption, kMainWindowMinWidth);
    x.watchCaption(main);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let it settle
    x.doubleClick(main, kFirstTitleX, kFirstTitleY);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    x.pressKeys({kAltL, kLetterD});
    x.waitForWindow(kQuestionTitle);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    x.takeCaptionChanges(main);
    if (cancel) {
        x.pressKeys({kEscape});
        x.waitForWindowGone(kQuestionTitle);
        DeleteSeen seen;
        seen.answered = timeAnswer(x);
        return seen;
    }

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        fail("cannot watch " + folder);
    ::sync();
    const Clock::time_point start = Clock::now();
    x.pressKeys({kReturn});

    DeleteSeen seen;
    bool busyCaptionSeen = false;
    while (seen.captionBack == 0) {
        if (bench::secondsSince(start) * 1000 > kTimeoutMs)
            fail("the delete did not end");
        pollfd fds[2] = {{x.fd(), POLLIN, 0}, {watch, POLLIN, 0}};
        ::poll(fds, 2, 100);
        const double now = bench::secondsSince(start);
        alignas(inotify_event) char buf[4096];
        for (ssize_t r; (r = ::read(watch, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + r;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                const std::string name = event->len ? event->name : "";
                if ((event->mask & IN_CREATE) && name == NoteFile::kScratchName && seen.scratchCreated == 0)
                    seen.scratchCreated = now;
                if ((event->mask & IN_MOVED_TO) && name == NoteFile::kNotesName && seen.renamed == 0)
                    seen.renamed = now;
                p += sizeof(inotify_event) + event->len;
            }
        }
        for (const std::string &caption : x.takeCaptionChanges(main)) {
            if (caption != kCaption)
                busyCaptionSeen = true;
            else if (busyCaptionSeen)
                seen.captionBack = bench::secondsSince(start);
        }
    }
    ::close(watch);
    if (seen.scratchCreated == 0 || seen.renamed == 0)
        fail("the folder did not show the delete");
    seen.answered = timeAnswer(x);
    return seen;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const bench::DeleteOptions options =
            bench::parseDeleteOptions(argc, argv, "kodrell_delete_probe", "delete-probe-files", KODRELL_EXECUTABLE);
        ::mkdir(options.dir.c_str(), 0755);
        const std::string folder = FileOps::pathInDirectory(options.dir, "kodrell");
        ::mkdir(folder.c_str(), 0755);
        const std::string program = FileOps::pathInDirectory(folder, "kodrell");
        const std::string notes = FileOps::pathInDirectory(folder, NoteFile::kNotesName);
        const std::string copy = FileOps::pathInDirectory(options.dir, "copy.ddt");
        const std::string log = FileOps::pathInDirectory(options.dir, "probe.log");
        if (bench::runShell("cp -- \"$1\" \"$2\"", {options.program, program}) != 0)
            fail("cannot copy the program");
        const bench::RuntimeDir runtimeDir;
        std::mt19937 rng(20240601);
        std::cerr << "writing " << kRecords << " notes to " << notes << std::endl;
        bench::writeNoteFile(notes, kRecords, rng);

        bench::PrivateXServer server(log);
        XProbe x(server.display());
        // As on a desktop: a window manager gives the focus back to the
        // main window when the question closes.
        const bench::WindowManager windowManager(x, server.display(), log);
        std::vector<double> references, waits, toScratch, copying, toCaption, answers, calmAnswers;
        for (int round = 0; round <= options.rounds; ++round) {
            const double reference = bench::timeCopySyncRename(notes, copy);
            const DeleteSeen calm = timeDelete(x, program, folder, server.display(), log, true);
            const DeleteSeen seen = timeDelete(x, program, folder, server.display(), log, false);
            ::sync();
            fillUp(notes, rng);
            if (round == 0)
                continue; // warming up
            references.push_back(reference);
            waits.push_back(seen.captionBack);
            toScratch.push_back(seen.scratchCreated);
            copying.push_back(seen.renamed - seen.scratchCreated);
            toCaption.push_back(seen.captionBack - seen.renamed);
            answers.push_back(seen.answered);
            calmAnswers.push_back(calm.answered);
            std::cerr << "round " << round << ": delete " << bench::formatSeconds(seen.captionBack) << ", reference "
                      << bench::formatSeconds(reference) << std::endl;
        }

        const double reference = bench::median(references);
        const std::string against = "cp + sync + rename of the file";
        bench::ResultTable table;
        table.addRatio("delete seen from outside: Return to the caption back", kRecords, bench::median(waits), against,
                       reference, kMaxRatio);
        table.addRatio("  Return to the scratch file's creation", kRecords, bench::median(toScratch), against,
                       reference, std::nullopt);
        table.addRatio("  the scratch file's creation to its rename", kRecords, bench::median(copying), against,
                       reference, std::nullopt);
        table.addRatio("  the rename to the caption back", kRecords, bench::median(toCaption), against, reference,
                       std::nullopt);
        table.addRatio("then Alt+H to the About window shown", kRecords, bench::median(answers),
                       "the same after Esc at the question", bench::median(calmAnswers), std::nullopt);
        table.print();
        if (!options.keep) {
            for (const std::string &file : {notes, program, log})
                ::unlink(file.c_str());
            ::rmdir(folder.c_str());
            ::rmdir(options.dir.c_str());
        }
        return table.anyFailed() ? 1 : 0;
    } catch (const std::exception &e) {
        std::cerr << "kodrell_delete_probe: " << e.what() << std::endl;
        return 2;
    }
}
