/*
 * Keeps a small file system in memory and installs it behind the FileOps table, so that the code
 * under test runs on it unaware. Each inode holds its bytes twice, as the process sees them and as
 * the last fsync left them, plus the lengths and piece contents written in between; the folder
 * does the same with its names and a list of unflushed changes. A call first passes enter(), which
 * counts it and may fail it for a power cut or an injected fault, and only then touches the
 * inodes. After a cut, crashStates() turns what is still unflushed into the folders a restart
 * could find, and load() starts over from any of them. Faults, limits and the cut must be set
 * after load(), which clears them.
 */
#include "SimulatedDisk.h"

#include "FileOps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace PowerLoss {

namespace {

// The table holds plain function pointers with no room for an object, so the trampolines find the
// disk here. Null whenever no disk exists.
SimulatedDisk *activeDisk = nullptr;

// The piece's bytes as a file of these bytes holds them, zeros past its end.
std::string pieceOf(const std::string &bytes, std::size_t piece, std::size_t grain)
{
    // Padding to a full grain lets pieces be compared whatever the file's length. With 700 bytes
    // and a grain of 512, piece 1 is the 188 bytes from 512 on, followed by 324 zeros.
    std::string out(grain, '\0');
    const std::size_t from = piece * grain;
    if (from < bytes.size())
        out.replace(0, std::min(grain, bytes.size() - from), bytes, from, std::min(grain, bytes.size() - from));
    return out;
}

// Multiplies the number of options of each choice, stopping at the largest 64-bit value: a torn
// write of many pieces easily passes 2^64, and a wrapped product could look small enough to
// enumerate. The division needs every radix to be at least 1, which choices() ensures. No choices
// at all give 1, the single state without doubt.
std::uint64_t saturatedProduct(const std::vector<std::uint32_t> &radix)
{
    std::uint64_t total = 1;
    for (std::uint32_t r : radix) {
        if (total > std::numeric_limits<std::uint64_t>::max() / r)
            return std::numeric_limits<std::uint64_t>::max();
        total *= r;
    }
    return total;
}

// Folds every name, length and content into the one number by which crashStates() recognises a
// state it already has.
std::size_t hashOf(const Files &files)
{
    std::size_t hash = files.size();
    // The shifted copies of the running hash make the result depend on the order of the values, so
    // that two files with their contents swapped do not cancel out to the same number.
    const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2); };
    for (const auto &[name, bytes] : files) {
        mix(std::hash<std::string>{}(name));
        mix(bytes.size());
        mix(std::hash<std::string>{}(bytes));
    }
    return hash;
}

} // namespace

// The table's plain functions, handing each call to the disk in use.
struct Trampolines {
    static int open(const char *path, int flags, mode_t mode) { return activeDisk->open(path, flags, mode); }
    static int close(int fd) { return activeDisk->close(fd); }
    static ssize_t pread(int fd, void *buf, size_t count, off_t offset)
    {
        return activeDisk->pread(fd, buf, count, offset);
    }
    static ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
    {
        return activeDisk->pwrite(fd, buf, count, offset);
    }
    static ssize_t append(int fd, const void *buf, size_t count, off_t *landed)
    {
        return activeDisk->append(fd, buf, count, landed);
    }
    static int fsync(int fd) { return activeDisk->fsync(fd); }
    static int ftruncate(int fd, off_t length) { return activeDisk->ftruncate(fd, length); }
    static int fstat(int fd, struct stat *st) { return activeDisk->fstat(fd, st); }
    static int flock(int fd, int operation) { return activeDisk->flock(fd, operation); }
    static int rename(const char *from, const char *to) { return activeDisk->rename(from, to); }
    static int unlink(const char *path) { return activeDisk->unlink(path); }
    static int access(const char *path, int mode) { return activeDisk->access(path, mode); }
    static int lstat(const char *path, struct stat *st) { return activeDisk->lstat(path, st); }
    static ssize_t readlink(const char *path, char *buf, size_t size) { return activeDisk->readlink(path, buf, size); }
    static int fchmod(int fd, mode_t mode) { return activeDisk->fchmod(fd, mode); }
    static int fchown(int fd, uid_t owner, gid_t group) { return activeDisk->fchown(fd, owner, group); }
    static int renameNoReplace(const char *from, const char *to) { return activeDisk->renameNoReplace(from, to); }
    static int exchange(const char *a, const char *b) { return activeDisk->exchange(a, b); }
    static ssize_t copyFileRange(int fdIn, off_t *offIn, int fdOut, off_t *offOut, size_t count, unsigned flags)
    {
        return activeDisk->copyFileRange(fdIn, offIn, fdOut, offOut, count, flags);
    }
    static int syncFileRange(int fd, off_t offset, off_t count, unsigned flags)
    {
        return activeDisk->syncFileRange(fd, offset, count, flags);
    }

