/*
 * Creates a uniquely named folder, hands out paths inside it, and deletes the tree in the
 * destructor. The path is made canonical once, in the constructor, and the other methods build on
 * it. snapshot and restore work through the FileBytes helpers, so a failed read or write there
 * throws.
 */
#include "TemporaryFolder.h"

#include "FileBytes.h"
#include "NoteFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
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

// Adds owner access and keeps the other bits: 0555 becomes 0755. FTW_DNR marks a folder that could
// not be read, which needs this before the second walk can enter it.
int makeWritable(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D || type == FTW_DNR)
        ::chmod(path, (st->st_mode & 07777) | 0700);
    return 0;
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    // A nonzero result would stop the walk, so one entry that cannot be removed does not keep the
    // rest.
    return 0;
}

} // namespace

TemporaryFolder::TemporaryFolder(const std::string &tag)
{
    // mkdtemp overwrites the six X's in place, so `pattern` must be modifiable and holds the real
    // name afterwards.
    std::string pattern = temporaryRoot() + "/kodrell-" + tag + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a folder from " + pattern + ": " + std::strerror(errno));
    m_path = canonicalPath(pattern);
}

// The first walk meets a folder before its contents, to open it up; the second, with FTW_DEPTH,
// meets it after them, since only an empty folder can be removed.
TemporaryFolder::~TemporaryFolder()
{
    // A test may have taken a folder's write permission away. Links are
    // removed, never followed.
    ::nftw(m_path.c_str(), makeWritable, 16, FTW_PHYS);
    ::nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

const std::string &TemporaryFolder::path() const
{
    return m_path;
}

std::string TemporaryFolder::filePath(const std::string &name) const
{
    return m_path + "/" + name;
}

std::string TemporaryFolder::subfolder(const std::string &name) const
{
    const std::string path = filePath(name);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the folder " + path + ": " + std::strerror(errno));
    return path;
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
    for (const std::string &name : namesIn(m_path))
        removeFileIfPresent(filePath(name));
}

std::map<std::string, std::string> TemporaryFolder::snapshot() const
{
    std::map<std::string, std::string> files;
    // A file that is gone by the time it is read is left out.
    for (const std::string &name : namesIn(m_path))
        if (const std::optional<std::string> bytes = readFileBytes(filePath(name)))
            files[name] = *bytes;
    return files;
}

void TemporaryFolder::restore(const std::map<std::string, std::string> &files) const
{
    // Files missing from the set must go first, as the loop writes only those named in it. The
    // files are created anew, so descriptors opened earlier still refer to the old ones.
    clear();
    for (const auto &[name, bytes] : files)
        writeFileBytes(filePath(name), bytes);
}

} // namespace TestSupport
