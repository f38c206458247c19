// How long a delete keeps the user waiting in a full notes file (32767
// notes, 331 MB), against copying the file with cp, sync and renaming the
// copy over it, the least a delete through a new file can cost. Both of
// the store's copies are timed: inside the kernel (copy_file_range) and
// through user space (the fall-back where the kernel cannot copy). The
// old file's release (freeing its blocks), which the window runs once it
// is usable again, is timed apart.
//
//   kodrell_delete_bench [--dir DIR] [--rounds N] [--keep]
//
// DIR must be on a real disk (not tmpfs) with about 700 MB free; the
// default is a folder beside the executable. Exits with 1 when a delete
// is slower than 1.05 times the reference.
#include "DeleteReference.h"
#include "FileOps.h"
#include "Harness.h"
#include "NoteFile.h"
#include "RecordFormat.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kRecords = RecordFormat::kMaxRecords;
constexpr int kMiddle = (kRecords + 1) / 2;
constexpr double kMaxRatio = 1.05;

Note sampleNote(int serial)
{
    Note note;
    note.title = "片段 " + std::to_string(serial);
    note.scope = std::to_string(serial % 3);
    while (note.body.size() < 6000)
        note.body += "int f" + std::to_string(serial) + "() { return " + std::to_string(note.body.size()) + "; }\r\n";
    return note;
}

void check(const StoreError &e, const char *what)
{
    if (e)
        throw std::runtime_error(std::string(what) + " failed: errno " + std::to_string(e.sysErrno) + " on " + e.path);
}

void writeNotesFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    std::string block;
    off_t offset = 0;
    for (int n = 1; n <= kRecords; ++n) {
        block += RecordFormat::encodeRecord(sampleNote(n));
        if (block.size() >= (8u << 20) || n == kRecords) {
            if (FileOps::writeFully(fd, block.data(), block.size(), offset) != 0)
                throw std::runtime_error("cannot write " + path);
            offset += static_cast<off_t>(block.size());
            block.clear();
        }
    }
    ::fsync(fd);
    ::close(fd);
}

ssize_t kernelWithoutCopy(int, off_t *, int, off_t *, size_t, unsigned int)
{
    errno = ENOSYS;
    return -1;
}

struct DeleteTimes {
    double wait = 0;    // remove(): what the user waits for
    double release = 0; // releaseReplacedFile(): freeing the old file's blocks
};

// A delete of the middle note, then an untimed append that brings the file
// back to its size for the next round.
DeleteTimes timeDelete(const std::string &path, bool kernelCopy)
{
    ::sync();
    NoteFile file(path);
    check(file.open(), "opening");
    if (!kernelCopy)
        FileOps::ops.copy_file_range = kernelWithoutCopy;
    DeleteTimes times;
    times.wait = bench::timeOnce([&] { check(file.remove(kMiddle), "deleting"); });
    // On its own thread in the program; here until it is closed.
    times.release = bench::timeOnce([&] {
        file.releaseReplacedFile();
        while (file.hasReplacedFile())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    FileOps::reset();
    check(file.append(sampleNote(kMiddle)), "appending");
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const bench::DeleteOptions options =
            bench::parseDeleteOptions(argc, argv, "kodrell_delete_bench", "delete-bench-files");
        ::mkdir(options.dir.c_str(), 0755);
        const std::string path = FileOps::pathInDirectory(options.dir, NoteFile::kNotesName);
        const std::string copy = FileOps::pathInDirectory(options.dir, "copy.ddt");
        std::cerr << "writing " << kRecords << " notes to " << path << std::endl;
        writeNotesFile(path);

        std::vector<double> releases;
        std::vector<double> releasedAtOnce; // kernel copy and release, as when the old file was closed at once
        auto deleting = [&](bool kernelCopy) {
            return [&, kernelCopy](std::vector<double> &out) {
                const DeleteTimes t = timeDelete(path, kernelCopy);
                out.push_back(t.wait);
                releases.push_back(t.release);
                if (kernelCopy)
                    releasedAtOnce.push_back(t.wait + t.release);
            };
        };
        const std::vector<bench::Sampler> samplers = {
            deleting(true),
            deleting(false),
            [&](std::vector<double> &out) { out.push_back(bench::timeCopySyncRename(path, copy)); },
        };
        std::cerr << "warming up" << std::endl;
        bench::interleaved(samplers, 1);
        releases.clear();
        releasedAtOnce.clear();
        std::cerr << options.rounds << " rounds" << std::endl;
        const auto samples = bench::interleaved(samplers, options.rounds);

        const double reference = bench::median(samples[2]);
        bench::ResultTable table;
        table.addRatio("delete a middle note, kernel copy", kRecords, bench::median(samples[0]),
                       "cp + sync + rename of the file", reference, kMaxRatio);
        table.addRatio("delete a middle note, copy through user space", kRecords, bench::median(samples[1]),
                       "cp + sync + rename of the file", reference, kMaxRatio);
        table.addRatio("releasing the replaced file afterwards", kRecords, bench::median(releases),
                       "cp + sync + rename of the file", reference, std::nullopt);
        table.addRatio("kernel-copy delete with the release in the wait", kRecords, bench::median(releasedAtOnce),
                       "cp + sync + rename of the file", reference, std::nullopt);
        table.print();
        if (!options.keep) {
            ::unlink(path.c_str());
            ::rmdir(options.dir.c_str());
        }
        return table.anyFailed() ? 1 : 0;
    } catch (const std::exception &e) {
        std::cerr << "kodrell_delete_bench: " << e.what() << std::endl;
        return 2;
    }
}
