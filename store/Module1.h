// Module1: the state every window shares and the operations on the note
// file. Plain C++; no window code lives here.
#pragma once

#include "Note.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Module1 {

// One note. Text is UTF-8; line breaks in DM are CR LF, as in the file.
// After ReadRec each field holds its decoded bytes, filler spaces included.
struct FunRec {
    std::string BT;  // title, 100 bytes in the file
    std::string App; // scope code "0", "1" or "2", 1 byte in the file
    std::string DM;  // code or explanation, 10000 bytes in the file
};

using ::StoreErrc;
using ::StoreError;

// Shared state. Record numbers and the count are 16-bit signed.
extern std::string DataFile;    // full path of Function.ddt
extern int FileNo;              // descriptor of the open data file, -1 when none was opened
extern std::int16_t RecCount;   // records in the data file
extern std::int16_t RecNo;      // current record, from 1
extern bool AddMode;            // true while frmInORedit adds records
extern FunRec Rec;              // the one record buffer
extern bool ReadOnly;           // the data file could only be opened for reading
extern bool RestoredFromScratch; // the last Fopen restored notes left in Fdele.tmp

// Directory that holds the running executable (from /proc/self/exe).
std::string ProgramDirectory();

// dir + "/" (unless it already ends in "/") + name.
std::string PathInDirectory(const std::string &dir, const std::string &name);

// Start-up: sets DataFile beside the executable, then calls showMainWindow.
void Main(const std::function<void()> &showMainWindow);

// Opens DataFile for reading and writing (creating it empty when missing;
// read-only when that is all the file allows), takes an exclusive lock and
// counts the records. When DataFile is missing but Fdele.tmp exists beside
// it, the notes of an interrupted delete are restored first. Once the lock
// is held, a save that was interrupted (its journal Fsave.tmp is still
// there) is rolled back; a read-only open leaves the journal alone.
StoreError Fopen();

// Closes the data file. FileNo keeps its value.
void Fclose();

// Reads record n (1 <= n <= RecCount) into Rec. The missing bytes of a
// counted short last record read as spaces.
StoreError ReadRec(int n);

// Calls onTitle(n, title) for records first..last in order, title decoded
// but not trimmed. Reads the titles only, in large blocks.
StoreError ReadTitles(int first, int last,
                      const std::function<void(int n, const std::string &title)> &onTitle);

// Writes Rec over record n and flushes it to disk. The bytes it replaces
// go first into the journal Fsave.tmp beside DataFile, which is removed
// once the record is on disk, so a crash at any instant leaves the old or
// the new record. On failure the old record is put back.
StoreError WriteRec(int n);

// Writes Rec as record RecCount + 1 and flushes it, journaled as WriteRec
// is; on success RecCount grows by one and RecNo is the new record. On
// failure both keep their values and no partial record is left behind
// (should even putting the old bytes back fail, the journal takes them
// back at the next change or the next Fopen).
StoreError AppendRec();

// Removes record n; later records move up one place. The file is rewritten
// into Fdele.tmp, flushed, and renamed over DataFile in one step. On
// failure DataFile is unchanged and stays open.
StoreError DeleteRec(int n);

} // namespace Module1
