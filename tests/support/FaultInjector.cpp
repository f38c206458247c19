/*
 * Replaces the table of file calls in FileOps with wrappers that can fail a call, shorten a write
 * or let it through, and that log what was asked. Each wrapper finds the path its call concerns,
 * lets decide match it against the armed faults, and then either sets errno and returns -1 or goes
 * on to the real call saved in state. The wrappers are plain functions without an object, so the
 * bookkeeping is in one file-wide state and only one injector can exist at a time. Constructing
 * the injector installs the wrappers, arm starts a fresh count and log, and destruction puts the
 * POSIX calls back.
 */
#include "FaultInjector.h"

#include "FileOps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>

namespace TestSupport {

namespace {

// WriteShort still makes the real call, with a smaller count; Fail skips it, except in
// wrappedClose.
enum class Action { Pass, Fail, WriteShort };

// A fault with the number of matching calls seen since it was armed; that number is the index the
// next matching call gets.
struct ArmedFault {
    Fault fault;
    int counted = 0;
};

// Everything the wrappers share. The constructor replaces it as a whole, so faults, log,
// descriptor paths and captured bytes do not leak from one injector into the next.
struct InjectorState {
    bool installed = false;
    FileOps::Table real{};
    std::vector<ArmedFault> faults;
    int injected = 0;
    std::vector<LoggedCall> log;
    std::map<int, std::string> descriptorPaths;
    std::function<void(FileCall, const std::string &)> beforeCall;
    std::string capturePath;
    std::string captured;
};

// The mutex below is recursive because decide runs the beforeCall callback while holding it, and
// the callback may itself make file calls that come back through the wrappers on the same thread.
InjectorState state;
// The store closes a replaced file on a thread of its own: the bookkeeping
// of the calls is shared between threads.
std::recursive_mutex stateMutex;

// The call as a fault sees it.
struct CallInfo {
    FileCall call;
    // A reference to the caller's string, so a CallInfo must not outlive the decide call it is
    // built for.
    const std::string &path;
    bool opensForWriting;
};

// Tells whether a call belongs to the calls a fault numbers. A filter left empty accepts
// everything, and the filters that are set must all match.
bool counts(const Fault &fault, const CallInfo &info)
{
    if (fault.onlyOf && *fault.onlyOf != info.call)
        return false;
    if (!fault.onlyPath.empty() && fault.onlyPath != info.path)
        return false;
    return !fault.onlyOpensForWriting || (info.call == FileCall::Open && info.opensForWriting);
}

// Tells whether the call with this index, starting at 0, is struck. With atCall 2 a single fault
// strikes the third matching call only, a persistent one the third and all later ones.
bool applies(const Fault &fault, FileCall call, int index)
{
    // Other calls cannot be shortened, yet they have already used up an index. Without onlyOf,
    // atCall of a short write is therefore a position among all matching calls, not among the
    // writes.
    if (fault.kind == FaultKind::ShortWrite && call != FileCall::Pwrite && call != FileCall::Append)
        return false;
    return fault.persistent ? index >= fault.atCall : index == fault.atCall;
}

// The first armed fault that strikes this call decides it; every fault
// that concerns the call counts it.
Action decide(const CallInfo &info, const Fault **strikes)
{
    const std::lock_guard<std::recursive_mutex> lock(stateMutex);
    // Runs before the faults are looked at, so faults the callback arms or clears already hold for
    // this very call.
    if (state.beforeCall)
        state.beforeCall(info.call, info.path);
    *strikes = nullptr;
    for (ArmedFault &armed : state.faults) {
        if (!counts(armed.fault, info))
            continue;
        // Counted even when an earlier fault has struck. With two faults on pwrite at calls 1 and
        // 2, the second and third writes fail; if the struck call were not counted for the other
        // fault, that one would strike a write too late.
        const int index = armed.counted++;
        if (!*strikes && applies(armed.fault, info.call, index))
            *strikes = &armed.fault;
    }
    const Action action = !*strikes                 ? Action::Pass
        : (*strikes)->kind == FaultKind::ShortWrite ? Action::WriteShort
                                                    : Action::Fail;
    if (action != Action::Pass)
        ++state.injected;
    // Logged before the real call is made, so the failed flag means that a fault struck, short
    // writes included. An error from the system itself is not recorded here.
    state.log.push_back({info.call, info.path, action != Action::Pass});
    return action;
}

Action decide(FileCall call, const std::string &path, const Fault **strikes)
{
    return decide(CallInfo{call, path, false}, strikes);
}

// Gives the path a descriptor was opened under; a later rename does not change it. A descriptor
// not opened through wrappedOpen gets a name such as "fd 7", so a fault limited to a real path
// does not match it.
std::string pathOf(int fd)
{
    const std::lock_guard<std::recursive_mutex> lock(stateMutex);
    const auto found = state.descriptorPaths.find(fd);
    return found == state.descriptorPaths.end() ? "fd " + std::to_string(fd) : found->second;
}

// Needs a fault that struck: decide sets the pointer whenever it returns something other than
// Pass.
template<typename Result>
Result failWith(const Fault *fault)
{
    errno = fault->error;
    return static_cast<Result>(-1);
}

// Keeps an image of the captured file, using only the bytes that were really written. Writes may
// come in any order: 4 bytes at offset 8 of an empty image make it 12 bytes long with 8 zero bytes
// in front, and a later write at 0 fills the gap.
void capture(const std::string &path, const void *buf, ssize_t written, off_t offset)
{
    if (written <= 0 || state.capturePath.empty() || path != state.capturePath)
        return;
    const auto at = static_cast<std::size_t>(offset);
    const auto count = static_cast<std::size_t>(written);
    state.captured.resize(std::max(state.captured.size(), at + count));
    state.captured.replace(at, count, static_cast<const char *>(buf), count);
}

int wrappedOpen(const char *path, int flags, mode_t mode)
{
    const Fault *fault = nullptr;
    // The access mode is a field, not a set of bits, and O_RDONLY is 0 on Linux, so it has to be
    // masked and compared. O_WRONLY and O_RDWR both count as opening for writing.
    if (decide(CallInfo{FileCall::Open, path, (flags & O_ACCMODE) != O_RDONLY}, &fault) != Action::Pass)
        return failWith<int>(fault);
    const int fd = state.real.open(path, flags, mode);
    if (fd >= 0) {
        const std::lock_guard<std::recursive_mutex> lock(stateMutex);
        // Overwrites any older entry, since the system hands out descriptor numbers again.
        state.descriptorPaths[fd] = path;
    }
    return fd;
}

// A failed close still releases the descriptor, as on Linux.
int wrappedClose(int fd)
{
    const Fault *fault = nullptr;
    const Action action = decide(FileCall::Close, pathOf(fd), &fault);
    {
        const std::lock_guard<std::recursive_mutex> lock(stateMutex);
        // Forgotten before the real close: once that returns, another thread may open a file under
        // the same number, and erasing afterwards would remove its new entry.
        state.descriptorPaths.erase(fd);
    }
    const int result = state.real.close(fd);
    // The injected errno is set after the real close, which could otherwise overwrite it.
    return action != Action::Pass ? failWith<int>(fault) : result;
}

ssize_t wrappedPread(int fd, void *buf, size_t count, off_t offset)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Pread, pathOf(fd), &fault) != Action::Pass)
        return failWith<ssize_t>(fault);
    return state.real.pread(fd, buf, count, offset);
}

