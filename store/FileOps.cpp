#include "FileOps.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace FileOps {

namespace {

int posixOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr Table kPosix = {
    posixOpen,
    ::close,
    ::pread,
    ::pwrite,
    ::fsync,
    ::ftruncate,
    ::fstat,
    ::flock,
    ::rename,
    ::unlink,
    ::access,
    ::copy_file_range,
};

int lastError() { return errno != 0 ? errno : EIO; }

} // namespace

Table ops = kPosix;

void reset() { ops = kPosix; }

ssize_t readFully(int fd, char *buf, std::size_t count, off_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t r = ops.pread(fd, buf + done, count - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

int writeFully(int fd, const char *buf, std::size_t count, off_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t r = ops.pwrite(fd, buf + done, count - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (r == 0)
            return EIO; // no progress: give up rather than spin
        done += static_cast<std::size_t>(r);
    }
    return 0;
}

int syncFile(int fd)
{
    return ops.fsync(fd) == 0 ? 0 : lastError();
}

int truncateFile(int fd, std::int64_t length)
{
    return ops.ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : lastError();
}

int lockExclusive(int fd)
{
    for (;;) {
        if (ops.flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return lastError();
    }
}

int syncDirectory(const std::string &dir)
{
    const int dfd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd < 0)
        return lastError();
    const int err = syncFile(dfd);
    ops.close(dfd);
    return err;
}

std::int64_t fileLength(int fd)
{
    struct stat st {};
    if (ops.fstat(fd, &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::string directoryOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string pathInDirectory(const std::string &dir, const std::string &name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

} // namespace FileOps