    // By name, so that entries of the same type cannot change places.
    static FileOps::Table table()
    {
        FileOps::Table t{};
        t.open = open;
        t.close = close;
        t.pread = pread;
        t.pwrite = pwrite;
        t.fsync = fsync;
        t.ftruncate = ftruncate;
        t.fstat = fstat;
        t.flock = flock;
        t.rename = rename;
        t.unlink = unlink;
        t.access = access;
        t.lstat = lstat;
        t.readlink = readlink;
        t.fchmod = fchmod;
        t.fchown = fchown;
        t.renameNoReplace = renameNoReplace;
        t.exchange = exchange;
        t.copy_file_range = copyFileRange;
        t.sync_file_range = syncFileRange;
        t.append = append;
        return t;
    }
};

SimulatedDisk::SimulatedDisk(std::string folder, std::size_t tearGrain)
    : m_folder(std::move(folder))
    , m_grain(tearGrain)
{
    // Thrown before anything is installed, so the disk already in use keeps its table and pointer;
    // the destructor does not run for an object whose constructor threw.
    if (activeDisk)
        throw std::logic_error("only one simulated disk at a time");
    // Set before the table is swapped, since every trampoline dereferences it.
    activeDisk = this;
    FileOps::ops = Trampolines::table();
}

SimulatedDisk::~SimulatedDisk()
{
    // The reverse of the constructor: the table goes first, so that no entry leads to a trampoline
    // while the pointer is null.
    FileOps::reset();
    activeDisk = nullptr;
}

const std::string &SimulatedDisk::folder() const
{
    return m_folder;
}

std::string SimulatedDisk::pathOf(const std::string &name) const
{
    return m_folder + "/" + name;
}

// Starts a new life of the disk with these files, all of them durable and with nothing pending.
// Counters, log, cut, faults and copy limit are cleared too. The next descriptor number is not
// wound back: a descriptor held over from before the load is unknown afterwards and fails with
// EBADF, and cannot hit a file opened since.
void SimulatedDisk::load(const Files &files)
{
    m_inodes.clear();
    m_entries.clear();
    for (const auto &[name, bytes] : files) {
        // The visible and the durable bytes start equal, with their size as the only length a
        // crash could find.
        m_inodes.push_back(
            Inode{bytes, bytes, {static_cast<std::int64_t>(bytes.size())}, 0644, ::geteuid(), ::getegid()});
        m_entries[name] = static_cast<int>(m_inodes.size() - 1);
    }
    m_durableEntries = m_entries;
    m_changes.clear();
    m_descriptors.clear();
    m_calls = 0;
    m_log.clear();
    m_changing = 0;
    // Calls are numbered from 0, so -1 is never reached and means no cut.
    m_cutAt = -1;
    m_powerLost = false;
    m_faults.clear();
    m_callsOfKind.clear();
    m_copyChunk = 0;
}

// The folder as the running process sees it, unflushed changes included. Names lead to inodes by
// index, so a file that lost its name does not appear.
Files SimulatedDisk::files() const
{
    Files out;
    for (const auto &[name, inode] : m_entries)
        out[name] = m_inodes[static_cast<std::size_t>(inode)].current;
    return out;
}

// The folder if the power went now and nothing unflushed had reached the disk: the names of the
// last folder fsync, each with the bytes of its file's own last fsync.
Files SimulatedDisk::durableFiles() const
{
    Files out;
    for (const auto &[name, inode] : m_durableEntries)
        out[name] = m_inodes[static_cast<std::size_t>(inode)].durable;
    return out;
}

// The index counts all calls since load(), not from now. With 5 calls made, an index of 7 lets
// calls 5 and 6 through and fails the one after them. An index already passed has no effect.
void SimulatedDisk::cutPowerBeforeCall(int index)
{
    m_cutAt = index;
}
bool SimulatedDisk::powerLost() const
{
    return m_powerLost;
}
// Includes the call that met the cut but none after it, whereas the log goes on growing. Up to the
// cut, a call's number is therefore also its place in calls().
int SimulatedDisk::callCount() const
{
    return m_calls;
}
const std::vector<Call> &SimulatedDisk::calls() const
{
    return m_log;
}
// Moves with each change to names, bytes or lengths, even a write of the same bytes. Flushes,
// modes and owners do not count. One open that both creates and truncates adds 2, so compare it
// for equality and do not read it as a number of calls.
int SimulatedDisk::changingCalls() const
{
    return m_changing;
}
int SimulatedDisk::openDescriptors() const
{
    return static_cast<int>(m_descriptors.size());
}