// What a short write writes of `count` bytes.
size_t shortCount(const Fault &fault, size_t count)
{
    // A set shortBytes is capped at the count asked for. Otherwise about a third is left out: 300
    // bytes become 200, while counts of 1 or 2 stay whole because the division gives 0.
    return fault.shortBytes > 0 ? std::min(count, fault.shortBytes) : count - count / 3;
}

ssize_t wrappedPwrite(int fd, const void *buf, size_t count, off_t offset)
{
    const Fault *fault = nullptr;
    const std::string path = pathOf(fd);
    const Action action = decide(FileCall::Pwrite, path, &fault);
    if (action == Action::Fail)
        return failWith<ssize_t>(fault);
    if (action == Action::WriteShort)
        count = shortCount(*fault, count);
    const ssize_t written = state.real.pwrite(fd, buf, count, offset);
    // Uses the result rather than the count, so a short write adds only the part that landed and a
    // failed one adds nothing.
    capture(path, buf, written, offset);
    return written;
}

int wrappedFsync(int fd)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Fsync, pathOf(fd), &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.fsync(fd);
}

int wrappedFtruncate(int fd, off_t length)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Ftruncate, pathOf(fd), &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.ftruncate(fd, length);
}

int wrappedFstat(int fd, struct stat *st)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Fstat, pathOf(fd), &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.fstat(fd, st);
}

int wrappedFlock(int fd, int operation)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Flock, pathOf(fd), &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.flock(fd, operation);
}

