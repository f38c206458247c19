// Fault injection for the store's file calls. While a FaultInjector lives,
// every entry of FileOps::ops goes through a wrapper that logs the call
// (with the path it concerns) and can make one chosen call, or every call
// from a chosen one on, fail with an errno or write only part of its bytes.
// Only one injector may exist at a time; its destructor restores the POSIX
// calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Reliability {

enum class FileCall { Open, Close, Pread, Pwrite, Fsync, Ftruncate, Fstat, Flock, Rename, Unlink, Access };

const char *FileCallName(FileCall call);

struct LoggedCall {
    FileCall call;
    std::string path;  // the path passed, or the path the descriptor was opened with
    bool failed;       // this call was made to fail (or to write short)
};

enum class FaultKind {
    Errno,      // the call does nothing and returns -1 with `error`
    ShortWrite, // a pwrite writes about two thirds of its bytes and says so
};

struct Fault {
    FaultKind kind = FaultKind::Errno;
    int error = 0;
    int atCall = 0;                 // index among the calls counted since Arm(), from 0
    std::optional<FileCall> onlyOf; // count only calls of this kind
    bool persistent = false;        // every counted call from atCall on fails
};

class FaultInjector {
public:
    FaultInjector();
    ~FaultInjector();
    FaultInjector(const FaultInjector &) = delete;
    FaultInjector &operator=(const FaultInjector &) = delete;

    // Clears the log and starts counting afresh with `fault` armed.
    void Arm(const Fault &fault);
    // Clears the log and counts without injecting anything.
    void CountOnly();
    // Stops injecting; calls are still logged.
    void Disarm();

    const std::vector<LoggedCall> &Log() const;
    int CallsCounted() const;
    int FaultsInjected() const;
    bool AnyFailedCall(FileCall call, const std::string &path) const;
};

// A one-line description of a fault, for failure messages.
std::string Describe(const Fault &fault);

} // namespace Reliability
