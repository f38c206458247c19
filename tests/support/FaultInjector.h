// Fault injection for the store's file calls. While a FaultInjector lives,
// every entry of FileOps::ops goes through a wrapper that logs the call
// (with the path it concerns) and can make chosen calls fail with an errno
// or write only part of their bytes. The table of plain function pointers
// leaves the wrappers no other place for their state than this file, so
// only one injector may exist at a time; its destructor restores the POSIX
// calls.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

enum class FileCall {
    Open,
    Close,
    Pread,
    Pwrite,
    Fsync,
    Ftruncate,
    Fstat,
    Flock,
    Rename,
    Unlink,
    Access,
    Lstat,
    Readlink,
    Fchmod,
    Fchown,
    RenameNoReplace,
    Exchange,
    CopyFileRange,
    SyncFileRange,
    Append,
};

const char *fileCallName(FileCall call);

struct LoggedCall {
    FileCall call;
    std::string path; // the path passed, or the path the descriptor was opened with
    bool failed;      // this call was made to fail (or to write short)
};

enum class FaultKind {
    Errno,      // the call does nothing and returns -1 with `error`
    ShortWrite, // a pwrite or an append writes only part of its bytes and says so
};

// Each fault counts the calls it concerns on its own, from 0 at arm().
struct Fault {
    FaultKind kind = FaultKind::Errno;
    int error = 0;
    int atCall = 0;                   // index among the calls this fault counts
    std::optional<FileCall> onlyOf;   // count only calls of this kind
    bool persistent = false;          // every counted call from atCall on fails
    std::string onlyPath;             // count only calls on this path (any when empty)
    bool onlyOpensForWriting = false; // count only opens that ask to write
    std::size_t shortBytes = 0;       // ShortWrite: bytes written; 0 for two thirds of them
};

// Fails the first call of one kind with `error`, or every one.
Fault firstCallFails(FileCall call, int error);
Fault everyCallFails(FileCall call, int error);
// Fails every open of `path` that asks to write with EACCES, as for a file
// the user may only read (permission bits do not stop root).
Fault writingOpensRefused(const std::string &path);

class FaultInjector
{
public:
    FaultInjector(); // throws std::logic_error while another one lives
    ~FaultInjector();
    FaultInjector(const FaultInjector &) = delete;
    FaultInjector &operator=(const FaultInjector &) = delete;

    // Clears the log and starts counting afresh with these faults armed.
    void arm(const Fault &fault);
    void arm(const std::vector<Fault> &faults);
    // Clears the log and counts without injecting anything.
    void countOnly();
    // Stops injecting; calls are still logged.
    void disarm();

    // Called before each call is made (or made to fail), for a test that
    // looks at the program while it waits on the file.
    void setBeforeCall(std::function<void(FileCall call, const std::string &path)> beforeCall);

    // From now on, what is written to `path` is gathered, at the offsets
    // written, into capturedWrites(): the journal on its way to the disk.
    void captureWritesTo(const std::string &path);
    const std::string &capturedWrites() const;

    const std::vector<LoggedCall> &log() const;
    int faultsInjected() const; // since the injector was made
    bool anyFailedCall(FileCall call, const std::string &path) const;
};

// A one-line description of a fault, for failure messages.
std::string describe(const Fault &fault);

} // namespace TestSupport
