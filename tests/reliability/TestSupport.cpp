/*
 * Gives the reliability tests their own way to touch files, using POSIX calls directly so that the
 * bytes they see don't pass through the store. A scratch directory can be captured as a map of
 * names to bytes and later put back from it, both steps built on the whole-file helpers below.
 * Generated notes carry a serial number that can be read back from their encoded bytes, which ties
 * a record found on disk to the call that made it. Checks on the store's descriptor go through
 * /proc/self/fd, so they depend on Linux. File errors other than a missing file are mostly
 * reported as test failures where they occur.
 */
#include "TestSupport.h"

#include "RecordFormat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace Reliability {

namespace {

std::string ScratchRoot()
{
    if (::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    // An empty TMPDIR counts as unset, since joining it with a name would give a path at the file
    // system's root.
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Resolves symbolic links through realpath, and returns the path unchanged when that fails, for
// instance because the file doesn't exist. StoreHoldsDataFile compares plain strings, so both
// sides need this resolved form.
std::string CanonicalPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string TwoDigits(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d", n % 100);
    return text;
}

} // namespace

ScratchDirectory::ScratchDirectory(const std::string &tag)
{
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // afterwards holds the real name.
    std::string pattern = ScratchRoot() + "/kodrell-" + tag + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        ADD_FAILURE() << "cannot create a directory from " << pattern << ": " << std::strerror(errno);
    m_path = CanonicalPath(pattern);
}

ScratchDirectory::~ScratchDirectory()
{
    // rmdir refuses a directory that still has entries, so the files must go first.
    Empty();
    ::rmdir(m_path.c_str());
}

std::string ScratchDirectory::File(const std::string &name) const
{
    return m_path + "/" + name;
}

void ScratchDirectory::Empty() const
{
    DIR *dir = ::opendir(m_path.c_str());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            ::unlink(File(name).c_str());
    }
    ::closedir(dir);
}

std::map<std::string, std::string> ScratchDirectory::Snapshot() const
{
    std::map<std::string, std::string> files;
    DIR *dir = ::opendir(m_path.c_str());
    if (!dir)
        return files;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // A file that disappears between the listing and the read is left out of the map rather
        // than stored as empty.
        if (const std::optional<std::string> bytes = ReadWholeFile(File(name)))
            files[name] = *bytes;
    }
    ::closedir(dir);
    return files;
}

void ScratchDirectory::Restore(const std::map<std::string, std::string> &files) const
{
    // Files that aren't in the given set must go too, or the directory would hold a mix of two
    // states.
    Empty();
    for (const auto &[name, bytes] : files)
        WriteWholeFile(File(name), bytes);
}

std::optional<std::string> ReadWholeFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an ordinary answer here, told apart from an empty file by nullopt.
        if (errno != ENOENT)
            ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes;
    char block[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        // A signal can interrupt the read before any byte arrives; the same read is then tried
        // again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
        if (got <= 0)
            break;
        bytes.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

void WriteWholeFile(const std::string &path, const std::string &bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // On failure this returns from the function at once, which GoogleTest allows only in functions
    // returning void.
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    std::size_t done = 0;
    // write may accept fewer bytes than offered, so the loop continues from the first byte not yet
    // written.
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
}

void RemoveFileIfPresent(const std::string &path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        ADD_FAILURE() << "cannot remove " << path << ": " << std::strerror(errno);
}

std::string EncodeRecord(const Module1::FunRec &rec)
{
    // The order and widths of the fields fix their offsets. The title must come first, because
    // SerialOfRecord looks for the serial at the very start of a record.
    return RecordFormat::encodeField(rec.BT, RecordFormat::kTitleWidth)
        + RecordFormat::encodeField(rec.App, RecordFormat::kScopeWidth)
        + RecordFormat::encodeField(rec.DM, RecordFormat::kBodyWidth);
}

std::string JoinRecords(const std::vector<std::string> &records)
{
    std::string joined;
    for (const std::string &record : records)
        joined += record;
    return joined;
}

Module1::FunRec NoteRecord(int serial, bool fillBody)
{
    char number[16];
    // Six digits with leading zeros match what SerialOfRecord reads: serial 7 becomes "#000007" at
    // the start of the title. Serials from 0 to 999999 survive the round trip.
    std::snprintf(number, sizeof number, "%06d", serial);
    Module1::FunRec rec;
    rec.BT = std::string("#") + number + " 笔记标题：读取文件 " + number;
    rec.App = std::to_string(serial % 3);
    const auto line = [&](int n) {
        return std::string("' 第") + number + "号笔记，第" + TwoDigits(n) + "行：Open 文件 For Binary As #"
            + TwoDigits(n) + "\r\n";
    };
    std::int64_t bodyBytes = 0;
    // Writes at least three lines, then with fillBody goes on until the field width is reached.
    // Length is counted in ANSI bytes because the field is measured that way, not in the string's
    // own bytes. The last line may run past the width.
    for (int n = 0; n < 3 || (fillBody && bodyBytes < RecordFormat::kBodyWidth); ++n) {
        const std::string text = line(n);
        rec.DM += text;
        bodyBytes += RecordFormat::ansiLength(text);
    }
    return rec;
}

std::string FirstDifference(const std::optional<std::string> &found, const std::optional<std::string> &expected)
{
    if (!found || !expected)
        return std::string(found ? "the file exists" : "the file is absent") + ", expected "
            + (expected ? "a file" : "none");
    std::size_t at = 0;
    // Stops at the end of the shorter string, so when one is a prefix of the other the first
    // surplus byte is reported.
    while (at < found->size() && at < expected->size() && (*found)[at] == (*expected)[at])
        ++at;
    if (at == found->size() && at == expected->size())
        return "no difference";
    // Records are numbered from one but bytes within them from zero. With records of 10101 bytes,
    // position 10105 is record 2, byte 4.
    const std::size_t record = at / RecordFormat::kRecordLength;
    return std::to_string(found->size()) + " bytes where " + std::to_string(expected->size())
        + " are expected; first difference at byte " + std::to_string(at) + " (record "
        + std::to_string(record + 1) + ", byte " + std::to_string(at % RecordFormat::kRecordLength) + ")";
}

int SerialOfRecord(const std::string &recordBytes)
{
    if (recordBytes.size() < 7 || recordBytes[0] != '#')
        return -1;
    int serial = 0;
    for (int i = 1; i <= 6; ++i) {
        const char digit = recordBytes[static_cast<std::size_t>(i)];
        if (digit < '0' || digit > '9')
            return -1;
        serial = serial * 10 + (digit - '0');
    }
    return serial;
}

bool StoreHoldsDataFile()
{
    // A negative number can't name a descriptor, so there is nothing to look up.
    if (Module1::FileNo < 0)
        return false;
    const std::string link = "/proc/self/fd/" + std::to_string(Module1::FileNo);
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0)
        return false;
    return std::string(target, static_cast<std::size_t>(length)) == CanonicalPath(Module1::DataFile);
}

void CloseStoreIfOpen()
{
    if (StoreHoldsDataFile())
        Module1::Fclose();
}

int OpenDescriptorCount()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    // Descriptor entries have plain numbers as names, so skipping names with a leading dot drops
    // "." and "..".
    int count = 0;
    while (const dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1; // the listing's own descriptor
}

std::int64_t EnvNumber(const char *name, std::int64_t fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // The whole text must be a number: "250" is taken, while "250x" and "-5" give the fallback.
    // Zero is accepted.
    return (end && *end == '\0' && value >= 0) ? value : fallback;
}

} // namespace Reliability
