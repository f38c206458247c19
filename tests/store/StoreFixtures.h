// Small helpers for the store tests that build their fixture files on
// disk: a temporary folder tree, whole-file reads and writes, records.
#pragma once

#include "FileOps.h"
#include "Note.h"
#include "RecordFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace StoreFixtures {

class TempTree
{
public:
    TempTree()
    {
        char name[] = "/tmp/kodrell-safety-XXXXXX";
        if (::mkdtemp(name) != nullptr)
            m_root = name;
    }
    ~TempTree()
    {
        if (m_root.empty())
            return;
        ::nftw(m_root.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
            ::chmod(p, 0700);
            return 0;
        }, 16, FTW_PHYS);
        ::nftw(m_root.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
            return ::remove(p);
        }, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    const std::string &root() const { return m_root; }
    std::string path(const std::string &relative) const { return m_root + "/" + relative; }
    std::string folder(const std::string &relative) const
    {
        const std::string p = path(relative);
        ::mkdir(p.c_str(), 0700);
        return p;
    }

private:
    std::string m_root;
};

inline std::string readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Compares file contents without printing megabytes when they differ.
inline ::testing::AssertionResult sameBytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size()
                                         << ", first difference at byte " << at;
}

inline bool exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline bool isSymlink(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> namesIn(const std::string &folder);

// A record whose title, scope and body are plain ASCII text.
inline std::string record(const std::string &title, char scope = '0', char bodyFill = 'b')
{
    return RecordFormat::encodeRecord(Note{title, std::string(1, scope), std::string(300, bodyFill)});
}

// The path an open descriptor names, from /proc.
inline std::string pathOfDescriptor(int fd)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
}

inline bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Puts the POSIX calls back into the fault seam at the end of each test.
class SeamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FileOps::reset();
        ASSERT_FALSE(tree.root().empty()) << "mkdtemp failed";
    }
    void TearDown() override { FileOps::reset(); }

    TempTree tree;
};

} // namespace StoreFixtures