int wrappedRename(const char *from, const char *to)
{
    const Fault *fault = nullptr;
    // Only the source path is matched and logged. A fault whose onlyPath is the target does not
    // strike; the same holds for wrappedRenameNoReplace and the second path of wrappedExchange.
    if (decide(FileCall::Rename, from, &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.rename(from, to);
}

int wrappedUnlink(const char *path)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Unlink, path, &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.unlink(path);
}

int wrappedAccess(const char *path, int mode)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Access, path, &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.access(path, mode);
}

int wrappedLstat(const char *path, struct stat *st)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Lstat, path, &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.lstat(path, st);
}

ssize_t wrappedReadlink(const char *path, char *buf, size_t size)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Readlink, path, &fault) != Action::Pass)
        return failWith<ssize_t>(fault);
    return state.real.readlink(path, buf, size);
}

int wrappedFchmod(int fd, mode_t mode)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Fchmod, pathOf(fd), &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.fchmod(fd, mode);
}

int wrappedFchown(int fd, uid_t owner, gid_t group)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Fchown, pathOf(fd), &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.fchown(fd, owner, group);
}

int wrappedRenameNoReplace(const char *from, const char *to)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::RenameNoReplace, from, &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.renameNoReplace(from, to);
}

int wrappedExchange(const char *a, const char *b)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::Exchange, a, &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.exchange(a, b);
}

// Bytes the kernel copies into the captured file are captured as well.
ssize_t wrappedCopyFileRange(int fdIn, off_t *offIn, int fdOut, off_t *offOut, size_t count, unsigned int flags)
{
    const Fault *fault = nullptr;
    // Faults and capture both go by the destination; the source path plays no part.
    const std::string path = pathOf(fdOut);
    if (decide(FileCall::CopyFileRange, path, &fault) != Action::Pass)
        return failWith<ssize_t>(fault);
    // Both offsets are read beforehand because copy_file_range advances the values behind the
    // pointers.
    const off_t from = offIn ? *offIn : 0;
    const off_t to = offOut ? *offOut : 0;
    const ssize_t copied = state.real.copy_file_range(fdIn, offIn, fdOut, offOut, count, flags);
    if (copied > 0 && !state.capturePath.empty() && path == state.capturePath) {
        std::string bytes(static_cast<std::size_t>(copied), '\0');
        // Reads the copied bytes back through the real pread, so this extra read is neither logged
        // nor counted by a fault. They are captured only if the whole range comes back.
        if (state.real.pread(fdIn, &bytes[0], bytes.size(), from) == copied)
            capture(path, bytes.data(), copied, to);
    }
    return copied;
}

int wrappedSyncFileRange(int fd, off_t offset, off_t count, unsigned int flags)
{
    const Fault *fault = nullptr;
    if (decide(FileCall::SyncFileRange, pathOf(fd), &fault) != Action::Pass)
        return failWith<int>(fault);
    return state.real.sync_file_range(fd, offset, count, flags);
}

ssize_t wrappedAppend(int fd, const void *buf, size_t count, off_t *landed)
{
    const Fault *fault = nullptr;
    const std::string path = pathOf(fd);
    const Action action = decide(FileCall::Append, path, &fault);
    if (action == Action::Fail)
        return failWith<ssize_t>(fault);
    if (action == Action::WriteShort)
        count = shortCount(*fault, count);
    const ssize_t written = state.real.append(fd, buf, count, landed);
    // The offset comes from the append itself, as the caller does not know where the bytes will
    // go. It is read only after a successful write; with nothing written, capture ignores the 0.
    capture(path, buf, written, written > 0 ? *landed : 0);
    return written;
}

// Filled by position, so the order must follow the members of FileOps::Table. The three calls
// taking two paths share a signature, and swapping them would still compile.
constexpr FileOps::Table kWrapped = {
    wrappedOpen,     wrappedClose,  wrappedPread,  wrappedPwrite,          wrappedFsync,         wrappedFtruncate,
    wrappedFstat,    wrappedFlock,  wrappedRename, wrappedUnlink,          wrappedAccess,        wrappedLstat,
    wrappedReadlink, wrappedFchmod, wrappedFchown, wrappedRenameNoReplace, wrappedExchange,      wrappedCopyFileRange,
    wrappedSyncFileRange, wrappedAppend,
};

} // namespace

