// A disk that loses its power on demand. While a SimulatedDisk lives,
// every entry of FileOps::ops works on an in-memory folder instead of the
// real file system, and the disk remembers, like a real one, what is
// durable and what only sits in the page cache:
//
// - per file, the bytes and length as the last fsync of the file left
//   them, and what was written or cut since;
// - per folder, the entries as the last fsync of the folder left them, and
//   the creates, renames and unlinks made since, in order.
//
// The power can be cut before any call; from then on every call fails with
// EIO and changes nothing. crashStates() then gives the states a disk may
// legally be found in after the power comes back, under these rules and no
// others (what POSIX and ext4 in its default data=ordered mode promise, and
// nothing they leave open):
//
// - fsync of a file makes its data and length durable; fsync of a folder
//   makes the creates, renames and unlinks in it durable. Nothing else
//   does: not closing a file, not renaming it, not fsync of another file,
//   not sync_file_range.
// - Each 512-byte sector of a file written since its last fsync is found
//   as that fsync left it or as any of the writes since left it,
//   independently of every other sector, of the other sectors of its page,
//   and of every other file: the kernel writes a dirty page back whenever
//   it likes, and may write it again after the next write to it, or not.
//   sync_file_range only asks it to start now, so it adds no state and
//   takes none away. A sector past the durable length that comes back old
//   reads as zeros. (A coarser grain can be asked for: a disk that tears
//   only whole 4 KiB pages.)
// - The length of such a file is one it had at some moment since its last
//   fsync (a length is committed whole, as part of the inode).
// - Each create, rename and unlink made since the folder's last fsync is
//   found done or not done, independently of the others, in any
//   combination; the ones done apply in their order. A rename is atomic:
//   its new name names the old file or the new one, never nothing. So is
//   a rename that replaces nothing (renameat2 with RENAME_NOREPLACE), and
//   an exchange of two names (RENAME_EXCHANGE): both swapped or neither.
// - A file's modification time moves on at each write or cut, its change
//   time at those and at each change of owner or mode (as counters).
// - The owner and the permission bits of a file are kept as set; the
//   folder holds no symbolic links, so every name is a regular file.
//
// Sector atomicity is what disks promise; POSIX promises not even that.
// The journal relies on it: it is applied only where every sector of the
// data file holds the old bytes, the new ones, or the one up to some point
// and then the other, and takes a sector torn otherwise for another file's.
#pragma once

#include "FaultInjector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace PowerLoss {

// The files of the folder by name, with their bytes.
using Files = std::map<std::string, std::string>;

// The file calls, as the fault injector names them.
using Call = TestSupport::FileCall;

// One injected failure: the `nth` call (from 0) of kind `call` after the
// fault is injected fails with `error` and does nothing, or every one from
// there on.
struct Fault {
    Call call = Call::Open;
    int nth = 0;
    int error = 0;
    bool persistent = false;
};

class SimulatedDisk
{
public:
    static constexpr std::size_t kSectorSize = 512;
    static constexpr std::size_t kPageSize = 4096;

    // The disk holds one folder, `folder` (an absolute path without a
    // trailing slash), empty. Unflushed writes tear in pieces of
    // `tearGrain` bytes (a sector; a page for a disk that keeps the
    // sectors of a page together). Only one disk may exist at a time.
    explicit SimulatedDisk(std::string folder, std::size_t tearGrain = kSectorSize);
    ~SimulatedDisk(); // puts the POSIX calls back
    SimulatedDisk(const SimulatedDisk &) = delete;
    SimulatedDisk &operator=(const SimulatedDisk &) = delete;

    const std::string &folder() const;
    std::string pathOf(const std::string &name) const;

    // Replaces the whole disk with these files, every byte durable, and
    // powers it up: the call count starts again at 0, no cut and no fault
    // armed. Descriptors from before are gone.
    void load(const Files &files);

    // What a process sees now, and what a power cut now would leave if it
    // dropped every unflushed change.
    Files files() const;
    Files durableFiles() const;

    // Cuts the power just before call `index` (counted from the load);
    // -1 never.
    void cutPowerBeforeCall(int index);
    bool powerLost() const;
    int callCount() const;
    // The kind of every call since the load, power cut or not.
    const std::vector<Call> &calls() const;
    // Calls that changed something (write, cut, create, rename, unlink)
    // since the load.
    int changingCalls() const;
    int openDescriptors() const;
    // Descriptors still open on files that have no name any more.
    int openUnlinkedFiles() const;

    void injectFault(const Fault &fault);
    // copy_file_range copies at most this many bytes per call (0: no limit).
    void limitCopyChunk(std::size_t bytes);

