/*
 * Turns fuzz input into notes files, puts them on disk and reports where results differ.
 * splitParts cuts the raw input into views, and notesFileFromPieces copies these into fixed-length
 * records that a target can write to a ScratchFolder and read back. A mismatch passes from
 * checkSame to fail, which ends the process. The views point into the caller's input, so that must
 * outlive them.
 */
#include "FuzzSupport.h"

#include "FileBytes.h"
#include "RecordFormat.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Fuzz {

void fail(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "\n==== invariant broken: %s\n==== at %s:%d\n", what, file, line);
    // abort does not promise to flush stdio streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void checkSame(std::string_view actual, std::string_view expected, const char *what, const char *file, int line)
{
    if (actual == expected)
        return;
    std::fprintf(stderr, "\n==== %s\n", firstDifference(actual, expected).c_str());
    fail(what, file, line);
}

std::vector<std::string_view> splitParts(std::string_view input, std::string_view separator, std::size_t maxParts)
{
    std::vector<std::string_view> parts;
    // Stops one short of maxParts, so that the rest, separators included, becomes the last part:
    // "a|b|c" cut at "|" with maxParts 2 gives "a" and "b|c".
    while (parts.size() + 1 < maxParts) {
        const std::size_t at = input.find(separator);
        if (at == std::string_view::npos)
            break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + separator.size());
    }
    parts.push_back(input);
    return parts;
}

std::string_view part(const std::vector<std::string_view> &parts, std::size_t index)
{
    return index < parts.size() ? parts[index] : std::string_view();
}

std::string notesFileFromPieces(std::string_view pieces, std::size_t maxRecords, std::optional<std::size_t> lastLength)
{
    const auto records = splitParts(pieces, kRecordSeparator, maxRecords);
    std::string file;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const bool last = i + 1 == records.size();
        // Three pieces with a lastLength of 40 make 2 * 10101 + 40 = 20242 bytes. Empty pieces
        // still count as one record, all spaces.
        const std::size_t length = last && lastLength ? *lastLength : std::size_t(RecordFormat::kRecordLength);
        std::string record(records[i].substr(0, length));
        record.resize(length, ' ');
        file += record;
    }
    return file;
}

namespace {

std::string scratchBase()
{
    // A variable that is set but empty counts as unset, here and for TMPDIR below.
    if (const char *chosen = std::getenv("KODRELL_FUZZ_SCRATCH"); chosen && *chosen)
        return chosen;
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

} // namespace

ScratchFolder::ScratchFolder()
{
    std::string pattern = scratchBase() + "/kodrell-fuzz-XXXXXX";
    // mkdtemp writes the unique name over the XXXXXX in place, so it needs a writable buffer.
    if (!::mkdtemp(&pattern[0])) {
        std::perror("kodrell fuzz: no scratch folder");
        std::abort();
    }
    m_path = pattern;
}

ScratchFolder::~ScratchFolder()
{
    // rmdir removes only an empty folder, so the files must go first.
    empty();
    ::rmdir(m_path.c_str());
}

std::string ScratchFolder::file(const std::string &name) const
{
    return m_path + "/" + name;
}

std::vector<std::string> ScratchFolder::fileNames() const
{
    return TestSupport::namesIn(m_path);
}

void ScratchFolder::empty() const
{
    for (const std::string &name : fileNames())
        ::unlink(file(name).c_str());
}

bool writeFile(const std::string &path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so each round goes on from `done`. An error ends the
    // loop early and shows as a short count in the result.
    while (done < bytes.size()) {
        const ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r <= 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return done == bytes.size();
}

std::optional<std::string> readFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return bytes;
}

bool fileExists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

std::string firstDifference(std::string_view actual, std::string_view expected)
{
    std::size_t i = 0;
    // When one string is a prefix of the other, this stops at the shorter length: "abc" against
    // "abcd" reports byte 3.
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    char text[160];
    std::snprintf(text, sizeof text, "lengths %zu and %zu (expected), first difference at byte %zu", actual.size(),
                  expected.size(), i);
    return text;
}

} // namespace Fuzz
