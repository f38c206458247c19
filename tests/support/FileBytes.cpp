/*
 * Reads, writes and inspects files through plain system calls, and asks the kernel about locks and
 * open descriptors. Functions that open a file hold it in a Descriptor, so a throw from fail()
 * still closes it. Nothing is remembered between calls: an answer about a lock or a descriptor
 * holds for the moment of the call.
 */
#include "FileBytes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path)
{
    // errno must still be that of the failed call. The callers' Descriptor closes during
    // unwinding, after this message is built, so it cannot disturb it.
    throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(errno));
}

// A path that realpath cannot resolve, such as that of a missing file, comes back unchanged.
std::string canonicalPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Closes the descriptor however the function it belongs to is left.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same number twice, the second time perhaps after it had been given to
    // another file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::optional<std::string> readFileBytes(const std::string &path)
{
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        fail("open", path);
    }
    std::string bytes;
    char block[1 << 16];
    for (;;) {
        const ssize_t got = ::read(file.get(), block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("read", path);
        if (got == 0)
            return bytes;
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

void writeFileBytes(const std::string &path, const std::string &bytes)
{
    const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0)
        fail("create", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, since retrying without progress could loop forever.
        if (put <= 0)
            fail("write", path);
        done += static_cast<std::size_t>(put);
    }
}

void removeFileIfPresent(const std::string &path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail("remove", path);
}

bool pathExists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isSymbolicLink(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> namesIn(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::int64_t fileLength(const std::string &path)
{
    // stat follows links where pathExists does not: a dangling link exists there but has length -1
    // here.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool isLockedElsewhere(const std::string &path)
{
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return false;
    // flock locks belong to the open file description, so this fresh one conflicts even with a
    // lock held by this same process. A free lock is taken here for a moment and dropped when
    // `file` closes.
    return ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool descriptorRefersTo(int fd, const std::string &path)
{
    if (fd < 0)
        return false;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    // readlink adds no terminator, so the returned length marks the end. Once the file is unlinked
    // or replaced, Linux adds " (deleted)" to this target and the comparison below fails.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0)
        return false;
    return std::string(target, static_cast<std::size_t>(length)) == canonicalPath(path);
}

int openDescriptorCount()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    // With 0, 1 and 2 open, the listing holds four numbers, because opendir has a descriptor too,
    // and the result is 3.
    return count - 1; // the listing's own descriptor
}

std::int64_t environmentNumber(const char *name, std::int64_t fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // The number must reach the end of the text: "12x" and "-5" give the fallback, "0" gives 0.
    return (end && *end == '\0' && value >= 0) ? value : fallback;
}

} // namespace TestSupport
