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
    int (*lstat)(const char *path, struct stat *st);
    ssize_t (*readlink)(const char *path, char *buf, size_t size);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    // rename() that fails with EEXIST instead of replacing `to`.
    int (*renameNoReplace)(const char *from, const char *to);
    // Swaps the files under the two names in one step (renameat2 with
    // RENAME_EXCHANGE); fails with EINVAL, ENOSYS or EOPNOTSUPP where the
    // file system or the kernel cannot.
    int (*exchange)(const char *a, const char *b);
    // Copies inside the kernel; fails with EXDEV, ENOSYS, EOPNOTSUPP or
    // EINVAL where the files or the kernel do not allow it.
    ssize_t (*copy_file_range)(int fdIn, off_t *offIn, int fdOut, off_t *offOut, size_t count, unsigned int flags);
    // Asks the kernel to start writing the range's dirty pages to the disk
    // (SYNC_FILE_RANGE_WRITE): it neither waits for them nor makes them, or
    // the file's length, durable.
    int (*sync_file_range)(int fd, off_t offset, off_t count, unsigned int flags);
    // Writes at the end of the file as the kernel finds it at the instant
    // of the write (pwritev2 with RWF_APPEND), so that it never covers
    // another program's append under way, and sets *landed to where the
    // bytes went. May write fewer bytes than asked, as pwrite may. Fails
    // with EOPNOTSUPP, EINVAL or ENOSYS where the kernel or the file
    // system cannot.
    ssize_t (*append)(int fd, const void *buf, size_t count, off_t *landed);
};

// The table in use. Tests replace entries and call reset() afterwards.
extern Table ops;

// Restores the POSIX calls.
void reset();

// errno after a failed call, or EIO when the call left it 0.
int lastError();

// True for the errno of a refusal by permissions or by a read-only file
// system, as opposed to a fault.
bool isAccessDenied(int err);

// The helpers below go through `ops`. Those returning int return 0 on
// success or the errno of the failure (never 0 for a failure).

// Reads up to `count` bytes at `offset`, stopping early only at the end of
// the file. Returns the number read, or -1 with errno set.
ssize_t readFully(int fd, char *buf, std::size_t count, off_t offset);

// Writes all `count` bytes at `offset`, going on after short writes.
// *written, when given, tells how many were written, also on failure.
int writeFully(int fd, const char *buf, std::size_t count, off_t offset, std::size_t *written = nullptr);

// Writes all `count` bytes at the end of the file in one step where the
// kernel can (ops.append), or at `planned` where it cannot; *landed tells
// where they went, *written how many, also on failure. The rest of a
// short write goes right after the bytes written.
int appendFully(int fd, const char *buf, std::size_t count, std::int64_t planned, std::int64_t *landed,
                std::size_t *written);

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

// What the symbolic link `path` holds, however long. Returns 0 with
// *target set, or the errno.
int readLinkTarget(const std::string &path, std::string *target);

// Follows symbolic links in the last part of `path` until it names no
// link: the file that changes must go to, in its own folder. A path that
// is no link comes back as it is; a link to a missing file gives the
// missing file's path. Returns 0 with *resolved set, or the errno.
int resolveLinks(const std::string &path, std::string *resolved);

// resolveLinks(), and what the file at the end of the links is: its
// lstat() (device, inode, length, times). ENOENT when no file is there,
// with *resolved set all the same.
int lookUpName(const std::string &path, std::string *resolved, struct stat *st);

// Whether two lstat()s or fstat()s are of one file: the same device and
// inode.
bool sameFile(const struct stat &a, const struct stat &b);

// Creates a helper file beside the notes file: never through a symbolic
// link, never into an existing file (a leftover under the name, link or
// not, is removed first, not followed), with the permission bits of
// `like` from its first byte whatever the umask, and its owner and group
// where this process may give them.
struct CreatedFile {
    enum class Step { Create, RemoveLeftover, SetOwnerOrMode };
    int fd = -1; // open for reading and writing, or -1
    int err = 0; // errno of the failed step
    Step failedStep = Step::Create;
};
CreatedFile createHelperFile(const std::string &path, const struct stat &like);

// A helper file left in the folder. It is opened (never through a
// symbolic link) and may be used only when it is a regular file of this
// process's user (or of `trustedOwner`, the notes file's owner) with no
// other name, so that reading, emptying or renaming it touches nothing of
// anyone else; anything else under its name is Untrusted and not touched.
struct Leftover {
    enum class State { None, Untrusted, Usable, Failed };
    State state = State::None;
    int fd = -1; // open when Usable
    int err = 0; // errno when Failed
};
Leftover openLeftover(const std::string &path, int accessMode, uid_t trustedOwner);

} // namespace FileOps
