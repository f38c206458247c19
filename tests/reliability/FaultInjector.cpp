/*
 * Swaps the file-call table for wrappers that record calls and, when a fault is armed, make chosen
 * ones fail. A wrapper passes its call and path to one decision step, which numbers it, logs it
 * and answers pass, fail or write short; the wrapper then forwards to the saved real table or
 * returns -1 with the fault's errno. The wrappers are plain functions, so they and the class share
 * one file-level state, and for that reason a second injector is refused. Arming or counting
 * restarts the numbering and the log, while the injected total runs on for the injector's whole
 * life.
 */
#include "FaultInjector.h"

#include "FileOps.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace Reliability {

namespace {

enum class Action { Pass, Fail, WriteShort };

struct InjectorState {
    bool installed = false;
    FileOps::Table real{};
    std::optional<Fault> fault;
    int counted = 0;
    int injected = 0;
    std::vector<LoggedCall> log;
    // Filled by a successful open and erased by close, so calls that only get a descriptor can be
    // logged under a path.
    std::map<int, std::string> descriptorPaths;
};

InjectorState state;

bool FaultApplies(const Fault &fault, FileCall call, int index)
{
    // A short write aimed at another kind of call does nothing, though that call has already used
    // up its index.
    if (fault.kind == FaultKind::ShortWrite && call != FileCall::Pwrite)
        return false;
    return fault.persistent ? index >= fault.atCall : index == fault.atCall;
}

Action Decide(FileCall call, const std::string &path)
{
    Action action = Action::Pass;
    // With onlyOf set to Fsync and atCall 1, the sequence open, fsync, pwrite, fsync gives indexes
    // only to the two fsyncs, 0 and 1, so the second one fails. Without a fault every call counts.
    const bool counts = !state.fault || !state.fault->onlyOf || *state.fault->onlyOf == call;
    if (counts) {
        const int index = state.counted++;
        if (state.fault && FaultApplies(*state.fault, call, index))
            action = state.fault->kind == FaultKind::ShortWrite ? Action::WriteShort : Action::Fail;
    }
    if (action != Action::Pass)
        ++state.injected;
    // Logged before the real call runs, so the flag marks injected failures only; an error from
    // the system itself is not recorded here.
    state.log.push_back({call, path, action != Action::Pass});
    return action;
}

std::string PathOf(int fd)
{
    const auto found = state.descriptorPaths.find(fd);
    // A descriptor that was not opened through the wrapper is logged by number, such as "fd 7".
    return found == state.descriptorPaths.end() ? "fd " + std::to_string(fd) : found->second;
}

template <typename Result>
Result FailWithErrno()
{
    // Needs an armed fault; callers get here only after Decide returned something other than Pass,
    // which it does only with one set.
    errno = state.fault->error;
    return static_cast<Result>(-1);
}

int WrappedOpen(const char *path, int flags, mode_t mode)
{
    if (Decide(FileCall::Open, path) != Action::Pass)
        return FailWithErrno<int>();
    const int fd = state.real.open(path, flags, mode);
    if (fd >= 0)
        state.descriptorPaths[fd] = path;
    return fd;
}

// A failed close still releases the descriptor, as on Linux.
int WrappedClose(int fd)
{
    const Action action = Decide(FileCall::Close, PathOf(fd));
    state.descriptorPaths.erase(fd);
    // The real close runs before the injected errno is set, so it cannot overwrite that errno.
    const int result = state.real.close(fd);
    return action != Action::Pass ? FailWithErrno<int>() : result;
}

ssize_t WrappedPread(int fd, void *buf, size_t count, off_t offset)
{
    if (Decide(FileCall::Pread, PathOf(fd)) != Action::Pass)
        return FailWithErrno<ssize_t>();
    return state.real.pread(fd, buf, count, offset);
}

ssize_t WrappedPwrite(int fd, const void *buf, size_t count, off_t offset)
{
    const Action action = Decide(FileCall::Pwrite, PathOf(fd));
    if (action == Action::Fail)
        return FailWithErrno<ssize_t>();
    // A count of 9 writes 9 - 3 = 6 bytes, and the caller sees the real call's return value.
    if (action == Action::WriteShort && count >= 2)
        return state.real.pwrite(fd, buf, count - count / 3, offset);
    return state.real.pwrite(fd, buf, count, offset);
}

int WrappedFsync(int fd)
{
    if (Decide(FileCall::Fsync, PathOf(fd)) != Action::Pass)
        return FailWithErrno<int>();
    return state.real.fsync(fd);
}

int WrappedFtruncate(int fd, off_t length)
{
    if (Decide(FileCall::Ftruncate, PathOf(fd)) != Action::Pass)
        return FailWithErrno<int>();
    return state.real.ftruncate(fd, length);
}

int WrappedFstat(int fd, struct stat *st)
{
    if (Decide(FileCall::Fstat, PathOf(fd)) != Action::Pass)
        return FailWithErrno<int>();
    return state.real.fstat(fd, st);
}

int WrappedFlock(int fd, int operation)
{
    if (Decide(FileCall::Flock, PathOf(fd)) != Action::Pass)
        return FailWithErrno<int>();
    return state.real.flock(fd, operation);
}

int WrappedRename(const char *from, const char *to)
{
    if (Decide(FileCall::Rename, from) != Action::Pass)
        return FailWithErrno<int>();
    return state.real.rename(from, to);
}

int WrappedUnlink(const char *path)
{
    if (Decide(FileCall::Unlink, path) != Action::Pass)
        return FailWithErrno<int>();
    return state.real.unlink(path);
}

int WrappedAccess(const char *path, int mode)
{
    if (Decide(FileCall::Access, path) != Action::Pass)
        return FailWithErrno<int>();
    return state.real.access(path, mode);
}

// Entries are matched to the table's members by position. WrappedClose and WrappedFsync have the
// same signature, so swapping them would still compile.
constexpr FileOps::Table kWrapped = {
    WrappedOpen, WrappedClose, WrappedPread, WrappedPwrite, WrappedFsync, WrappedFtruncate,
    WrappedFstat, WrappedFlock, WrappedRename, WrappedUnlink, WrappedAccess,
};

} // namespace

