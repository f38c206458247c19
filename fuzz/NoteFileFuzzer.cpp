// A notes file of any content, with a leftover Fdele.tmp and Fsave.tmp
// beside it, goes through what a user does with it: open, list every
// title, read every record, edit one, append one, delete one, reopen. The
// file is compared after every step with what the step may make of it.
//
// Input: an 8-byte header, then parts separated by 1E 1E:
//   notes file, Fdele.tmp, Fsave.tmp, the note that is written, extra bytes.
// Header bytes:
//   0  bit 0 no notes file, bit 1 notes part taken as the file's bytes
//      verbatim, bit 2 Fdele.tmp present, bit 3 Fsave.tmp present,
//      bit 4 the last record of each file is cut to the tail length
//   1  how Fsave.tmp is made (JournalKind, modulo its count); a sealed
//      journal's part holds the old length, start and number of old bytes
//      (4 bytes each, little-endian), the old bytes and the new bytes
//   2  record to edit, 3 record to delete (modulo the count)
//   4  the change a crash interrupts (modulo 3) and the file call, counted
//      from 0 among those that change something, at which it crashes (/ 3)
//   5  how much of the write the crash cuts keeps, in 256ths
//   6, 7  tail length, little-endian, modulo 10101
// A file part is a list of records separated by 1D 1D, each padded with
// spaces or cut to 10101 bytes.
#include "FuzzSupport.h"
#include "Utf8.h"

#include "FileOps.h"
#include "NoteFile.h"
#include "RecordFormat.h"
#include "SaveJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Fuzz::part;
using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

constexpr std::string_view kPartSeparator = "\x1E\x1E";
constexpr std::size_t kMaxRecordsPerPart = 8;
constexpr std::size_t kHeaderLength = 8;

enum class JournalKind {
    Raw,         // the Fsave.tmp part as it stands
    Sealed,      // a well-formed journal of a region read from the Fsave.tmp part
    Interrupted, // what a crash in the middle of a change leaves
    Damaged,     // the same, then the journal cut short or one byte changed
    Foreign,     // the same, then the notes file changed where the journal points
    Count,
};

enum class Change { Edit, Append, Delete };

struct Plan {
    bool notesPresent = true;
    bool notesVerbatim = false;
    bool scratchPresent = false;
    bool journalPresent = false;
    bool cutLastRecord = false;
    JournalKind journal = JournalKind::Raw;
    unsigned editPick = 0;
    unsigned deletePick = 0;
    Change interrupted = Change::Edit;
    int crashCall = 0;
    unsigned crashKeep = 0;
    int tailLength = 0;

    std::string_view notesPart, scratchPart, journalPart, notePart, extraPart;
};

Plan readPlan(std::string_view input)
{
    unsigned char h[kHeaderLength] = {};
    std::copy_n(input.begin(), std::min(input.size(), kHeaderLength), h);
    input.remove_prefix(std::min(input.size(), kHeaderLength));
    Plan plan;
    plan.notesPresent = !(h[0] & 1);
    plan.notesVerbatim = h[0] & 2;
    plan.scratchPresent = h[0] & 4;
    plan.journalPresent = h[0] & 8;
    plan.cutLastRecord = h[0] & 16;
    plan.journal = static_cast<JournalKind>(h[1] % static_cast<int>(JournalKind::Count));
    plan.editPick = h[2];
    plan.deletePick = h[3];
    plan.interrupted = static_cast<Change>(h[4] % 3);
    plan.crashCall = h[4] / 3;
    plan.crashKeep = h[5];
    plan.tailLength = (h[6] | (h[7] << 8)) % kRecordLength;
    const auto parts = Fuzz::splitParts(input, kPartSeparator, 5);
    plan.notesPart = part(parts, 0);
    plan.scratchPart = part(parts, 1);
    plan.journalPart = part(parts, 2);
    plan.notePart = part(parts, 3);
    plan.extraPart = part(parts, 4);
    return plan;
}

