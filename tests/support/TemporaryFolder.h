// A fresh, empty folder for one test, removed with everything in it when
// the test is done.
#pragma once

#include <map>
#include <string>

namespace TestSupport {

class TemporaryFolder
{
public:
    // Made under a tmpfs when one is writable (fsync is cheap there and a
    // killed process keeps its page cache, so nothing is faked), else under
    // TMPDIR. The tag goes into the folder's name. Throws std::runtime_error
    // when no folder can be made.
    explicit TemporaryFolder(const std::string &tag = "test");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    const std::string &path() const; // canonical, without a trailing slash
    std::string filePath(const std::string &name) const;
    // Makes the folder `name` inside (mode 0700) and returns its path.
    std::string subfolder(const std::string &name) const;
    std::string notesPath() const;   // Function.ddt
    std::string scratchPath() const; // Fdele.tmp
    std::string journalPath() const; // Fsave.tmp

    // Removes every file in the folder (not in its subfolders).
    void clear() const;
    // Every file in the folder by name, and putting such a set back (the
    // folder then holds exactly those files).
    std::map<std::string, std::string> snapshot() const;
    void restore(const std::map<std::string, std::string> &files) const;

private:
    std::string m_path;
};

} // namespace TestSupport