// Counts descriptors whose file no longer has a name; one such file opened twice counts twice.
// Descriptors of the folder, with inode -1, are left out.
int SimulatedDisk::openUnlinkedFiles() const
{
    int unlinked = 0;
    for (const auto &[fd, d] : m_descriptors) {
        const bool named =
            std::any_of(m_entries.begin(), m_entries.end(), [&](const auto &entry) { return entry.second == d.inode; });
        if (d.inode >= 0 && !named)
            ++unlinked;
    }
    return unlinked;
}

void SimulatedDisk::injectFault(const Fault &fault)
{
    m_faults.push_back(fault);
    // The caller counts from now, enter() from the load, so the calls of this kind already made
    // are added. After three fsyncs, a fault with nth 0 is stored as 3 and hits the next fsync.
    m_faults.back().nth += m_callsOfKind[fault.call];
}
// Zero means no limit; load() sets it back to that.
void SimulatedDisk::limitCopyChunk(std::size_t bytes)
{
    m_copyChunk = bytes;
}

// The gate every simulated call passes exactly once, before it does anything: a call refused here
// has changed nothing. The cut is tested before the faults, so a call that meets both fails with
// EIO. One simulated call must not be built on another public one, or it would be counted twice
// and shift the numbers of all later cuts.
bool SimulatedDisk::enter(Call call)
{
    m_log.push_back(call);
    // Once the power is gone every call fails, close and unlink included, so the cleanup of the
    // code under test can no longer alter what the crash left.
    if (m_powerLost) {
        errno = EIO;
        return false;
    }
    if (m_calls++ == m_cutAt) {
        m_powerLost = true;
        errno = EIO;
        return false;
    }
    // Counted even when a fault then fails the call, so a fault that is not persistent hits once
    // and a retry gets through.
    const int nth = m_callsOfKind[call]++;
    for (const Fault &f : m_faults) {
        if (f.call == call && (nth == f.nth || (f.persistent && nth > f.nth))) {
            errno = f.error;
            return false;
        }
    }
    return true;
}

// Maps a path to the name used in the entries: "." for the folder itself, the plain name for
// something directly in it, and an empty string for anything else, a path in a subfolder included.
// Callers turn the empty string into ENOENT, as no entry has that name.
std::string SimulatedDisk::nameOf(const char *path) const
{
    const std::string p(path);
    if (p == m_folder)
        return ".";
    if (p.size() <= m_folder.size() + 1 || p.compare(0, m_folder.size() + 1, m_folder + "/") != 0)
        return std::string();
    const std::string name = p.substr(m_folder.size() + 1);
    return name.find('/') == std::string::npos ? name : std::string();
}

// Finds the file behind a descriptor and checks that it was opened for this direction; the wrong
// direction gives EBADF like an unknown number. The folder's descriptor is read-only, so writing
// to it ends in EBADF and reading from it in EISDIR.
SimulatedDisk::Inode *SimulatedDisk::inodeOf(int fd, bool forWriting)
{
    const auto it = m_descriptors.find(fd);
    if (it == m_descriptors.end() || (forWriting && it->second.accessMode == O_RDONLY)
        || (!forWriting && it->second.accessMode == O_WRONLY)) {
        errno = EBADF;
        return nullptr;
    }
    if (it->second.inode < 0) {
        errno = EISDIR;
        return nullptr;
    }
    return &m_inodes[static_cast<std::size_t>(it->second.inode)];
}

// The start of a call on a descriptor: counted, the descriptor looked up.
// Null, with errno set, when the call fails.
const SimulatedDisk::Descriptor *SimulatedDisk::enterDescriptorCall(Call call, int fd)
{
    // Before the lookup, so that a call on a bad descriptor has its number too and can be the one
    // that meets the cut.
    if (!enter(call))
        return nullptr;
    const auto it = m_descriptors.find(fd);
    if (it == m_descriptors.end()) {
        errno = EBADF;
        return nullptr;
    }
    return &it->second;
}

// The start of a call on a file's bytes: counted, its descriptor and
// offset checked. Null, with errno set, when the call fails.
SimulatedDisk::Inode *SimulatedDisk::enterFileCall(Call call, int fd, bool forWriting, off_t offset)
{
    if (!enter(call))
        return nullptr;
    Inode *inode = inodeOf(fd, forWriting);
    // Checked after the descriptor, so a bad descriptor gives EBADF whatever the offset. For
    // ftruncate() the value passed is the new length.
    if (inode && offset < 0) {
        errno = EINVAL;
        return nullptr;
    }
    return inode;
}

