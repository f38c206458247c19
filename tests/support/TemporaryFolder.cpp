#include "TemporaryFolder.h"

#include "FileBytes.h"
#include "NoteFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace TestSupport {

namespace {

std::string temporaryRoot()
{
    if (::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::string canonicalPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::vector<std::string> fileNamesIn(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

} // namespace

TemporaryFolder::TemporaryFolder(const std::string &tag)
{
    std::string pattern = temporaryRoot() + "/kodrell-" + tag + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a folder from " + pattern + ": " + std::strerror(errno));
    m_path = canonicalPath(pattern);
}

TemporaryFolder::~TemporaryFolder()
{
    // A test may have taken the folder's write permission away.
    ::chmod(m_path.c_str(), 0700);
    for (const std::string &name : fileNamesIn(m_path))
        ::unlink(filePath(name).c_str());
    ::rmdir(m_path.c_str());
}

const std::string &TemporaryFolder::path() const
{
    return m_path;
}

std::string TemporaryFolder::filePath(const std::string &name) const
{
    return m_path + "/" + name;
}

std::string TemporaryFolder::notesPath() const
{
    return filePath(NoteFile::kNotesName);
}

std::string TemporaryFolder::scratchPath() const
{
    return filePath(NoteFile::kScratchName);
}

std::string TemporaryFolder::journalPath() const
{
    return filePath(NoteFile::kJournalName);
}

void TemporaryFolder::clear() const
{
    for (const std::string &name : fileNamesIn(m_path))
        removeFileIfPresent(filePath(name));
}

std::map<std::string, std::string> TemporaryFolder::snapshot() const
{
    std::map<std::string, std::string> files;
    for (const std::string &name : fileNamesIn(m_path))
        if (const std::optional<std::string> bytes = readFileBytes(filePath(name)))
            files[name] = *bytes;
    return files;
}

void TemporaryFolder::restore(const std::map<std::string, std::string> &files) const
{
    clear();
    for (const auto &[name, bytes] : files)
        writeFileBytes(filePath(name), bytes);
}

} // namespace TestSupport
