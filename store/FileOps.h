// The file calls the store makes, behind one table of function pointers so
// that tests can make any call fail. Production code uses the POSIX calls
// directly through the table; an indirect call is all it costs.
#pragma once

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
};

// The table in use. Tests replace entries and call Reset() afterwards.
extern Table ops;

// Restores the POSIX calls.
void Reset();

} // namespace FileOps