int SimulatedDisk::addDescriptor(int inode, bool directory, int accessMode)
{
    // Numbers only grow and are not handed out again, unlike the kernel's, so using a descriptor
    // after its close fails and cannot reach a newer file.
    const int fd = m_nextDescriptor++;
    m_descriptors[fd] = Descriptor{directory ? -1 : inode, accessMode};
    return fd;
}

// Changes the visible length, filling growth with zeros, and remembers it as one a crash may find.
// Since the last fsync the list runs from the durable length to the current one: a file of 300
// bytes grown to 400 and cut back has 300, 400, 300. It is never empty, on which back() and the
// choice count rely.
void SimulatedDisk::setLength(Inode &inode, std::int64_t length)
{
    ++inode.modified;
    ++inode.changed;
    inode.current.resize(static_cast<std::size_t>(length), '\0');
    if (inode.lengths.back() != length)
        inode.lengths.push_back(length);
}

// What the write left in each piece it touched, for a crash to find should
// the piece be written back before a later write to it.
void SimulatedDisk::noteWrittenPieces(Inode &inode, std::int64_t offset, std::size_t count) const
{
    // Without this, an empty write at offset 0 would wrap around in the subtraction below and name
    // an enormous last piece.
    if (count == 0)
        return;
    // With a grain of 512, 600 bytes written at 500 end at byte 1099 and touch pieces 0, 1 and 2.
    // Each is kept whole, with the neighbouring bytes it held at that moment.
    const std::size_t first = static_cast<std::size_t>(offset) / m_grain;
    const std::size_t last = (static_cast<std::size_t>(offset) + count - 1) / m_grain;
    for (std::size_t piece = first; piece <= last; ++piece) {
        std::vector<std::string> &held = inode.written[piece];
        std::string bytes = pieceOf(inode.current, piece, m_grain);
        if (held.empty() || held.back() != bytes)
            held.push_back(std::move(bytes));
    }
}

// The growth comes first, so the copy has room and any gap before the offset reads as zeros: 10
// bytes written at 200 to a file of 100 make it 210 long, with 100 to 199 zero. The pieces are
// noted after the copy, since they are taken from the current bytes.
void SimulatedDisk::writeAt(Inode &inode, const char *bytes, std::size_t count, std::int64_t offset)
{
    const std::int64_t end = offset + static_cast<std::int64_t>(count);
    if (end > static_cast<std::int64_t>(inode.current.size()))
        setLength(inode, end);
    std::memcpy(&inode.current[static_cast<std::size_t>(offset)], bytes, count);
    ++inode.modified;
    ++inode.changed;
    noteWrittenPieces(inode, offset, count);
    ++m_changing;
}

