#include "FileOps.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

namespace FileOps {

namespace {

int posixOpen(const char *path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}
int posixLstat(const char *path, struct stat *st)
{
    return ::lstat(path, st);
}

// Where the file system cannot rename without replacing, a new hard link
// and the removal of the old name do the same.
int posixRenameNoReplace(const char *from, const char *to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (::link(from, to) != 0)
        return -1;
    return ::unlink(from);
}

int posixExchange(const char *a, const char *b)
{
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

int posixSyncFileRange(int fd, off_t offset, off_t count, unsigned int flags)
{
    return ::sync_file_range(fd, offset, count, flags);
}

// With the offset -1 the write moves the descriptor's own offset to the
// end of what it wrote, which tells where it began. Nothing else in the
// store uses that offset: every other read and write names its place.
ssize_t posixAppend(int fd, const void *buf, size_t count, off_t *landed)
{
    struct iovec piece = {const_cast<void *>(buf), count};
    const ssize_t r = ::pwritev2(fd, &piece, 1, -1, RWF_APPEND);
    if (r < 0)
        return -1;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0) { // written, but where is not known: never taken for a call the system lacks
        errno = EIO;
        return -1;
    }
    *landed = end - r;
    return r;
}

// Where the kernel or the file system takes no RWF_APPEND.
bool appendUnavailable(int err)
{
    return err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

// clang-format off
constexpr Table kPosix = {
    posixOpen,         ::close,  ::pread,  ::pwrite,   ::fsync,    ::ftruncate, ::fstat,  ::flock,
    ::rename,          ::unlink, ::access, posixLstat, ::readlink, ::fchmod,    ::fchown, posixRenameNoReplace,
    posixExchange,     ::copy_file_range, posixSyncFileRange, posixAppend,
};
// clang-format on

// A symbolic link chain longer than this is taken for a loop, as the
// kernel does.
constexpr int kMaxLinkHops = 40;

// A name someone keeps planting again is not fought over for ever.
constexpr int kMaxCreateAttempts = 4;

} // namespace

int lastError()
{
    return errno != 0 ? errno : EIO;
}

bool isAccessDenied(int err)
{
    return err == EACCES || err == EROFS || err == EPERM;
}

Table ops = kPosix;

void reset()
{
    ops = kPosix;
}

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

int writeFully(int fd, const char *buf, std::size_t count, off_t offset, std::size_t *written)
{
    std::size_t done = 0;
    int err = 0;
    while (done < count) {
        const ssize_t r = ops.pwrite(fd, buf + done, count - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            err = lastError();
            break;
        }
        if (r == 0) {
            err = EIO; // no progress: give up rather than spin
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    if (written)
        *written = done;
    return err;
}

int appendFully(int fd, const char *buf, std::size_t count, std::int64_t planned, std::int64_t *landed,
                std::size_t *written)
{
    *landed = planned;
    *written = 0;
    if (count == 0)
        return 0;
    off_t at = 0;
    ssize_t r;
    do
        r = ops.append(fd, buf, count, &at);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        const int err = lastError();
        return appendUnavailable(err) ? writeFully(fd, buf, count, static_cast<off_t>(planned), written) : err;
    }
    *landed = static_cast<std::int64_t>(at);
    *written = static_cast<std::size_t>(r);
    if (*written == count)
        return 0;
    // Short: a full disk, most likely, which the next write reports.
    std::size_t rest = 0;
    const int err = writeFully(fd, buf + r, count - *written, at + r, &rest);
    *written += rest;
    return err;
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

int readLinkTarget(const std::string &path, std::string *target)
{
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t r = ops.readlink(path.c_str(), &buf[0], buf.size());
        if (r < 0)
            return lastError();
        if (static_cast<std::size_t>(r) < buf.size()) {
            buf.resize(static_cast<std::size_t>(r));
            *target = std::move(buf);
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

namespace {

// Gives the new file the owner and group of `like` where allowed (only a
// privileged process may give a file away; any process may pass it to a
// group it belongs to), then exactly the permission bits of `like`.
int matchOwnerAndMode(int fd, const struct stat &like)
{
    if (ops.fchown(fd, like.st_uid, like.st_gid) != 0 && ops.fchown(fd, static_cast<uid_t>(-1), like.st_gid) != 0
        && errno != EPERM && errno != EINVAL)
        return lastError();
    return ops.fchmod(fd, like.st_mode & 0777) == 0 ? 0 : lastError();
}

} // namespace

int lookUpName(const std::string &path, std::string *resolved, struct stat *st)
{
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        if (ops.lstat(current.c_str(), st) != 0) {
            const int err = lastError();
            if (err == ENOENT)
                *resolved = current;
            return err;
        }
        if (!S_ISLNK(st->st_mode)) {
            *resolved = current;
            return 0;
        }
        std::string target;
        if (const int err = readLinkTarget(current, &target))
            return err;
        if (target.empty())
            return ENOENT;
        current = target.front() == '/' ? target : pathInDirectory(directoryOf(current), target);
    }
    return ELOOP;
}

int resolveLinks(const std::string &path, std::string *resolved)
{
    struct stat st {};
    resolved->clear();
    const int err = lookUpName(path, resolved, &st);
    return err == ENOENT && !resolved->empty() ? 0 : err; // a missing file, not a link to nothing
}

CreatedFile createHelperFile(const std::string &path, const struct stat &like)
{
    CreatedFile created;
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
        const int fd = ops.open(path.c_str(), flags, like.st_mode & 0777);
        if (fd >= 0) {
            if (const int err = matchOwnerAndMode(fd, like)) {
                ops.close(fd);
                ops.unlink(path.c_str());
                created.err = err;
                created.failedStep = CreatedFile::Step::SetOwnerOrMode;
                return created;
            }
            created.fd = fd;
            return created;
        }
        if (errno != EEXIST) {
            created.err = lastError();
            return created;
        }
        // unlink() removes a link itself, never what it points to.
        if (ops.unlink(path.c_str()) != 0 && errno != ENOENT) {
            created.err = lastError();
            created.failedStep = CreatedFile::Step::RemoveLeftover;
            return created;
        }
    }
    created.err = EEXIST;
    return created;
}

namespace {

bool isTrusted(const struct stat &st, uid_t trustedOwner)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == ::geteuid() || st.st_uid == trustedOwner);
}

} // namespace

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

Leftover failedLookAt(int err)
{
    Leftover found;
    found.state = Leftover::State::Failed;
    found.err = err;
    return found;
}

Leftover untrustedLeftover()
{
    Leftover found;
    found.state = Leftover::State::Untrusted;
    return found;
}

} // namespace

// What lies under the name decides before anything is opened: a link, a
// FIFO, a file with a second name or another user's file is left alone.
// A call that fails is a failure, never a verdict on the file, so that a
// passing error cannot make notes look like something to leave alone.
Leftover openLeftover(const std::string &path, int accessMode, uid_t trustedOwner)
{
    struct stat named {};
    if (ops.lstat(path.c_str(), &named) != 0)
        return errno == ENOENT ? Leftover{} : failedLookAt(lastError());
    if (!isTrusted(named, trustedOwner))
        return untrustedLeftover();
    // O_NONBLOCK: should a FIFO take the file's place after the look, the
    // open must not wait for a writer.
    const int fd = ops.open(path.c_str(), accessMode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        const int err = lastError();
        if (err == ENOENT)
            return Leftover{};
        return err == ELOOP ? untrustedLeftover() : failedLookAt(err);
    }
    struct stat opened {};
    if (ops.fstat(fd, &opened) != 0) {
        const int err = lastError();
        ops.close(fd);
        return failedLookAt(err);
    }
    if (!isTrusted(opened, trustedOwner) || !sameFile(named, opened)) {
        ops.close(fd);
        return untrustedLeftover();
    }
    Leftover found;
    found.state = Leftover::State::Usable;
    found.fd = fd;
    return found;
}

} // namespace FileOps
