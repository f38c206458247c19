// The file calls the store makes, behind one table of function pointers so
// that tests can make any call fail, and the small POSIX helpers built on
// that table. Production code uses the POSIX calls directly through the
// table; an indirect call is all it costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace FileOps {

struct Table {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*fstat)(int fd, struct stat *st);
    int (*flock)(int fd, int operation);
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*access)(const char *path, int mode);
    // Copies inside the kernel; fails with EXDEV, ENOSYS, EOPNOTSUPP or
    // EINVAL where the files or the kernel do not allow it.
    ssize_t (*copy_file_range)(int fdIn, off_t *offIn, int fdOut, off_t *offOut, size_t count,
                               unsigned int flags);
};

// The table in use. Tests replace entries and call reset() afterwards.
extern Table ops;

// Restores the POSIX calls.
void reset();

// The helpers below go through `ops`. Those returning int return 0 on
// success or the errno of the failure (never 0 for a failure).

// Reads up to `count` bytes at `offset`, stopping early only at the end of
// the file. Returns the number read, or -1 with errno set.
ssize_t readFully(int fd, char *buf, std::size_t count, off_t offset);

// Writes all `count` bytes at `offset`, going on after short writes.
int writeFully(int fd, const char *buf, std::size_t count, off_t offset);

int syncFile(int fd);
int truncateFile(int fd, std::int64_t length);

// An exclusive lock without waiting: EWOULDBLOCK when another holds it.
int lockExclusive(int fd);

// Flushes a folder's entries (a created, renamed or removed file).
int syncDirectory(const std::string &dir);

// The file's length, or -1 with errno set.
std::int64_t fileLength(int fd);

// The folder part of a path: "." when there is none, "/" for the root.
std::string directoryOf(const std::string &path);

// dir + "/" (unless it already ends in "/") + name.
std::string pathInDirectory(const std::string &dir, const std::string &name);

} // namespace FileOps
