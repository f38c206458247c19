// What other programs do to a notes file behind Kodrell's back, with the
// plain system calls (never through the store's FileOps table) and
// without its lock: a sync tool or an editor that writes a new file and
// renames it over the name, a user who appends another file with cat, a
// tool that cuts a file or changes bytes where they lie. A change where
// the file lies gets the modification time back that the file had before,
// as sync tools that keep the source's time do, so that only the length
// and the change time can tell.
// A failure throws std::runtime_error.
#pragma once

#include <string>

namespace TestSupport {

// Writes `bytes` to a new file beside `path` and renames it over `path`.
void replaceByRename(const std::string &path, const std::string &bytes);

// Appends `bytes` to the file, as `cat other >> path` does.
void appendToFile(const std::string &path, const std::string &bytes);

// Cuts the file to `length` bytes.
void truncateFile(const std::string &path, long length);

// Writes `bytes` at `offset` of the file, where it lies, and sets its
// modification time back. It waits a few clock ticks first: a change of
// the same length within the tick of the store's last look cannot be
// seen, and no person or sync tool is that quick after a save.
void overwriteInPlace(const std::string &path, long offset, const std::string &bytes);

} // namespace TestSupport
