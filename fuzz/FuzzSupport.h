// What the fuzz targets share: checks that abort, so that libFuzzer keeps
// the input that broke an invariant, and a private scratch folder for the
// targets that work on real files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Fuzz {

// Prints what broke and where, then aborts.
[[noreturn]] void fail(const char *what, const char *file, int line);

// An invariant of the code under test. Stays on in every build type.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::Fuzz::fail(#condition, __FILE__, __LINE__);                                                              \
    } while (false)

// Two byte strings that must be equal; the message tells where they part.
void checkSame(std::string_view actual, std::string_view expected, const char *what, const char *file, int line);
#define FUZZ_CHECK_SAME(actual, expected)                                                                              \
    ::Fuzz::checkSame((actual), (expected), #actual " == " #expected, __FILE__, __LINE__)

// The input cut at every occurrence of `separator`; an input without one
// is one part. Missing parts read as empty.
std::vector<std::string_view> splitParts(std::string_view input, std::string_view separator, std::size_t maxParts);
std::string_view part(const std::vector<std::string_view> &parts, std::size_t index);

// A notes file from a compact description: records separated by 1D 1D,
// each padded with spaces or cut to 10101 bytes, at most `maxRecords` of
// them; the last one cut or padded to `lastLength` bytes when given.
constexpr std::string_view kRecordSeparator = "\x1D\x1D";
std::string notesFileFromPieces(std::string_view pieces, std::size_t maxRecords,
                                std::optional<std::size_t> lastLength = std::nullopt);

// A folder of its own for this process, in KODRELL_FUZZ_SCRATCH when that
// is set, else on tmpfs (/dev/shm) when there is one, so that the flushes
// cost nothing; removed at exit (an aborted run leaves it behind).
class ScratchFolder
{
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const;
    void empty() const; // removes every file in it
    std::vector<std::string> fileNames() const;

private:
    std::string m_path;
};

bool writeFile(const std::string &path, std::string_view bytes);
// The whole file, or nothing when it does not exist.
std::optional<std::string> readFile(const std::string &path);
bool fileExists(const std::string &path);

// A first difference of two byte strings, for the message of a failed check.
std::string firstDifference(std::string_view actual, std::string_view expected);

} // namespace Fuzz