    // The number of ways the choices above can fall (saturated at
    // UINT64_MAX); crashStates() enumerates them all, as distinct states,
    // when there are at most `limit`, else draws `limit` of them with `rng`.
    std::uint64_t crashChoiceCount() const;
    std::vector<Files> crashStates(std::uint64_t limit, std::mt19937_64 &rng) const;

private:
    struct Inode {
        std::string durable;               // as the last fsync left it, length included
        std::string current;               // as a process sees it
        std::vector<std::int64_t> lengths; // every length since the last fsync, the durable one first
        mode_t mode = 0644;
        uid_t owner = 0;
        gid_t group = 0;
        // For each piece of `tearGrain` bytes written since the last
        // fsync, the bytes each write left in it, oldest first.
        std::map<std::size_t, std::vector<std::string>> written = {};
        // Its modification and change times, as counts of the changes.
        long modified = 0;
        long changed = 0;
    };
    struct Descriptor {
        int inode = -1; // -1: the folder
        int accessMode = 0;
    };
    struct DirectoryChange {
        enum Kind { Create, Rename, Unlink, Exchange } kind;
        std::string name; // created, renamed, unlinked or exchanged
        std::string to;   // the new name of a rename, the other name of an exchange
        int inode;
        int otherInode = -1; // the file under `to` before an exchange
    };
    // What a crash leaves open, as one digit per choice: each folder
    // change (done or not), then for each file with unflushed changes its
    // length (an index into its lengths) and each piece of `tearGrain`
    // bytes that may differ (old, or one of the other bytes it held).
    struct Choices {
        struct Piece {
            std::size_t index;
            std::vector<std::string> others; // what else it may hold, each unlike the durable bytes
        };
        struct OfFile {
            int inode;
            std::vector<Piece> pieces;
        };
        std::vector<OfFile> files;
        std::vector<std::uint32_t> radix;
    };

    friend struct Trampolines;

    bool enter(Call call);
    Inode *inodeOf(int fd, bool forWriting);
    const Descriptor *enterDescriptorCall(Call call, int fd);
    Inode *enterFileCall(Call call, int fd, bool forWriting, off_t offset);
    int addDescriptor(int inode, bool directory, int accessMode);
    void writeAt(Inode &inode, const char *bytes, std::size_t count, std::int64_t offset);
    void setLength(Inode &inode, std::int64_t length);
    void noteWrittenPieces(Inode &inode, std::int64_t offset, std::size_t count) const;
    std::vector<Choices::Piece> piecesThatMayDiffer(const Inode &inode) const;
    Files stateFor(const std::vector<std::uint32_t> &digits, const Choices &choices) const;
    Choices choices() const;

    int open(const char *path, int flags, mode_t mode);
    int close(int fd);
    ssize_t pread(int fd, void *buf, std::size_t count, off_t offset);
    ssize_t pwrite(int fd, const void *buf, std::size_t count, off_t offset);
    ssize_t append(int fd, const void *buf, std::size_t count, off_t *landed);
    int fsync(int fd);
    int ftruncate(int fd, off_t length);
    int fstat(int fd, struct stat *st);
    int flock(int fd, int operation);
    int rename(const char *from, const char *to);
    int unlink(const char *path);
    int access(const char *path, int mode);
    int lstat(const char *path, struct stat *st);
    ssize_t readlink(const char *path, char *buf, std::size_t size);
    int fchmod(int fd, mode_t mode);
    int fchown(int fd, uid_t owner, gid_t group);
    int renameNoReplace(const char *from, const char *to);
    int exchange(const char *a, const char *b);
    int renameEntry(const std::string &from, const std::string &to);
    void describe(int inode, struct stat *st) const;
    ssize_t copyFileRange(int fdIn, off_t *offIn, int fdOut, off_t *offOut, std::size_t count, unsigned flags);
    int syncFileRange(int fd, off_t offset, off_t count, unsigned flags);

    // The name inside the folder, or empty when the path is elsewhere
    // (which fails with ENOENT); the folder itself is ".".
    std::string nameOf(const char *path) const;

    std::string m_folder;
    std::size_t m_grain;
    std::vector<Inode> m_inodes;
    std::map<std::string, int> m_entries;        // name -> inode, as a process sees them
    std::map<std::string, int> m_durableEntries; // as the last fsync of the folder left them
    std::vector<DirectoryChange> m_changes;      // since then, in order
    std::map<int, Descriptor> m_descriptors;
    int m_nextDescriptor = 100;
    int m_calls = 0;
    std::vector<Call> m_log;
    int m_changing = 0;
    int m_cutAt = -1;
    bool m_powerLost = false;
    std::vector<Fault> m_faults;
    std::map<Call, int> m_callsOfKind;
    std::size_t m_copyChunk = 0;
};

} // namespace PowerLoss
