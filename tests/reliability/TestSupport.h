// Helpers shared by the reliability tests: scratch directories on a fast
// file system, whole-file reads and writes that bypass the store, note
// records with recognisable content, and the store's open/closed state.
#pragma once

#include "Module1.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Reliability {

inline const char *const kDataFileName = "Function.ddt";
inline const char *const kScratchFileName = "Fdele.tmp";
inline const char *const kJournalFileName = "Fsave.tmp";

// A fresh, empty directory under a tmpfs when one is writable (fsync is
// cheap there and a killed process keeps its page cache, so nothing is
// faked), else under TMPDIR. Removed with its files on destruction.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string &tag);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;

    const std::string &Path() const { return m_path; }
    std::string File(const std::string &name) const;
    std::string DataFile() const { return File(kDataFileName); }
    std::string ScratchFile() const { return File(kScratchFileName); }
    std::string JournalFile() const { return File(kJournalFileName); }
    // Removes every file in the directory.
    void Empty() const;
    // Every file in the directory by name, and putting such a set back.
    std::map<std::string, std::string> Snapshot() const;
    void Restore(const std::map<std::string, std::string> &files) const;

private:
    std::string m_path;
};

// The file's bytes, or nothing when it does not exist. Fails the test on
// any other error.
std::optional<std::string> ReadWholeFile(const std::string &path);
void WriteWholeFile(const std::string &path, const std::string &bytes);
void RemoveFileIfPresent(const std::string &path);

// One record's 10101 bytes, encoded as the store writes them.
std::string EncodeRecord(const Module1::FunRec &rec);
std::string JoinRecords(const std::vector<std::string> &records);

// A note whose title and body carry its serial number throughout, mixed
// Chinese and ASCII with CR LF line breaks. With fillBody the body runs to
// the end of its field, so any mix of two records shows in every part.
Module1::FunRec NoteRecord(int serial, bool fillBody = false);

// Where two byte strings first differ, as record number and field offset,
// for failure messages that would otherwise print ten thousand bytes.
std::string FirstDifference(const std::optional<std::string> &found, const std::optional<std::string> &expected);

// The serial number NoteRecord put into a record's title, or -1.
int SerialOfRecord(const std::string &recordBytes);

// True while Module1::FileNo refers to an open descriptor of DataFile.
bool StoreHoldsDataFile();
// Closes the data file only when the store holds it, so that a stale
// FileNo never closes somebody else's descriptor.
void CloseStoreIfOpen();

// Number of descriptors this process has open.
int OpenDescriptorCount();

// Reads a positive integer from the environment, or returns fallback.
std::int64_t EnvNumber(const char *name, std::int64_t fallback);

} // namespace Reliability
