// Files as the tests see them: whole-file reads and writes that bypass the
// store, and what the system says about a file and the test process.
// A failure other than a missing file throws std::runtime_error, so that a
// broken fixture never passes for a store fault in either test framework.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// The file's bytes, or nothing when it does not exist.
std::optional<std::string> readFileBytes(const std::string &path);

// Creates or replaces the file with exactly these bytes (mode 0644).
void writeFileBytes(const std::string &path, const std::string &bytes);

void removeFileIfPresent(const std::string &path);

// True when the name exists, as a dangling link too.
bool pathExists(const std::string &path);
bool isSymbolicLink(const std::string &path);

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> namesIn(const std::string &folder);

// The file's length, or -1 when it does not exist.
std::int64_t fileLength(const std::string &path);

// True when another open file description cannot take the file's exclusive
// lock now, as when a store holds it.
bool isLockedElsewhere(const std::string &path);

// True while `fd` is an open descriptor of the file at `path`.
bool descriptorRefersTo(int fd, const std::string &path);

// Number of descriptors this process has open.
int openDescriptorCount();

// A non-negative integer from the environment, or `fallback` when the
// variable is unset or not such a number.
std::int64_t environmentNumber(const char *name, std::int64_t fallback);

} // namespace TestSupport