std::string fileFromPart(std::string_view bytes, const Plan &plan)
{
    return Fuzz::notesFileFromPieces(bytes, kMaxRecordsPerPart,
                                     plan.cutLastRecord ? std::optional<std::size_t>(plan.tailLength) : std::nullopt);
}

// The title (up to 120 bytes, any bytes, not always UTF-8), scope byte and
// body of the note that the edit and the append write.
Note noteFromPart(std::string_view bytes)
{
    Note note;
    note.scope = std::string(bytes.substr(0, 1));
    bytes.remove_prefix(std::min<std::size_t>(bytes.size(), 1));
    note.title = std::string(bytes.substr(0, 120));
    bytes.remove_prefix(std::min<std::size_t>(bytes.size(), 120));
    note.body = std::string(bytes);
    return note;
}

// What the notes file must hold: the same changes applied to its bytes.
class ExpectedFile
{
public:
    explicit ExpectedFile(std::string bytes = {})
        : m_bytes(std::move(bytes))
    {}

    const std::string &bytes() const { return m_bytes; }
    int count() const
    {
        return static_cast<int>(RecordFormat::countRecords(static_cast<std::int64_t>(m_bytes.size())));
    }

    // A counted short last record reads with its missing bytes as spaces.
    std::string record(int n) const
    {
        std::string r = m_bytes.substr(std::min(m_bytes.size(), recordStart(n)), kRecordLength);
        r.resize(kRecordLength, ' ');
        return r;
    }

    void write(int n, const std::string &record)
    {
        if (m_bytes.size() < recordStart(n + 1))
            m_bytes.resize(recordStart(n + 1));
        m_bytes.replace(recordStart(n), kRecordLength, record);
    }

    // At count * 10101, over an ignored trailing piece; the missing bytes
    // of a counted short last record become spaces.
    void append(const std::string &record)
    {
        const std::size_t end = recordStart(count() + 1);
        m_bytes.resize(std::min(m_bytes.size(), end));
        m_bytes.resize(end, ' ');
        m_bytes += record;
    }

    void remove(int n)
    {
        std::string kept;
        for (int i = 1; i <= count(); ++i)
            if (i != n)
                kept += record(i);
        m_bytes = kept;
    }

private:
    static std::size_t recordStart(int n) { return static_cast<std::size_t>(RecordFormat::recordOffset(n)); }
    std::string m_bytes;
};

int pick(unsigned choice, int count)
{
    return static_cast<int>(choice % static_cast<unsigned>(count)) + 1;
}

// A crash: from the planned call on, nothing that changes a file happens
// any more. The call the crash falls on writes only its first bytes.
struct Crash {
    int callsBeforeCrash = 0;
    unsigned keep = 0;
    bool happened = false;
};
// The fault seam takes plain function pointers: the crash in progress can
// only live here.
Crash g_crash;

bool crashNow()
{
    if (g_crash.happened)
        return true;
    if (g_crash.callsBeforeCrash-- > 0)
        return false;
    g_crash.happened = true;
    return true;
}

template<typename Result>
Result crashed()
{
    errno = EIO;
    return Result(-1);
}