int SimulatedDisk::open(const char *path, int flags, mode_t mode)
{
    if (!enter(Call::Open))
        return -1;
    const std::string name = nameOf(path);
    if (name.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (name == ".") {
        if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT)) {
            errno = EISDIR;
            return -1;
        }
        // Kept as inode -1. Such a descriptor is what an fsync needs to make names durable.
        return addDescriptor(-1, true, O_RDONLY);
    }
    if (flags & O_DIRECTORY) {
        errno = m_entries.count(name) ? ENOTDIR : ENOENT;
        return -1;
    }
    auto it = m_entries.find(name);
    if (it != m_entries.end() && (flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (it == m_entries.end()) {
        if (!(flags & O_CREAT)) {
            errno = ENOENT;
            return -1;
        }
        // The inode is new and its name is only a pending change, so until the folder is flushed a
        // crash may find no such file. Inodes are not removed before the next load(), which keeps
        // their indices valid for descriptors, entries and changes even after an unlink.
        m_inodes.push_back(Inode{std::string(), std::string(), {0}, mode & 07777, ::geteuid(), ::getegid()});
        const int inode = static_cast<int>(m_inodes.size() - 1);
        it = m_entries.emplace(name, inode).first;
        m_changes.push_back(DirectoryChange{DirectoryChange::Create, name, std::string(), inode});
        ++m_changing;
    }
    const int accessMode = flags & O_ACCMODE;
    if ((flags & O_TRUNC) && accessMode != O_RDONLY) {
        setLength(m_inodes[static_cast<std::size_t>(it->second)], 0);
        ++m_changing;
    }
    return addDescriptor(it->second, false, accessMode);
}

int SimulatedDisk::close(int fd)
{
    if (!enter(Call::Close))
        return -1;
    // Closing flushes nothing: what was not fsynced stays in doubt.
    if (m_descriptors.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

ssize_t SimulatedDisk::pread(int fd, void *buf, std::size_t count, off_t offset)
{
    Inode *inode = enterFileCall(Call::Pread, fd, false, offset);
    if (!inode)
        return -1;
    const auto from = static_cast<std::size_t>(offset);
    // Reading at or past the end gives 0, and a read that crosses the end is short. The bytes are
    // the visible ones, flushed or not.
    if (from >= inode->current.size())
        return 0;
    const std::size_t n = std::min(count, inode->current.size() - from);
    std::memcpy(buf, inode->current.data() + from, n);
    return static_cast<ssize_t>(n);
}

ssize_t SimulatedDisk::pwrite(int fd, const void *buf, std::size_t count, off_t offset)
{
    Inode *inode = enterFileCall(Call::Pwrite, fd, true, offset);
    if (!inode)
        return -1;
    writeAt(*inode, static_cast<const char *>(buf), count, offset);
    return static_cast<ssize_t>(count);
}

// At the end of the file as it is, like an O_APPEND write.
ssize_t SimulatedDisk::append(int fd, const void *buf, std::size_t count, off_t *landed)
{
    // The end of the file is taken before the write moves it, and handed back as the place where
    // the bytes landed.
    Inode *inode = enterFileCall(Call::Append, fd, true, 0);
    if (!inode)
        return -1;
    *landed = static_cast<off_t>(inode->current.size());
    writeAt(*inode, static_cast<const char *>(buf), count, *landed);
    return static_cast<ssize_t>(count);
}

int SimulatedDisk::fsync(int fd)
{
    const Descriptor *d = enterDescriptorCall(Call::Fsync, fd);
    if (!d)
        return -1;
    // Flushing the folder settles its names but no file's bytes; flushing a file, below, settles
    // its bytes and length but not its name. A new file thus needs both, or a crash may lose it or
    // find it without its contents.
    if (d->inode < 0) {
        m_durableEntries = m_entries;
        m_changes.clear();
        return 0;
    }
    Inode &inode = m_inodes[static_cast<std::size_t>(d->inode)];
    inode.durable = inode.current;
    // From here on this is the only length a crash can find, and the piece history starts anew.
    inode.lengths = {static_cast<std::int64_t>(inode.current.size())};
    inode.written.clear();
    return 0;
}

int SimulatedDisk::ftruncate(int fd, off_t length)
{
    Inode *inode = enterFileCall(Call::Ftruncate, fd, true, length);
    if (!inode)
        return -1;
    setLength(*inode, length);
    ++m_changing;
    return 0;
}

int SimulatedDisk::fstat(int fd, struct stat *st)
{
    const Descriptor *d = enterDescriptorCall(Call::Fstat, fd);
    if (!d)
        return -1;
    describe(d->inode, st);
    return 0;
}

int SimulatedDisk::flock(int fd, int)
{
    // One process: every lock is free.
    return enterDescriptorCall(Call::Flock, fd) ? 0 : -1;
}

void SimulatedDisk::describe(int inode, struct stat *st) const
{
    *st = {};
    if (inode < 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return;
    }
    // Size comes from the visible bytes. The times are the inode's change counters put into the
    // nanoseconds, not a clock, so two writes in quick succession still give different times. The
    // link count is the number of names, 0 for a file unlinked while open.
    const Inode &node = m_inodes[static_cast<std::size_t>(inode)];
    st->st_mode = S_IFREG | node.mode;
    st->st_size = static_cast<off_t>(node.current.size());
    // Shifted by one because index 0 is a valid file and 0 is what the folder reports.
    st->st_ino = static_cast<ino_t>(inode + 1);
    st->st_uid = node.owner;
    st->st_gid = node.group;
    st->st_mtim.tv_nsec = node.modified;
    st->st_ctim.tv_nsec = node.changed;
    st->st_nlink = static_cast<nlink_t>(
        std::count_if(m_entries.begin(), m_entries.end(), [&](const auto &e) { return e.second == inode; }));
}

// Shared by both renames, without enter(), since the caller has already counted the call. A file
// that held the target name loses it but keeps its inode. The rename is recorded as one change, so
// a crash finds it done or not done and never half done.
int SimulatedDisk::renameEntry(const std::string &a, const std::string &b)
{
    if (a.empty() || b.empty() || a == "." || b == "." || !m_entries.count(a)) {
        errno = ENOENT;
        return -1;
    }
    if (a == b)
        return 0;
    const int inode = m_entries[a];
    m_entries.erase(a);
    m_entries[b] = inode;
    m_changes.push_back(DirectoryChange{DirectoryChange::Rename, a, b, inode});
    ++m_changing;
    return 0;
}

int SimulatedDisk::rename(const char *from, const char *to)
{
    if (!enter(Call::Rename))
        return -1;
    return renameEntry(nameOf(from), nameOf(to));
}

int SimulatedDisk::renameNoReplace(const char *from, const char *to)
{
    if (!enter(Call::RenameNoReplace))
        return -1;
    const std::string b = nameOf(to);
    // A taken target is reported before the source is looked at, so EEXIST wins even when the
    // source is missing.
    if (m_entries.count(b) || b == ".") {
        errno = EEXIST;
        return -1;
    }
    return renameEntry(nameOf(from), b);
}

int SimulatedDisk::exchange(const char *a, const char *b)
{
    if (!enter(Call::Exchange))
        return -1;
    const std::string first = nameOf(a);
    const std::string second = nameOf(b);
    if (!m_entries.count(first) || !m_entries.count(second)) {
        errno = ENOENT;
        return -1;
    }
    if (first == second)
        return 0;
    std::swap(m_entries[first], m_entries[second]);
    // Recorded after the swap: the second name now holds the first one's old file, which goes into
    // the change as its inode, and the first name's new file as the other inode. stateFor() relies
    // on this order.
    m_changes.push_back(
        DirectoryChange{DirectoryChange::Exchange, first, second, m_entries[second], m_entries[first]});
    ++m_changing;
    return 0;
}

int SimulatedDisk::lstat(const char *path, struct stat *st)
{
    if (!enter(Call::Lstat))
        return -1;
    const std::string name = nameOf(path);
    if (name == ".") {
        describe(-1, st);
        return 0;
    }
    const auto it = m_entries.find(name);
    if (it == m_entries.end()) {
        errno = ENOENT;
        return -1;
    }
    describe(it->second, st);
    return 0;
}

ssize_t SimulatedDisk::readlink(const char *path, char *, std::size_t)
{
    if (!enter(Call::Readlink))
        return -1;
    const std::string name = nameOf(path);
    errno = name == "." || m_entries.count(name) ? EINVAL : ENOENT; // no name is a link
    return -1;
}

int SimulatedDisk::fchmod(int fd, mode_t mode)
{
    const Descriptor *d = enterDescriptorCall(Call::Fchmod, fd);
    if (!d)
        return -1;
    // Takes effect at once and for good. The crash states consist of names and bytes, so neither
    // mode nor owner is ever in doubt, and load() gives each file the defaults again.
    if (d->inode >= 0)
        m_inodes[static_cast<std::size_t>(d->inode)].mode = mode & 07777;
    return 0;
}

int SimulatedDisk::fchown(int fd, uid_t owner, gid_t group)
{
    const Descriptor *d = enterDescriptorCall(Call::Fchown, fd);
    if (!d || d->inode < 0)
        return d ? 0 : -1;
    Inode &inode = m_inodes[static_cast<std::size_t>(d->inode)];
    // An id of -1 leaves that owner or group as it is, as the system call defines it.
    if (owner != static_cast<uid_t>(-1))
        inode.owner = owner;
    if (group != static_cast<gid_t>(-1))
        inode.group = group;
    ++inode.changed;
    return 0;
}

int SimulatedDisk::unlink(const char *path)
{
    if (!enter(Call::Unlink))
        return -1;
    const std::string name = nameOf(path);
    const auto it = m_entries.find(name);
    if (it == m_entries.end()) {
        errno = name == "." ? EISDIR : ENOENT;
        return -1;
    }
    // Recorded while the iterator is still valid. Open descriptors keep working, as they refer to
    // the inode and not to the name.
    m_changes.push_back(DirectoryChange{DirectoryChange::Unlink, name, std::string(), it->second});
    m_entries.erase(it);
    ++m_changing;
    return 0;
}

int SimulatedDisk::access(const char *path, int)
{
    if (!enter(Call::Access))
        return -1;
    // Only existence is tested; the requested mode is ignored.
    const std::string name = nameOf(path);
    if (name.empty() || (name != "." && !m_entries.count(name))) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

// Without the offsets (copying at the descriptors' own positions) the
// call fails with EINVAL: the simulation keeps no file positions.
ssize_t SimulatedDisk::copyFileRange(int fdIn, off_t *offIn, int fdOut, off_t *offOut, std::size_t count,
                                     unsigned flags)
{
    if (!enter(Call::CopyFileRange))
        return -1;
    Inode *in = inodeOf(fdIn, false);
    // The output is looked up only if the input was found, so errno stays that of the first
    // failure.
    Inode *out = in ? inodeOf(fdOut, true) : nullptr;
    if (!in || !out)
        return -1;
    if (flags != 0 || !offIn || !offOut || *offIn < 0 || *offOut < 0 || in == out) {
        errno = EINVAL;
        return -1;
    }
    const auto from = static_cast<std::size_t>(*offIn);
    if (from >= in->current.size())
        return 0;
    // May copy less than asked, at the end of the input or at the chunk limit, and moves both
    // offsets by what it did copy, so the caller has to loop. 10000 bytes with a limit of 4196
    // come as 4196, 4196, 1608 and then 0.
    std::size_t n = std::min(count, in->current.size() - from);
    if (m_copyChunk != 0)
        n = std::min(n, m_copyChunk);
    const std::string bytes = in->current.substr(from, n);
    writeAt(*out, bytes.data(), n, *offOut);
    *offIn += static_cast<off_t>(n);
    *offOut += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
}

// Starts writeback, which the kernel may do at any moment anyway: it
// changes nothing a crash could find (see piecesThatMayDiffer()) and makes
// nothing durable. It fails as the kernel's call does on bad arguments.
int SimulatedDisk::syncFileRange(int fd, off_t offset, off_t count, unsigned flags)
{
    if (!enterDescriptorCall(Call::SyncFileRange, fd))
        return -1;
    const unsigned known = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (offset < 0 || count < 0 || (flags & ~known) != 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Each piece that a crash may find otherwise than the last fsync left it,
// with what else it may hold: what the writes since left in it, and what
// it holds now (a cut of the file changes it too).
std::vector<SimulatedDisk::Choices::Piece> SimulatedDisk::piecesThatMayDiffer(const Inode &inode) const
{
    // A crash may find any length since the last fsync, so the longest of them decides how many
    // pieces to look at. A file of 1024 grown to 1536 and cut to 512 still has three pieces of 512
    // to consider.
    std::int64_t longest = static_cast<std::int64_t>(std::max(inode.durable.size(), inode.current.size()));
    for (std::int64_t length : inode.lengths)
        longest = std::max(longest, length);
    std::vector<Choices::Piece> pieces;
    const std::size_t count = (static_cast<std::size_t>(longest) + m_grain - 1) / m_grain;
    for (std::size_t piece = 0; piece < count; ++piece) {
        const std::string durable = pieceOf(inode.durable, piece, m_grain);
        std::vector<std::string> others;
        // Contents equal to the durable ones or already listed are skipped, so that different
        // digits for a piece mean different bytes and the count is not inflated.
        const auto keep = [&](const std::string &bytes) {
            if (bytes != durable && std::find(others.begin(), others.end(), bytes) == others.end())
                others.push_back(bytes);
        };
        const auto written = inode.written.find(piece);
        if (written != inode.written.end())
            for (const std::string &bytes : written->second)
                keep(bytes);
        keep(pieceOf(inode.current, piece, m_grain));
        if (!others.empty())
            pieces.push_back(Choices::Piece{piece, std::move(others)});
    }
    return pieces;
}

// Lists what is undecided at this moment as digits of a number with mixed bases: first one per
// pending name change (0 dropped, 1 kept), then for each file one for its length and one per
// doubtful piece (0 durable, otherwise an entry of others). stateFor() reads the digits in exactly
// this order, so the two must change together.
SimulatedDisk::Choices SimulatedDisk::choices() const
{
    Choices c;
    c.radix.assign(m_changes.size(), 2);
    // Only files some crash state could name matter; others would multiply the count without
    // adding a state. An exchange's other inode needs no line of its own: it had a name, so it is
    // among the durable entries or was brought in by an earlier change.
    std::set<int> reachable;
    for (const auto &[name, inode] : m_durableEntries)
        reachable.insert(inode);
    for (const DirectoryChange &change : m_changes)
        reachable.insert(change.inode);
    for (int inode : reachable) {
        const Inode &node = m_inodes[static_cast<std::size_t>(inode)];
        std::vector<Choices::Piece> pieces = piecesThatMayDiffer(node);
        // Nothing in doubt: stateFor() takes the durable bytes of a file that is not listed.
        if (pieces.empty() && node.lengths.size() == 1)
            continue;
        c.radix.push_back(static_cast<std::uint32_t>(node.lengths.size()));
        for (const Choices::Piece &piece : pieces)
            c.radix.push_back(static_cast<std::uint32_t>(piece.others.size() + 1));
        c.files.push_back(Choices::OfFile{inode, std::move(pieces)});
    }
    return c;
}

Files SimulatedDisk::stateFor(const std::vector<std::uint32_t> &digits, const Choices &choices) const
{
    std::map<std::string, int> entries = m_durableEntries;
    std::size_t d = 0;
    // Each change is kept or dropped on its own, so a later one may survive an earlier one that
    // did not, as a disk may find them without a folder fsync in between.
    for (const DirectoryChange &change : m_changes) {
        if (digits[d++] == 0)
            continue;
        switch (change.kind) {
        case DirectoryChange::Create: entries[change.name] = change.inode; break;
        case DirectoryChange::Rename: {
            const auto it = entries.find(change.name);
            // With an earlier change dropped, the name may stand for another file, which must keep
            // it. Exchange two names and unlink the second: if only the unlink survives, that name
            // still holds its old file, not the one unlinked, and both stay.
            if (it != entries.end() && it->second == change.inode)
                entries.erase(it);
            entries[change.to] = change.inode;
            break;
        }
        case DirectoryChange::Unlink: {
            const auto it = entries.find(change.name);
            if (it != entries.end() && it->second == change.inode)
                entries.erase(it);
            break;
        }
        case DirectoryChange::Exchange:
            entries[change.name] = change.otherInode;
            entries[change.to] = change.inode;
            break;
        }
    }

    std::map<int, std::string> contents;
    for (const Choices::OfFile &file : choices.files) {
        const Inode &node = m_inodes[static_cast<std::size_t>(file.inode)];
        const auto length = static_cast<std::size_t>(node.lengths[digits[d++]]);
        // The durable bytes brought to the chosen length are the base. A file may therefore come
        // out longer with zeros where the data did not arrive.
        std::string bytes = node.durable;
        bytes.resize(length, '\0');
        for (const Choices::Piece &piece : file.pieces) {
            const std::uint32_t digit = digits[d++];
            const std::size_t from = piece.index * m_grain;
            if (digit == 0 || from >= length)
                continue;
            // Pieces are stored padded to a full grain and are clipped to the length here: at
            // length 1100 and a grain of 512, piece 2 gives its first 76 bytes. Without the clip
            // the file would grow past the length chosen.
            bytes.replace(from, std::min(m_grain, length - from), piece.others[digit - 1], 0,
                          std::min(m_grain, length - from));
        }
        contents[file.inode] = std::move(bytes);
    }

    Files out;
    for (const auto &[name, inode] : entries) {
        const auto it = contents.find(inode);
        out[name] = it != contents.end() ? it->second : m_inodes[static_cast<std::size_t>(inode)].durable;
    }
    return out;
}

// Counts combinations of choices, not distinct states: several may lead to the same folder, which
// crashStates() returns once.
std::uint64_t SimulatedDisk::crashChoiceCount() const
{
    return saturatedProduct(choices().radix);
}

// Gives every distinct state if there are at most limit combinations, otherwise a sample that
// depends only on the generator. Repeats are dropped, so a sample may hold fewer than limit
// states.
std::vector<Files> SimulatedDisk::crashStates(std::uint64_t limit, std::mt19937_64 &rng) const
{
    const Choices c = choices();
    const std::uint64_t total = saturatedProduct(c.radix);
    std::vector<Files> states;
    std::set<std::size_t> seen;
    auto keep = [&](const std::vector<std::uint32_t> &digits) {
        Files state = stateFor(digits, c);
        if (seen.insert(hashOf(state)).second)
            states.push_back(std::move(state));
    };
    std::vector<std::uint32_t> digits(c.radix.size(), 0);
    if (total <= limit) {
        for (std::uint64_t i = 0; i < total; ++i) {
            keep(digits);
            // Counts up like an odometer, the first digit fastest. Bases 2 and 3 give 00, 10, 01,
            // 11, 02, 12. Without any digits the one round yields the durable state.
            for (std::size_t k = 0; k < digits.size() && ++digits[k] == c.radix[k]; ++k)
                digits[k] = 0;
        }
        return states;
    }
    // Every change dropped and every change kept, then draws.
    keep(digits);
    // The highest digit picks the latest length and the last content listed for each piece.
    for (std::size_t k = 0; k < digits.size(); ++k)
        digits[k] = c.radix[k] - 1;
    keep(digits);
    // Starts at 2 for the two states tried above, which are tried even when limit is below 2.
    for (std::uint64_t i = 2; i < limit; ++i) {
        for (std::size_t k = 0; k < digits.size(); ++k)
            digits[k] = static_cast<std::uint32_t>(rng() % c.radix[k]);
        keep(digits);
    }
    return states;
}

} // namespace PowerLoss
