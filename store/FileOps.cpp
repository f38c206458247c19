#include "FileOps.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace FileOps {

namespace {

int PosixOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr Table kPosix = {
    PosixOpen,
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
};

} // namespace

Table ops = kPosix;

void Reset() { ops = kPosix; }

} // namespace FileOps