ssize_t crashingPwrite(int fd, const void *buf, size_t count, off_t offset)
{
    const bool first = !g_crash.happened;
    if (!crashNow())
        return ::pwrite(fd, buf, count, offset);
    if (first)
        (void)!::pwrite(fd, buf, count * g_crash.keep / 256, offset);
    return crashed<ssize_t>();
}
int crashingOpen(const char *path, int flags, mode_t mode)
{
    if ((flags & (O_CREAT | O_TRUNC)) && crashNow())
        return crashed<int>();
    return ::open(path, flags, mode);
}
int crashingFsync(int fd)
{
    return crashNow() ? crashed<int>() : ::fsync(fd);
}
int crashingFtruncate(int fd, off_t length)
{
    return crashNow() ? crashed<int>() : ::ftruncate(fd, length);
}
int crashingRename(const char *from, const char *to)
{
    return crashNow() ? crashed<int>() : ::rename(from, to);
}
int crashingUnlink(const char *path)
{
    return crashNow() ? crashed<int>() : ::unlink(path);
}
int crashingExchange(const char *a, const char *b)
{
    return crashNow() ? crashed<int>() : ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

void armCrash(int callsBeforeCrash, unsigned keep)
{
    g_crash = Crash{callsBeforeCrash, keep, false};
    FileOps::ops.pwrite = crashingPwrite;
    FileOps::ops.open = crashingOpen;
    FileOps::ops.fsync = crashingFsync;
    FileOps::ops.ftruncate = crashingFtruncate;
    FileOps::ops.rename = crashingRename;
    FileOps::ops.unlink = crashingUnlink;
    FileOps::ops.exchange = crashingExchange;
}

class Session
{
public:
    Session(const Fuzz::ScratchFolder &folder, const Plan &plan)
        : m_folder(folder)
        , m_plan(plan)
        , m_notesPath(folder.file(NoteFile::kNotesName))
        , m_scratchPath(folder.file(NoteFile::kScratchName))
        , m_journalPath(folder.file(NoteFile::kJournalName))
        , m_note(noteFromPart(plan.notePart))
        , m_file(m_notesPath)
    {}

    void run()
    {
        m_folder.empty();
        const std::string notes =
            m_plan.notesVerbatim ? std::string(m_plan.notesPart) : fileFromPart(m_plan.notesPart, m_plan);
        const std::string scratch = fileFromPart(m_plan.scratchPart, m_plan);
        if (m_plan.scratchPresent)
            FUZZ_CHECK(Fuzz::writeFile(m_scratchPath, scratch));

        switch (m_plan.journal) {
        case JournalKind::Raw:
        case JournalKind::Sealed:
            placeFiles(notes);
            checkInspectChangesNothing();
            openAfterLeftoverJournal(m_plan.notesPresent ? notes : m_plan.scratchPresent ? scratch : std::string());
            break;
        case JournalKind::Interrupted: openAfterInterruptedChange(notes); break;
        case JournalKind::Damaged: openAfterDamagedJournal(notes); break;
        case JournalKind::Foreign: openAfterForeignJournal(notes); break;
        case JournalKind::Count: break;
        }
        useLikeAUser();
    }

private:
    void placeFiles(const std::string &notes)
    {
        if (m_plan.notesPresent)
            FUZZ_CHECK(Fuzz::writeFile(m_notesPath, notes));
        if (m_plan.journalPresent)
            FUZZ_CHECK(Fuzz::writeFile(m_journalPath, leftoverJournal()));
    }

    std::string leftoverJournal() const
    {
        if (m_plan.journal == JournalKind::Raw)
            return std::string(m_plan.journalPart);
        std::string_view fields = m_plan.journalPart;
        auto number = [&fields] {
            std::int64_t value = 0;
            for (int i = 0; i < 4 && !fields.empty(); ++i) {
                value |= std::int64_t(static_cast<unsigned char>(fields[0])) << (8 * i);
                fields.remove_prefix(1);
            }
            return value;
        };
        // Old length, start, the number of old bytes, the old bytes, then
        // the bytes the save writes.
        const std::int64_t oldLength = number();
        const std::int64_t start = number();
        const auto saved = std::min<std::size_t>(static_cast<std::size_t>(number()), fields.size());
        const std::string oldBytes(fields.substr(0, saved));
        return SaveJournal::encode(SaveJournal::describeSave(oldLength, start, oldBytes, fields.substr(saved)));
    }

    // Reading without the lock touches nothing, leftovers included.
    void checkInspectChangesNothing()
    {
        if (!m_plan.notesPresent)
            return;
        const std::optional<std::string> notes = Fuzz::readFile(m_notesPath);
        const std::optional<std::string> journal = Fuzz::readFile(m_journalPath);
        NoteFile inspected(m_notesPath);
        const StoreError opened = inspected.open(NoteFile::OpenMode::Inspect);
        FUZZ_CHECK(!opened);
        const ExpectedFile expected(*notes);
        FUZZ_CHECK(inspected.count() == expected.count());
        for (int n = 1; n <= inspected.count(); ++n) {
            std::string bytes;
            FUZZ_CHECK(!inspected.readRecordBytes(n, &bytes));
            FUZZ_CHECK_SAME(bytes, expected.record(n));
        }
        inspected.close();
        FUZZ_CHECK(Fuzz::readFile(m_notesPath) == notes);
        FUZZ_CHECK(Fuzz::readFile(m_journalPath) == journal);
    }

    // A leftover journal may roll back the region it names, and only when
    // the file's length is one its save could have left; a journal that
    // does not decode changes nothing.
    void openAfterLeftoverJournal(const std::string &notes)
    {
        const std::optional<std::string> journal = Fuzz::readFile(m_journalPath);
        openForEditing();
        if (!m_plan.notesPresent && m_plan.scratchPresent)
            FUZZ_CHECK(m_file.restoredFromScratch());
        const std::string after = currentNotes();
        const std::optional<SaveJournal::Region> region = journal ? SaveJournal::decode(*journal) : std::nullopt;
        if (after != notes) {
            FUZZ_CHECK(region.has_value());
            FUZZ_CHECK(couldBeLeftBy(*region, static_cast<std::int64_t>(notes.size())));
            FUZZ_CHECK_SAME(after, rolledBack(notes, *region));
        }
        m_expected = ExpectedFile(after);
    }

    static bool couldBeLeftBy(const SaveJournal::Region &region, std::int64_t length)
    {
        return length >= region.oldLength && length <= std::max(region.oldLength, region.writeEnd());
    }

    static std::string rolledBack(std::string file, const SaveJournal::Region &region)
    {
        const auto start = static_cast<std::size_t>(region.start);
        if (file.size() < start + region.oldBytes.size())
            file.resize(start + region.oldBytes.size());
        file.replace(start, region.oldBytes.size(), region.oldBytes);
        if (region.mayGrowFile() && static_cast<std::int64_t>(file.size()) > region.oldLength)
            file.resize(static_cast<std::size_t>(region.oldLength));
        return file;
    }

    // Runs the planned change with a crash at the planned call and returns
    // the file as the change would leave it. The old and the new file are
    // the only ones a recovery may bring back.
    struct Interruption {
        std::string before;
        std::string after;
        std::int64_t start = 0; // where the change writes
        std::string written;    // what it writes there
        bool reportedDone = false;
    };

    Interruption interruptChange(const std::string &notes)
    {
        FUZZ_CHECK(Fuzz::writeFile(m_notesPath, notes));
        openForEditing();
        Interruption change;
        change.before = currentNotes();
        ExpectedFile expected(change.before);
        const std::string record = RecordFormat::encodeRecord(m_note);
        Change what = m_plan.interrupted;
        if (expected.count() == 0 || (what == Change::Delete && m_plan.journal == JournalKind::Foreign))
            what = expected.count() == 0 ? Change::Append : Change::Edit;

        armCrash(m_plan.crashCall, m_plan.crashKeep);
        StoreError e;
        if (what == Change::Edit) {
            const int n = pick(m_plan.editPick, expected.count());
            change.start = RecordFormat::recordOffset(n);
            change.written = record;
            e = m_file.write(n, m_note);
            expected.write(n, record);
        } else if (what == Change::Append) {
            const auto end = static_cast<std::size_t>(RecordFormat::recordOffset(expected.count() + 1));
            change.start = static_cast<std::int64_t>(std::min(change.before.size(), end));
            expected.append(record);
            change.written = expected.bytes().substr(static_cast<std::size_t>(change.start));
            e = m_file.append(m_note);
        } else {
            e = m_file.remove(pick(m_plan.deletePick, expected.count()));
            expected.remove(pick(m_plan.deletePick, expected.count()));
        }
        FileOps::reset();
        m_file.close();
        change.after = expected.bytes();
        change.reportedDone = !e;
        return change;
    }

    void openAfterInterruptedChange(const std::string &notes)
    {
        const Interruption change = interruptChange(notes);
        openForEditing();
        const std::string now = currentNotes();
        if (change.reportedDone)
            FUZZ_CHECK_SAME(now, change.after);
        else if (now != change.after)
            FUZZ_CHECK_SAME(now, change.before);
        m_expected = ExpectedFile(now);
    }

    // A journal cut short or with a changed byte is not applied: the file
    // stays as the crash left it.
    void openAfterDamagedJournal(const std::string &notes)
    {
        interruptChange(notes);
        std::optional<std::string> journal = Fuzz::readFile(m_journalPath);
        if (journal && !journal->empty()) {
            const std::string_view how = m_plan.extraPart;
            const unsigned at = (how.size() > 1 ? static_cast<unsigned char>(how[1]) : 0)
                | (how.size() > 2 ? static_cast<unsigned char>(how[2]) << 8 : 0);
            if (how.empty() || how[0] & 1)
                journal->resize(at % journal->size());
            else
                (*journal)[at % journal->size()] ^= static_cast<char>(how.size() > 3 ? how[3] | 1 : 1);
            FUZZ_CHECK(Fuzz::writeFile(m_journalPath, *journal));
        }
        const std::string left = *Fuzz::readFile(m_notesPath);
        openForEditing();
        FUZZ_CHECK_SAME(currentNotes(), left);
        m_expected = ExpectedFile(left);
    }

    // The notes file is replaced by another one of the same length whose
    // bytes where the journal points are not what the interrupted save left
    // there (neither the old nor the new byte at some place): the journal
    // is not this file's and must not be applied. Past the old length a
    // zero byte is what a crash may leave too, and the bytes of the sector
    // the file ends in the middle of cannot be vouched for by the journal:
    // neither tells a foreign file.
    void openAfterForeignJournal(const std::string &notes)
    {
        const Interruption change = interruptChange(notes);
        if (!Fuzz::fileExists(m_journalPath)) {
            openForEditing();
            m_expected = ExpectedFile(currentNotes());
            return;
        }
        std::string other = *Fuzz::readFile(m_notesPath);
        const auto start = static_cast<std::size_t>(change.start);
        const std::size_t end = std::min(other.size(), start + change.written.size());
        const std::size_t oldLength = change.before.size();
        const bool endsInSector = end < start + change.written.size();
        const std::size_t lastSector = other.size() / SaveJournal::kSectorSize * SaveJournal::kSectorSize;
        bool foreign = false;
        for (std::size_t i = start; i < end; ++i) {
            const std::size_t k = i - start;
            other[i] = k < m_plan.extraPart.size() ? m_plan.extraPart[k] : ' ';
            const bool added = i >= oldLength;
            const bool couldBeLeft = (!added && other[i] == change.before[i]) || other[i] == change.written[k]
                || (added && (other[i] == '\0' || (endsInSector && i >= lastSector)));
            foreign = foreign || !couldBeLeft;
        }
        FUZZ_CHECK(Fuzz::writeFile(m_notesPath, other));
        openForEditing();
        const std::string now = currentNotes();
        if (foreign)
            FUZZ_CHECK_SAME(now, other);
        else if (now != other)
            FUZZ_CHECK_SAME(now, change.before);
        m_expected = ExpectedFile(now);
    }

    void openForEditing()
    {
        const StoreError opened = m_file.open(NoteFile::OpenMode::Edit);
        FUZZ_CHECK(!opened);
        FUZZ_CHECK(!m_file.isReadOnly());
        // Whatever the journal held, it is gone or can roll nothing back.
        const std::optional<std::string> journal = Fuzz::readFile(m_journalPath);
        FUZZ_CHECK(!journal || journal->empty());
    }

    std::string currentNotes() const
    {
        const std::optional<std::string> bytes = Fuzz::readFile(m_notesPath);
        FUZZ_CHECK(bytes.has_value());
        return *bytes;
    }

    void checkFileIsExpected() const
    {
        FUZZ_CHECK(m_file.count() == m_expected.count());
        FUZZ_CHECK_SAME(currentNotes(), m_expected.bytes());
    }

    void useLikeAUser()
    {
        checkFileIsExpected();
        listTitles();
        readEveryRecord();
        const std::string record = RecordFormat::encodeRecord(m_note);
        if (m_expected.count() > 0) {
            const int n = pick(m_plan.editPick, m_expected.count());
            FUZZ_CHECK(!m_file.write(n, m_note));
            m_expected.write(n, record);
            checkFileIsExpected();
            checkReadsBack(n, record);
        }
        if (m_expected.count() < RecordFormat::kMaxRecords) {
            FUZZ_CHECK(!m_file.append(m_note));
            m_expected.append(record);
            checkFileIsExpected();
            checkReadsBack(m_expected.count(), record);
        }
        if (m_expected.count() > 0) {
            const int n = pick(m_plan.deletePick, m_expected.count());
            FUZZ_CHECK(!m_file.remove(n));
            m_expected.remove(n);
            checkFileIsExpected();
            FUZZ_CHECK(!Fuzz::fileExists(m_scratchPath));
        }
        m_file.close();

        openForEditing();
        checkFileIsExpected();
        readEveryRecord();
        m_file.close();
        FUZZ_CHECK(!Fuzz::fileExists(m_journalPath));
    }

    // Every title, then the run between the records to edit and delete.
    void listTitles() const
    {
        listTitles(1, m_file.count());
        if (m_file.count() > 0) {
            const int a = pick(m_plan.editPick, m_file.count());
            const int b = pick(m_plan.deletePick, m_file.count());
            listTitles(std::min(a, b), std::max(a, b));
        }
    }

    void listTitles(int first, int last) const
    {
        int next = first;
        const StoreError listed = m_file.readTitles(first, last, [&](int n, const std::string &title) {
            FUZZ_CHECK(n == next);
            ++next;
            FUZZ_CHECK(TestSupport::isWellFormedUtf8(title));
            FUZZ_CHECK_SAME(RecordFormat::encodeField(title, kTitleWidth), m_expected.record(n).substr(0, kTitleWidth));
        });
        FUZZ_CHECK(!listed);
        FUZZ_CHECK(next == last + 1);
    }

    void readEveryRecord() const
    {
        for (int n = 1; n <= m_file.count(); ++n)
            checkReadsBack(n, m_expected.record(n));
    }

    // A record reads as its bytes, and its decoded note encodes back to them.
    void checkReadsBack(int n, const std::string &record) const
    {
        std::string bytes;
        FUZZ_CHECK(!m_file.readRecordBytes(n, &bytes));
        FUZZ_CHECK_SAME(bytes, record);
        Note note;
        FUZZ_CHECK(!m_file.read(n, &note));
        FUZZ_CHECK_SAME(RecordFormat::encodeRecord(note), record);
    }

    const Fuzz::ScratchFolder &m_folder;
    const Plan &m_plan;
    const std::string m_notesPath;
    const std::string m_scratchPath;
    const std::string m_journalPath;
    const Note m_note;
    NoteFile m_file;
    ExpectedFile m_expected;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const Fuzz::ScratchFolder folder;
    const Plan plan = readPlan(std::string_view(reinterpret_cast<const char *>(data), size));
    Session(folder, plan).run();
    return 0;
}
