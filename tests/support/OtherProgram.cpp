/*
 * Changes files the way an unrelated process would, by path and with a descriptor of its own for
 * each write. replaceByRename puts a new inode under the name, while the other functions alter the
 * existing inode, so a descriptor already open on the file sees their changes but not the
 * replacement.
 */
#include "OtherProgram.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace TestSupport {

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path)
{
    throw std::runtime_error("other program cannot " + what + " " + path + ": " + std::strerror(errno));
}

// The mode matters only with O_CREAT. appendToFile and overwriteInPlace leave that flag out, so a
// missing file throws instead of being created.
int openOrFail(const std::string &path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("open", path);
    return fd;
}

// Closes `fd` before throwing; on success the caller still has to close it.
void writeAllOrFail(int fd, const std::string &bytes, const std::string &path)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            ::close(fd);
            fail("write", path);
        }
        done += static_cast<std::size_t>(r);
    }
}

} // namespace

void replaceByRename(const std::string &path, const std::string &bytes)
{
    // The same folder means the same file system, which rename needs to swap the name in one step.
    const std::string temporary = path + ".other-program-tmp";
    const int fd = openOrFail(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    writeAllOrFail(fd, bytes, temporary);
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail("rename over", path);
}

void appendToFile(const std::string &path, const std::string &bytes)
{
    const int fd = openOrFail(path, O_WRONLY | O_APPEND);
    writeAllOrFail(fd, bytes, path);
    ::close(fd);
}

void truncateFile(const std::string &path, long length)
{
    if (::truncate(path.c_str(), length) != 0)
        fail("truncate", path);
}

void overwriteInPlace(const std::string &path, long offset, const std::string &bytes)
{
    const struct timespec ticks = {0, 20 * 1000 * 1000};
    ::nanosleep(&ticks, nullptr);
    const int fd = openOrFail(path, O_WRONLY);
    // The times must be taken before pwrite, which moves the modification time.
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        ::close(fd);
        fail("stat", path);
    }
    if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        fail("write", path);
    }
    // futimens expects the access time first, then the modification time. It cannot set the change
    // time, which moves to now.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    const int set = ::futimens(fd, times);
    ::close(fd);
    if (set != 0)
        fail("set the times of", path);
}

} // namespace TestSupport