const char *FileCallName(FileCall call)
{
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
    }
    return "?";
}

FaultInjector::FaultInjector()
{
    // Thrown before anything is changed, so the injector already living keeps its state and
    // wrappers.
    if (state.installed)
        throw std::logic_error("only one FaultInjector may exist at a time");
    FileOps::Reset();
    state = InjectorState{};
    state.installed = true;
    // Must be copied before the wrappers go in, or they would forward to themselves.
    state.real = FileOps::ops;
    FileOps::ops = kWrapped;
}

FaultInjector::~FaultInjector()
{
    // The table is reset first, so no call goes through a wrapper once the saved real table is
    // cleared.
    FileOps::Reset();
    state = InjectorState{};
}

void FaultInjector::Arm(const Fault &fault)
{
    // Known descriptor paths are kept, so files opened before arming are still logged by name.
    state.fault = fault;
    state.counted = 0;
    state.log.clear();
}

void FaultInjector::CountOnly()
{
    state.fault.reset();
    state.counted = 0;
    state.log.clear();
}

void FaultInjector::Disarm()
{
    // The count is not reset, and with no fault left to filter by kind, later calls of every kind
    // add to it.
    state.fault.reset();
}

const std::vector<LoggedCall> &FaultInjector::Log() const
{
    // This is the live log: later calls extend it and the next Arm or CountOnly empties it, so
    // copy it to keep it.
    return state.log;
}

int FaultInjector::CallsCounted() const
{
    return state.counted;
}

int FaultInjector::FaultsInjected() const
{
    return state.injected;
}

bool FaultInjector::AnyFailedCall(FileCall call, const std::string &path) const
{
    for (const LoggedCall &logged : state.log)
        if (logged.failed && logged.call == call && logged.path == path)
            return true;
    return false;
}

std::string Describe(const Fault &fault)
{
    // A short write has no errno to show, so it reads like "short write at call 2 of pwrite", with
    // the index counted from 0.
    std::string text = fault.kind == FaultKind::ShortWrite ? std::string("short write")
                                                           : std::string(std::strerror(fault.error));
    text += fault.persistent ? " from call " : " at call ";
    text += std::to_string(fault.atCall);
    if (fault.onlyOf)
        text += std::string(" of ") + FileCallName(*fault.onlyOf);
    return text;
}

} // namespace Reliability