const char *fileCallName(FileCall call)
{
    // Without a default label the compiler can warn when a new FileCall has no name here.
    switch (call) {
    case FileCall::Open: return "open";
    case FileCall::Close: return "close";
    case FileCall::Pread: return "pread";
    case FileCall::Pwrite: return "pwrite";
    case FileCall::Fsync: return "fsync";
    case FileCall::Ftruncate: return "ftruncate";
    case FileCall::Fstat: return "fstat";
    case FileCall::Flock: return "flock";
    case FileCall::Rename: return "rename";
    case FileCall::Unlink: return "unlink";
    case FileCall::Access: return "access";
    case FileCall::Lstat: return "lstat";
    case FileCall::Readlink: return "readlink";
    case FileCall::Fchmod: return "fchmod";
    case FileCall::Fchown: return "fchown";
    case FileCall::RenameNoReplace: return "renameNoReplace";
    case FileCall::Exchange: return "exchange";
    case FileCall::CopyFileRange: return "copy_file_range";
    case FileCall::SyncFileRange: return "sync_file_range";
    case FileCall::Append: return "append";
    }
    return "?";
}

Fault firstCallFails(FileCall call, int error)
{
    Fault fault;
    fault.error = error;
    fault.onlyOf = call;
    return fault;
}

Fault everyCallFails(FileCall call, int error)
{
    Fault fault = firstCallFails(call, error);
    fault.persistent = true;
    return fault;
}

// Opens of the path for reading pass and are not counted either.
Fault writingOpensRefused(const std::string &path)
{
    Fault fault = everyCallFails(FileCall::Open, EACCES);
    fault.onlyPath = path;
    fault.onlyOpensForWriting = true;
    return fault;
}

// The real table is saved before the wrappers go in; the other way round, state.real would hold
// the wrappers and each would call itself without end.
FaultInjector::FaultInjector()
{
    if (state.installed)
        throw std::logic_error("only one FaultInjector may exist at a time");
    FileOps::reset();
    state = InjectorState{};
    state.installed = true;
    state.real = FileOps::ops;
    FileOps::ops = kWrapped;
}

FaultInjector::~FaultInjector()
{
    // Comes first, so that new calls go straight to POSIX before the state is cleared. A late call
    // that still enters a wrapper then finds no faults and passes.
    FileOps::reset();
    const std::lock_guard<std::recursive_mutex> lock(stateMutex);
    state = InjectorState{};
    // A call the store took from the table while the injector lived (the
    // close of a replaced file, on a thread of its own) still gets through.
    state.real = FileOps::ops;
}

void FaultInjector::arm(const Fault &fault)
{
    arm(std::vector<Fault>{fault});
}

// Restarts every count at 0 and empties the log, but leaves faultsInjected, the callback and the
// captured bytes as they are.
void FaultInjector::arm(const std::vector<Fault> &faults)
{
    state.faults.clear();
    for (const Fault &fault : faults)
        state.faults.push_back({fault, 0});
    state.log.clear();
}

// With no faults armed all calls pass, and the size of the log afterwards tells how many there
// were, which gives the range of useful atCall values.
void FaultInjector::countOnly()
{
    arm(std::vector<Fault>{});
}

// Keeps the log and the number of injected faults, so both can still be examined afterwards.
void FaultInjector::disarm()
{
    state.faults.clear();
}

void FaultInjector::setBeforeCall(std::function<void(FileCall, const std::string &)> beforeCall)
{
    state.beforeCall = std::move(beforeCall);
}

void FaultInjector::captureWritesTo(const std::string &path)
{
    state.capturePath = path;
    state.captured.clear();
}

// Refers to the live image: it grows with later writes and is emptied when the injector goes, so
// copy it to keep it longer.
const std::string &FaultInjector::capturedWrites() const
{
    return state.captured;
}

const std::vector<LoggedCall> &FaultInjector::log() const
{
    return state.log;
}

int FaultInjector::faultsInjected() const
{
    return state.injected;
}

// Short writes count as failed here too, and for the renames the path is the source.
bool FaultInjector::anyFailedCall(FileCall call, const std::string &path) const
{
    return std::any_of(state.log.begin(), state.log.end(), [&](const LoggedCall &logged) {
        return logged.failed && logged.call == call && logged.path == path;
    });
}

// Builds a label for test messages, such as "short write at call 2 of pwrite", with "from call"
// for a persistent fault. Call numbers start at 0, as in atCall.
std::string describe(const Fault &fault)
{
    std::string text =
        fault.kind == FaultKind::ShortWrite ? std::string("short write") : std::string(std::strerror(fault.error));
    text += fault.persistent ? " from call " : " at call ";
    text += std::to_string(fault.atCall);
    if (fault.onlyOf)
        text += std::string(" of ") + fileCallName(*fault.onlyOf);
    if (!fault.onlyPath.empty())
        text += " on " + fault.onlyPath;
    return text;
}

} // namespace TestSupport
