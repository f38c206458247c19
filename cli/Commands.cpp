/*
 * Carries out the tool's commands: list, show, find, export, import and check, each as a function
 * that takes a CommandContext and returns the exit status. The reading commands open a
 * NoteSnapshot, send results to context.out and errors to context.err, and, except for check and a
 * note shown successfully, end in withUnread. An import first checks its whole input, and then
 * either only looks at the notes file or hands over to writeImport, which opens it for writing and
 * appends in one step. Store failures are turned into a message and an exit status by
 * reportStoreError. Reports give the English text first and the Chinese after it.
 */
#include "Commands.h"

#include "FileOps.h"
#include "HelperFiles.h"
#include "ImportDocument.h"
#include "Messages.h"
#include "NoteExport.h"
#include "NoteFile.h"
#include "NoteImport.h"
#include "NoteMatcher.h"
#include "NoteSnapshot.h"
#include "NoteText.h"
#include "OutputFile.h"
#include "Processors.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Cli {

namespace {

using RecordFormat::kBodyWidth;
using RecordFormat::kMaxRecords;
using RecordFormat::kScopeWidth;
using RecordFormat::kTitleWidth;

// The notes file a path names: the real file when it is a link, beside
// which the store keeps the file's own helper files.
std::string realNotesPath(const std::string &notesPath)
{
    // When the links cannot be resolved, the path is used as given, so that an error message can
    // still be made from it.
    std::string real;
    if (FileOps::resolveLinks(notesPath, &real) != 0)
        real = notesPath;
    return real;
}

// The length of the file a notes path names (a link followed), 0 when
// there is none.
std::int64_t notesFileLength(const std::string &notesPath)
{
    struct stat st {};
    // Anything but a regular file, a folder or a device for example, counts as length 0, the same
    // as a missing file.
    return ::stat(notesPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// F_OK asks whether the path is there, not whether it may be read. access follows links, so a link
// whose target is gone counts as absent.
bool exists(const std::string &path)
{
    return FileOps::ops.access(path.c_str(), F_OK) == 0;
}

// The common end of a failed store call: prints one line and returns the exit status, 3 for a file
// held by another program and 2 for the rest, so callers can return its result directly.
int reportStoreError(const CommandContext &context, const StoreError &error)
{
    Bilingual text = describeStoreError(error);
    const std::string scratch = HelperFiles::scratchPath(realNotesPath(context.notesPath));
    // The hint about the scratch file is added only when the notes file itself is missing (ENOENT)
    // and the scratch file is there. With any other failure the notes file may well exist, and
    // sending the user to the scratch file would mislead.
    if (error.code == StoreErrc::OpenFailed && error.sysErrno == ENOENT && exists(scratch)) {
        text.english +=
            "; its notes are in " + scratch + ", left by an interrupted delete: start Kodrell to bring them back";
        text.chinese += "；记录在中断的删除留下的“" + scratch + "”中，启动 Kodrell 即可恢复";
    }
    // An error that names no file of its own is put down to the notes file.
    context.err << errorLine(error.path.empty() ? context.notesPath : error.path, text) << '\n';
    return error.code == StoreErrc::Locked ? kExitInUse : kExitError;
}

// What a joined file holds past the records Kodrell can use.
Bilingual unreadText(std::int64_t unread)
{
    const std::string n = std::to_string(unread);
    return {"the file holds " + n + " more records after the 32767th, more than Kodrell can use; they were not read "
            "(export --all reads them)",
            "文件在第 32767 条之后还有 " + n + " 条记录，超出 Kodrell 能用的范围，没有读取（export --all 可以读出它们）"};
}

// The end of a reading command: records past the 32767th of a joined file
// were not read, and the user is told so plainly (exit 1 unless worse).
int withUnread(const CommandContext &context, const NoteSnapshot &notes, int code)
{
    // Only a success is lowered: kExitDone becomes kExitNothing, while an error passed in as
    // `code` comes back unchanged. With nothing unread, the code passes through and nothing is
    // printed.
    const std::int64_t unread = notes.recordsNotRead();
    if (unread == 0)
        return code;
    context.err << errorLine(context.notesPath, unreadText(unread)) << '\n';
    return code == kExitDone ? kExitNothing : code;
}

int openSnapshot(const CommandContext &context, NoteSnapshot *notes)
{
    // A StoreError tests true when it holds a failure, so the declaration in the condition both
    // opens the snapshot and catches the error. Callers in turn treat any code but kExitDone,
    // which is zero, as a reason to return.
    if (StoreError e = notes->open())
        return reportStoreError(context, e);
    return kExitDone;
}

// A record is title, scope and body in that order, at fixed widths. These three return views into
// the record without copying, so the record must outlive them. scopeOf and bodyOf need a record
// that reaches their start, since substr throws when the position is past the end.
std::string_view titleOf(std::string_view record)
{
    return record.substr(0, kTitleWidth);
}
std::string_view scopeOf(std::string_view record)
{
    return record.substr(kTitleWidth, kScopeWidth);
}
std::string_view bodyOf(std::string_view record)
{
    return record.substr(kTitleWidth + kScopeWidth, kBodyWidth);
}

// Decodes the field first and then asks whether the decoded text still carries bytes that had no
// character; the raw field alone would not tell.
bool holdsUndecodableBytes(std::string_view field)
{
    return RecordFormat::holdsRawBytes(RecordFormat::decodeField(field));
}

// "1 note", "2 notes": a count and its noun in English.
std::string counted(std::size_t n, const char *noun)
{
    // Zero takes the plural: “0 notes”, “1 note”, “2 notes”.
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// One line per problem, then a closing line with the totals. The problems are counted, not the
// notes that have them, so the first number need not be a number of notes. p.index counts from 1.
void reportProblems(const CommandContext &context, const std::string &file, const ImportCheck &check)
{
    for (const ImportProblem &p : check.problems) {
        const std::string n = std::to_string(p.index);
        context.err << errorLine(file,
                                 {"note " + n + " “" + p.title + "”: " + p.what.english,
                                  "第 " + n + " 条记录“" + p.title + "”：" + p.what.chinese})
                    << '\n';
    }
    const std::string bad = std::to_string(check.problems.size());
    const std::string all = std::to_string(check.count);
    context.err << errorLine(file,
                             {"nothing imported: " + counted(check.problems.size(), "problem") + " in "
                                  + counted(check.count, "note"),
                              "没有导入任何记录：" + all + " 条记录中发现 " + bad + " 个问题"})
                << '\n';
}

// Adds the problem of notes that would take the file past the limit.
void checkRoom(int existing, ImportCheck *check)
{
    const std::size_t total = check->count;
    // Both sides are widened to 64 bits before adding, so a very large import cannot overflow int
    // and seem to fit.
    if (static_cast<std::int64_t>(existing) + static_cast<std::int64_t>(total) <= kMaxRecords)
        return;
    // With a limit of 32767, 32765 notes in the file and 5 to import, firstOver is 32767 - 32765 +
    // 1 = 3: notes 1 and 2 fit, note 3 is the first that does not, and 5 - 3 = 2 more follow it.
    const int firstOver = kMaxRecords - existing + 1;
    const std::string after = std::to_string(static_cast<std::int64_t>(total) - firstOver);
    const std::string has = std::to_string(existing);
    // One problem stands for all the notes that do not fit. firstOver counts from 1 and the titles
    // from 0, hence the - 1. As long as `existing` is within the limit, firstOver lies between 1
    // and the import's count.
    check->problems.push_back(
        {firstOver,
         check->titles[static_cast<std::size_t>(firstOver - 1)],
         {"this note and the " + after + " after it do not fit: the notes file holds "
              + counted(static_cast<std::size_t>(existing), "note") + " and takes at most 32767",
          "这条记录及其后的 " + after + " 条放不下：数据文件已有 " + has + " 条记录，最多只能有 32767 条"}});
}

// The notes file's count and whether another program holds it, for an
// import that writes nothing: read without creating the file.
int inspectCount(const CommandContext &context, int *existing, bool *inUse)
{
    *existing = 0;
    *inUse = false;
    // A missing notes file is no error here: it counts as holding no notes and not being in use,
    // which is what *existing and *inUse were just set to.
    if (!exists(context.notesPath))
        return kExitDone;
    // The snapshot lives only in this function, so both answers are those of this moment.
    NoteSnapshot snapshot(context.notesPath);
    if (const int code = openSnapshot(context, &snapshot))
        return code;
    *existing = snapshot.count();
    *inUse = snapshot.lockedByKodrell();
    return kExitDone;
}

// Empty when nothing was cut, so callers can append it to their sentence without asking first.
std::string cutText(const ImportCheck &check)
{
    return check.cutNotes ? "; " + std::to_string(check.cutNotes) + " of them cut to fit" : "";
}

std::string cutTextChinese(const ImportCheck &check)
{
    return check.cutNotes ? "，其中 " + std::to_string(check.cutNotes) + " 条已截短" : "";
}

// Reached only when the check found no problem. That another program holds the file is told but
// does not change the exit status, because a dry run writes nothing.
int reportDryRun(const CommandContext &context, const std::string &source, const ImportCheck &check, int existing,
                 bool inUse)
{
    const std::string added = std::to_string(check.count);
    const std::size_t after = static_cast<std::size_t>(existing) + check.count;
    context.out << source << ": " << counted(check.count, "note") << " can be imported, " << counted(after, "note")
                << " after" << cutText(check)
                << (inUse ? "; another program (Kodrell or kodrell-cli) holds the file now, so an import would be refused" : "")
                << " / 可以导入 " << added << " 条记录，导入后共 " << after << " 条" << cutTextChinese(check)
                << (inUse ? "；数据文件正由另一个程序（Kodrell 或 kodrell-cli）使用，现在导入会被拒绝" : "") << '\n';
    return kExitDone;
}

// The notes are in: should standard output fail, the summary goes to
// standard error instead, and the import still counts as done.
void reportImported(const CommandContext &context, const ImportCheck &check, int now)
{
    // The line is built once, so the same text can go to either stream.
    const std::string summary = context.notesPath + ": " + counted(check.count, "note") + " imported, "
        + counted(static_cast<std::size_t>(now), "note") + " now" + cutText(check) + " / 已导入 "
        + std::to_string(check.count) + " 条记录，现有 " + std::to_string(now) + " 条" + cutTextChinese(check) + '\n';
    // The flush makes a failing output show now, in the state of the stream. Without it the text
    // could sit in a buffer and the failure come after the test below.
    context.out << summary << std::flush;
    if (!context.out)
        context.err << summary;
}

int reportUnreadable(const CommandContext &context, const std::string &source, int err)
{
    // A read can fail without leaving an errno; EIO then stands in, so that the message does not
    // give the reason for “no error”.
    const Bilingual reason = systemReason(err ? err : EIO);
    context.err << errorLine(source,
                             {"cannot read the file to import: " + reason.english, "无法读取要导入的文件：" + reason.chinese})
                << '\n';
    return kExitError;
}

// An import that would have gone without its journal, refused by the
// store, is told as such; any other failure as the store's.
int reportWriteFailure(const CommandContext &context, const NoteFile &file, const StoreError &e, bool journalNeeded)
{
    // Three things must hold for the advice about --no-journal: a journal was required, the helper
    // file that failed is the journal itself, and access to it was denied. A full disk, for
    // example, is not an access error and is reported as it is.
    if (!journalNeeded || e.helperFile != file.journalPath() || !FileOps::isAccessDenied(e.sysErrno))
        return reportStoreError(context, e);
    const Bilingual reason = systemReason(e.sysErrno);
    context.err << errorLine(context.notesPath,
                             {"no journal can be made beside the notes file (" + e.helperFile + ": " + reason.english
                                  + "), so a crash in the middle of the import could leave part of it; nothing "
                                    "imported. Add --no-journal to import all the same",
                              "无法在数据文件旁建立日志（“" + e.helperFile + "”：" + reason.chinese
                                  + "），导入中途若程序中断，可能只导入一部分；没有导入任何记录。加上 --no-journal 可照样导入"})
                << '\n';
    return kExitError;
}

int reportImportChanged(const CommandContext &context, const std::string &source)
{
    // The line names the file to import, not the notes file, since that is the one that changed.
    context.err << errorLine(source,
                             {"the file changed while it was imported; nothing imported",
                              "导入过程中文件被改动，没有导入任何记录"})
                << '\n';
    return kExitError;
}

// Writes the checked notes: the notes file opened for writing (created
// when missing) only now, its room checked, then one journaled append of
// the records the check kept (in memory or in its temporary file), or,
// where it could keep none, made again from the import file as the store
// writes them.
int writeImport(const CommandContext &context, const std::string &source, const ImportInput &input,
                ImportCheck &check, const SaveJournal::SaveSummary *journal)
{
    // The order matters: open for writing, refuse a read-only file, check the room, make sure the
    // input is unchanged, then append. Everything that can refuse the import comes before the
    // first write. importNotes gets here only with at least one note, no problems and no dry run.
    NoteFile file(context.notesPath);
    if (StoreError e = file.open(NoteFile::OpenMode::Edit))
        return reportStoreError(context, e);
    // The open can succeed on a file that may only be read, so this is asked separately and turned
    // into a store error, to be reported like the others.
    if (file.isReadOnly())
        return reportStoreError(context, StoreError{StoreErrc::ReadOnly, 0, context.notesPath, {}});
    // The room is judged by the count of the file now open for writing. On this path it has not
    // been checked before.
    checkRoom(file.count(), &check);
    if (!check.problems.empty()) {
        reportProblems(context, source, check);
        return kExitError;
    }
    // What was checked is what is written: a file to import that changed
    // since it was opened (or while it was checked) is not imported.
    if (!input.unchangedSinceOpen())
        return reportImportChanged(context, source);
    // One record can hardly be torn by a crash; more can, without a journal.
    const bool journalNeeded = check.count > 1 && !context.invocation.noJournal;
    // With a single note, or with --no-journal, the store may go on without a journal. With two or
    // more notes it may not, and its refusal comes back through reportWriteFailure.
    file.allowSavesWithoutJournal(!journalNeeded);
    // The check kept the records, so they go to the store in one call and the input need not be
    // read again.
    if (!check.records.empty()) {
        if (StoreError e = file.appendRecords(check.records.view()))
            return reportWriteFailure(context, file, e, journalNeeded);
        reportImported(context, check, file.count());
        return kExitDone;
    }
    // Kept apart from the store's error: the store may change errno while it undoes the append,
    // and the reason for the failed read would be lost.
    int readError = 0;
    // The store calls this to get the records, and takeImportRecords hands them on through `take`.
    // Setting errno to 0 first keeps a value left by an earlier call from passing for the cause of
    // a failure.
    const StoreError e = file.appendRecordsFrom(static_cast<int>(check.count), [&](const SaveJournal::Journal::Take &take) {
        errno = 0;
        bool whole = false;
        // Caught here so that the exception does not travel through the store's append while it is
        // under way; returning false lets the store end it in its own way.
        try {
            whole = takeImportRecords(input, context.invocation.cut, check, take);
        } catch (const std::bad_alloc &) {
            errno = ENOMEM; // the append is undone, as for a failed read
        }
        if (!whole)
            readError = errno;
        return whole;
    }, journal);
    // This pair is how a callback that returned false shows up. The cause is then sorted out in
    // order: the check's temporary file could not be read back, the import file could not be read,
    // or, when no read error was noted, the import file no longer gives the notes that were
    // checked.
    if (e && e.code == StoreErrc::WriteFailed && e.sysErrno == ECANCELED) {
        if (check.spilled && check.spilled->readFailed()) {
            const Bilingual reason = systemReason(readError ? readError : EIO);
            const std::string folder = temporaryFolder();
            context.err << errorLine(source,
                                     {"cannot read the checked notes back from their temporary file in " + folder
                                          + ": " + reason.english + "; nothing imported",
                                      "无法从“" + folder + "”中的临时文件读回检查过的记录：" + reason.chinese
                                          + "；没有导入任何记录"})
                        << '\n';
            return kExitError;
        }
        // ECANCELED is not a read error, so together with 0 it falls through to the message that
        // the file changed.
        if (readError != 0 && readError != ECANCELED)
            return reportUnreadable(context, source, readError);
        return reportImportChanged(context, source);
    }
    // Failures on the store's own side, such as a journal that could not be made or a failed
    // write.
    if (e)
        return reportWriteFailure(context, file, e, journalNeeded);
    reportImported(context, check, file.count());
    return kExitDone;
}

} // namespace

// The whole listing is gathered in memory and written after the last record was read, so a read
// that fails midway prints an error and no partial list, and JSON output is not left without its
// closing bracket.
int listNotes(const CommandContext &context)
{
    NoteSnapshot notes(context.notesPath);
    if (const int code = openSnapshot(context, &notes))
        return code;
    const bool json = context.invocation.json;
    // For JSON the text starts with “[”. Two notes give “[”, a line break and the first object,
    // then a comma, a line break and the second, then a line break and “]”. No notes give “[]” on
    // one line.
    std::string text = json ? "[" : "";
    StoreError error;
    // The range is 1 to count, both included, so an empty file has no valid range and is skipped;
    // `error` then keeps its default, which means no failure.
    if (notes.count() > 0)
        error = notes.forEachRecord(1, notes.count(), [&](int n, std::string_view record) {
            const std::string title = NoteText::viewText(titleOf(record));
            const std::string scope = RecordFormat::decodeField(scopeOf(record));
            if (json) {
                // The separator goes before an object, not after it, so no comma is left behind
                // the last one. This relies on the records coming in order from number 1.
                text += n == 1 ? "\n  {\"number\": " : ",\n  {\"number\": ";
                text += std::to_string(n) + ", \"scope\": ";
                appendJsonString(text, scope);
                text += ", \"title\": ";
                appendJsonString(text, title);
                text += '}';
            } else {
                // Title and scope both pass through oneLine, since a tab or line break of their
                // own would break the columns. The JSON branch hands them to appendJsonString
                // instead.
                text += std::to_string(n) + '\t' + NoteText::oneLine(scope) + '\t' + NoteText::oneLine(title) + '\n';
            }
            return true;
        });
    if (error)
        return reportStoreError(context, error);
    if (json)
        text += notes.count() > 0 ? "\n]\n" : "]\n";
    context.out << text;
    return withUnread(context, notes, kExitDone);
}

int showNote(const CommandContext &context)
{
    // front() needs an operand to be there; the table gives show exactly one.
    const std::string &operand = context.invocation.operands.front();
    char *end = nullptr;
    errno = 0;
    // strtol stops at the first character that is no digit, so “12x” leaves *end at “x” and is
    // refused. An empty operand also ends at '\0' and needs its own test, and a number too large
    // for long is caught by errno, which is why errno is cleared first. Leading spaces and a plus
    // sign are accepted.
    const long n = std::strtol(operand.c_str(), &end, 10);
    const bool isNumber = !operand.empty() && *end == '\0' && errno == 0;
    // Opened before the number is judged, because the message below tells how many notes there
    // are. A file that cannot be opened is therefore reported ahead of a bad number.
    NoteSnapshot notes(context.notesPath);
    if (const int code = openSnapshot(context, &notes))
        return code;
    // n is compared while still a long, so the cast to int further down cannot cut it off. In an
    // empty file this refuses every number.
    if (!isNumber || n < 1 || n > notes.count()) {
        const std::string count = std::to_string(notes.count());
        context.err << errorLine(context.notesPath,
                                 {"no note “" + operand + "”: the notes are numbered 1 to " + count,
                                  "没有第“" + operand + "”条记录：记录编号为 1 到 " + count})
                    << '\n';
        return withUnread(context, notes, kExitError);
    }
    std::string record;
    if (StoreError e = notes.readRecord(static_cast<int>(n), &record))
        return reportStoreError(context, e);
    if (context.invocation.raw) {
        // The unformatted write sends the record's bytes, zero bytes included, and adds nothing,
        // not even a line break at the end.
        context.out.write(record.data(), static_cast<std::streamsize>(record.size()));
        return kExitDone;
    }
    const std::string body = NoteText::viewText(bodyOf(record));
    context.out << body;
    // The line break is added only where the body lacks one, and an empty body prints nothing at
    // all.
    if (!body.empty() && body.back() != '\n')
        context.out << '\n';
    return kExitDone;
}

int findNotes(const CommandContext &context)
{
    // Asked before the notes file is opened, so this error comes first. The label is empty because
    // the fault lies with the typed text and not with a file.
    if (!RecordFormat::isWellFormedUtf8(context.invocation.operands.front())) {
        context.err << errorLine(std::string(),
                                 {"the text to find is not UTF-8 (typed under another locale?); nothing searched",
                                  "要查找的文本不是 UTF-8 编码（是否在其他区域设置下输入？），没有查找"})
                    << '\n';
        return kExitError;
    }
    NoteSnapshot notes(context.notesPath);
    if (const int code = openSnapshot(context, &notes))
        return code;
    const NoteMatcher matcher(context.invocation.operands.front(), context.invocation.caseSensitive);
    const std::size_t workers = workerThreads();
    // One slot for each block a batch can hold. A block's matches go to the slot of its own index,
    // so the threads share the matcher, which is const, but no list of results.
    std::vector<std::vector<FoundNote>> found(workers * NoteSnapshot::kBlocksPerWorker);
    std::string text;
    StoreError error;
    // A matcher that can match nothing skips the reading altogether; the text stays empty and the
    // command ends with status 1.
    if (matcher.canMatch() && notes.count() > 0)
        error = notes.forEachBatch(
            1, notes.count(), workers,
            [&](std::size_t index, int first, std::string_view records) {
                // The slots are used again for the next batch; without clearing, the matches of an
                // earlier block would be printed a second time.
                found[index].clear();
                matcher.matchRecords(records, first, found[index]);
            },
            [&](std::size_t blocks) {
                // Only the first `blocks` slots belong to this batch: the last batch can be
                // shorter, and the slots after it may hold old matches. Going through them by
                // index keeps the notes in file order, whichever thread finished first.
                for (std::size_t i = 0; i < blocks; ++i)
                    for (const FoundNote &note : found[i])
                        text +=
                            std::to_string(note.number) + '\t' + NoteText::oneLine(note.title) + '\t' + NoteText::oneLine(note.line) + '\n';
            });
    // What was found before a failed read is still true.
    context.out << text;
    if (error)
        return reportStoreError(context, error);
    // Empty text means no match, since a match adds at least its number, two tabs and a line
    // break.
    return withUnread(context, notes, text.empty() ? kExitNothing : kExitDone);
}

int exportNotes(const CommandContext &context)
{
    NoteSnapshot notes(context.notesPath);
    // Set before the snapshot is opened, so that the open already knows whether the records past
    // the limit are wanted.
    notes.setReadAll(context.invocation.all);
    if (const int code = openSnapshot(context, &notes))
        return code;
    const bool markdown = context.invocation.format == "markdown";
    // Both targets, standard output and a file, go through this one function, so the format is
    // chosen in a single place.
    auto write = [&](std::ostream &out) { return markdown ? exportMarkdown(notes, out) : exportJson(notes, out); };

    const std::string &output = context.invocation.output;
    // “-” means standard output, as does leaving the option out. This path writes straight to the
    // stream, so a read that fails midway can leave part of the export behind it.
    if (output.empty() || output == "-") {
        if (StoreError e = write(context.out))
            return reportStoreError(context, e);
        return withUnread(context, notes, kExitDone);
    }
    struct stat notesStat {
    }, outputStat{};
    notesStat.st_mode = 0600; // should the notes file be gone meanwhile, the safe choice
    // stat follows links, so an output path that is a link to the notes file is caught as well. If
    // the output does not exist yet, its stat fails and it cannot be the notes file.
    if (::stat(context.notesPath.c_str(), &notesStat) == 0 && ::stat(output.c_str(), &outputStat) == 0
        && FileOps::sameFile(notesStat, outputStat)) {
        context.err << errorLine(
            output, {"this is the notes file itself; export to another file", "这就是数据文件本身，请导出到另一个文件"})
                    << '\n';
        return kExitError;
    }
    // The notes file's mode is passed on for a newly made output file, so that an export is not
    // open to more users than the notes are.
    OutputFile file(output, notesStat.st_mode);
    Bilingual why;
    if (!file.open(&why)) {
        context.err << errorLine(output, why) << '\n';
        return kExitError;
    }
    // A failed write returns before commit is reached, so an incomplete export is never committed.
    if (StoreError e = write(file.stream()))
        return reportStoreError(context, e);
    if (!file.commit(&why)) {
        context.err << errorLine(output, why) << '\n';
        return kExitError;
    }
    return withUnread(context, notes, kExitDone);
}

// Checks the entire input before the notes file is opened. Per-note problems gather in
// check.problems, while a fault of the input as a whole makes checkImport return false and ends
// the import at once.
int importNotes(const CommandContext &context)
{
    const std::string &source = context.invocation.operands.front();
    ImportInput input;
    if (!input.open(source)) {
        // errno is saved first, before another call can change it.
        const int err = errno;
        // open can fail in two ways: the source cannot be read, or it was read but its temporary
        // copy could not be made. The message must name the right one, since the remedy differs.
        if (!input.copyFailed())
            return reportUnreadable(context, source, err);
        const Bilingual reason = systemReason(err ? err : EIO);
        const std::string folder = temporaryFolder();
        context.err << errorLine(source,
                                 {"cannot copy the input to read it again into a temporary file in " + folder + ": "
                                      + reason.english,
                                  "无法把输入复制到“" + folder + "”中的临时文件以便再次读取：" + reason.chinese})
                    << '\n';
        return kExitError;
    }
    // What the append's journal keeps of the records is taken in as they
    // are checked, for the notes file as it is now: should it be otherwise
    // when the append comes, the store asks for the records once more.
    SaveJournal::SaveSummary journal = NoteFile::appendSummary(notesFileLength(context.notesPath));
    ImportCheck check;
    Bilingual fatal;
    // A dry run writes nothing, so it passes no summary and spares the work of filling one.
    if (!checkImport(input, context.invocation.cut, &check, &fatal, context.invocation.dryRun ? nullptr : &journal)) {
        context.err << errorLine(source, fatal) << '\n';
        return kExitError;
    }
    // Nothing to write, or a refusal: the notes file is only looked at,
    // never created.
    if (!check.problems.empty() || context.invocation.dryRun || check.count == 0
        || check.count > static_cast<std::size_t>(kMaxRecords)) {
        int existing = 0;
        bool inUse = false;
        if (const int code = inspectCount(context, &existing, &inUse))
            return code;
        // For an import of more notes than the limit, checkRoom adds a problem whatever the file
        // holds, so that case ends in the refusal below and does not go on to writeImport.
        checkRoom(existing, &check);
        if (!check.problems.empty()) {
            reportProblems(context, source, check);
            return kExitError;
        }
        // Comes after the test for problems, so a dry run that finds any ends with status 2, as
        // the import itself would.
        if (context.invocation.dryRun)
            return reportDryRun(context, source, check, existing, inUse);
        // An empty import is a success with “0 notes imported”, and it does not create a missing
        // notes file.
        if (check.count == 0) {
            reportImported(context, check, existing);
            return kExitDone;
        }
    }
    return writeImport(context, source, input, check, &journal);
}

namespace {

// What check finds in the notes themselves.
struct NoteFindings {
    std::vector<int> undecodable; // notes holding bytes that are not code page 936 text
    std::vector<int> oddScope;    // notes whose scope is not 0, 1 or 2
};

// Reads every note: decoding every field is what takes the time, so on
// several threads.
StoreError findInNotes(NoteSnapshot &notes, NoteFindings *findings)
{
    // As in listNotes, an empty file has no range to go through.
    if (notes.count() == 0)
        return StoreError{};
    const std::size_t workers = workerThreads();
    // As in findNotes, each block of a batch has a slot of its own, so the threads need no lock.
    std::vector<NoteFindings> inBlock(workers * NoteSnapshot::kBlocksPerWorker);
    return notes.forEachBatch(
        1, notes.count(), workers,
        [&](std::size_t index, int first, std::string_view records) {
            NoteFindings &found = inBlock[index];
            // Drops what the slot held from the batch before, which was already added to the
            // findings.
            found = NoteFindings();
            for (std::size_t at = 0; at < records.size(); at += RecordFormat::kRecordLength) {
                const std::string_view record = records.substr(at, RecordFormat::kRecordLength);
                // `first` is the number of the block's first note. With 10101-byte records and
                // first = 101, the record at byte 20202 is the third of its block and gets 101 + 2
                // = 103.
                const int n = first + static_cast<int>(at / RecordFormat::kRecordLength);
                // The three fields are tested as one condition, so a note is listed once however
                // many of its fields are bad, and the rest are not decoded after the first bad
                // one.
                if (holdsUndecodableBytes(titleOf(record)) || holdsUndecodableBytes(scopeOf(record))
                    || holdsUndecodableBytes(bodyOf(record)))
                    found.undecodable.push_back(n);
                if (!NoteText::isScopeCode(scopeOf(record)))
                    found.oddScope.push_back(n);
            }
        },
        [&](std::size_t blocks) {
            // Merging by block index keeps the numbers rising in both lists, so they can be
            // printed without sorting.
            for (std::size_t i = 0; i < blocks; ++i) {
                findings->undecodable.insert(findings->undecodable.end(), inBlock[i].undecodable.begin(),
                                             inBlock[i].undecodable.end());
                findings->oddScope.insert(findings->oddScope.end(), inBlock[i].oddScope.begin(),
                                          inBlock[i].oddScope.end());
            }
        });
}

// The lines of check's report, each in both languages; `found` tells
// whether any of them is something to report.
class CheckReport
{
public:
    // Keeps a reference, so the stream must outlive the report.
    explicit CheckReport(std::ostream &out)
        : m_out(out)
    {}

    void say(const std::string &english, const std::string &chinese, bool finding)
    {
        m_out << english << " / " << chinese << '\n';
        // Once set, the flag stays set: a later line that is mere information does not take a
        // finding back.
        m_found = m_found || finding;
    }
    bool found() const { return m_found; }

private:
    std::ostream &m_out;
    bool m_found = false;
};

// {3, 17} becomes “3, 17”; an empty list gives an empty text.
std::string numberList(const std::vector<int> &list)
{
    std::string text;
    for (int n : list)
        text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text;
}

void reportTrailingPiece(const NoteSnapshot &notes, CheckReport &report)
{
    // What is left after the last whole record. With 10101-byte records, a file of 20302 bytes
    // holds two (20202 bytes) and a piece of 100.
    const std::int64_t piece = notes.fileLength() % RecordFormat::kRecordLength;
    if (piece == 0)
        return;
    const std::string bytes = std::to_string(piece);
    const std::string count = std::to_string(notes.count());
    // Puts the piece alone to countRecords, the format's own rule, so the report does not carry a
    // second copy of the length from which a piece counts as a note.
    if (RecordFormat::countRecords(piece) == 1)
        report.say("the file ends in a piece of " + bytes + " bytes, counted as note " + count
                       + "; its missing bytes read as spaces",
                   "文件末尾有 " + bytes + " 字节的残段，算作第 " + count + " 条记录，缺少的字节按空格读取", true);
    else
        report.say("the file ends in a piece of " + bytes
                       + " bytes, too short to count as a note; "
                         "the next note added overwrites it",
                   "文件末尾有 " + bytes + " 字节的残段，不足以算作一条记录，下一条增加的记录会覆盖它", true);
}

void reportFindings(const NoteFindings &findings, CheckReport &report)
{
    // The two lists are independent, so a note can be named in both.
    if (!findings.undecodable.empty())
        report.say("notes holding bytes that are not code page 936 text: " + numberList(findings.undecodable),
                   "含有不是代码页 936 文本的字节的记录：" + numberList(findings.undecodable), true);
    if (!findings.oddScope.empty())
        report.say("notes whose scope is not 0, 1 or 2: " + numberList(findings.oddScope),
                   "应用不是 0、1 或 2 的记录：" + numberList(findings.oddScope), true);
}

// What lies under a helper file's name when it is not a plain file of
// Kodrell's, in both languages; empty when it is one.
Bilingual strangeHelper(const std::string &path)
{
    struct stat st {};
    // lstat looks at the name itself and does not follow a link; with stat the link test below
    // could never be true. A name that is not there gives the empty answer, so callers must ask
    // for existence separately.
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        FileOps::readLinkTarget(path, &target); // an unreadable link is named empty
        struct stat pointed {};
        // stat, unlike the lstat above, follows the link, so its failure shows that the target
        // cannot be reached.
        const bool dangling = ::stat(path.c_str(), &pointed) != 0;
        return {"a symbolic link to " + target + (dangling ? ", which does not exist" : ""),
                "指向“" + target + "”的符号链接" + (dangling ? "（目标不存在）" : "")};
    }
    if (S_ISDIR(st.st_mode))
        return {"a folder", "一个文件夹"};
    if (S_ISFIFO(st.st_mode))
        return {"a FIFO", "一个命名管道"};
    if (S_ISSOCK(st.st_mode))
        return {"a socket", "一个套接字"};
    if (!S_ISREG(st.st_mode))
        return {"a device", "一个设备文件"};
    // A second hard link means that the same content is also reachable under another name.
    if (st.st_nlink > 1)
        return {"a file with another name as well", "一个还有别的名字（硬链接）的文件"};
    return {};
}

// The scratch file of a delete: one a running Kodrell holds locked is a
// delete under way; any other is what an interrupted delete left.
void reportScratch(const std::string &scratch, bool notesInUse, CheckReport &report)
{
    // Asked before exists(), which follows links: a link with no target would seem absent there
    // and go unreported.
    const Bilingual strange = strangeHelper(scratch);
    if (!strange.english.empty()) {
        report.say(scratch + " is " + strange.english + ", not a file Kodrell made; Kodrell leaves what it points to alone",
               "“" + scratch + "”是" + strange.chinese + "，不是 Kodrell 建立的文件；Kodrell 不会动它所指的内容", true);
        return;
    }
    if (!exists(scratch))
        return;
    // A delete locks its scratch file a moment after it creates it.
    bool underWay = notesInUse && isLockedByOther(scratch);
    if (notesInUse && !underWay) {
        // One short wait bridges the moment between creating and locking. A scratch file that is
        // gone afterwards belonged to a delete that has finished, so that counts as under way too
        // and not as a leftover.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        underWay = isLockedByOther(scratch) || !exists(scratch);
    }
    // A running delete is passed as no finding, so it does not change the exit status; a leftover
    // is one.
    if (underWay)
        report.say("Kodrell is deleting a note right now (" + scratch + ")",
               "Kodrell 正在删除记录（“" + scratch + "”）", false);
    else
        report.say("a leftover " + scratch + " of an interrupted delete; Kodrell's next delete removes it",
               "中断的删除留下了“" + scratch + "”，Kodrell 下一次删除时会删掉它", true);
}

// The journal of a save, and the journals of other files set aside beside it.
void reportJournal(const std::string &journal, const NoteSnapshot &notes, CheckReport &report)
{
    using Kind = NoteSnapshot::JournalKind;
    const Bilingual strange = strangeHelper(journal);
    if (!strange.english.empty()) {
        report.say(journal + " is " + strange.english + ", not a journal Kodrell wrote; it is left alone",
               "“" + journal + "”是" + strange.chinese + "，不是 Kodrell 写的日志；不会去动它", true);
    } else if (!notes.journalLeftOver()) {
        if (exists(journal))
            report.say(journal + " is present: Kodrell is saving a note", "“" + journal + "”存在：Kodrell 正在保存记录",
                   true);
    } else {
        // What a leftover journal means was settled by the snapshot; here it is only put into
        // words. The switch has no default, so a compiler can warn when a new kind is added
        // without a text.
        switch (notes.leftoverJournalKind()) {
        case Kind::Applies:
            report.say("a leftover " + journal
                       + " of an interrupted save; Kodrell's next start undoes that save, "
                         "and the notes are shown here as it will leave them",
                   "中断的保存留下了“" + journal + "”，Kodrell 下次启动时会撤销那次保存，这里显示的是撤销后的记录",
                   true);
            break;
        case Kind::ForAnotherFile:
            report.say(journal + " was written for another file (the notes file does not hold what it saved); "
                             "Kodrell's next start leaves the notes as they are and keeps it as "
                       + journal + ".stale",
                   "“" + journal + "”是为另一个文件写的（数据文件中没有它保存的内容）；Kodrell 下次启动时不会改动记录，并把它保留为“"
                       + journal + ".stale”",
                   true);
            break;
        case Kind::Damaged:
            report.say(journal + " is no whole journal (cut short or damaged): the save it was for stopped before it "
                             "changed the notes; Kodrell's next start removes it",
                   "“" + journal + "”不是完整的日志（被截断或已损坏）：那次保存在改动记录之前就停止了；Kodrell 下次启动时会删掉它",
                   true);
            break;
        case Kind::LeftAlone:
            report.say(journal + " belongs to another user, not to this notes file; it is left alone",
                   "“" + journal + "”属于另一个用户，不属于这个数据文件；不会去动它", true);
            break;
        case Kind::None: break;
        }
    }
    // Journals set aside: .stale, .stale.2 and on.
    const std::string folder = FileOps::directoryOf(journal);
    // The bare file name with “.stale” added, to compare with directory entries:
    // “/notes/Fsave.tmp” gives “Fsave.tmp.stale”. Without a slash the whole path is the name.
    const std::string stale = journal.substr(journal.rfind('/') == std::string::npos ? 0 : journal.rfind('/') + 1)
        + ".stale";
    std::vector<std::string> names;
    // A folder that cannot be opened adds no names, and the report goes on.
    if (DIR *dir = ::opendir(folder.c_str())) {
        // Compares only the beginning, so “.stale.2” is found as well; substr shortens itself for
        // names that are too short. The name is turned into a path of its own at once, because
        // readdir may reuse its entry on the next call.
        while (const dirent *entry = ::readdir(dir))
            if (std::string_view(entry->d_name).substr(0, stale.size()) == stale)
                names.push_back(FileOps::pathInDirectory(folder, entry->d_name));
        ::closedir(dir);
    }
    // readdir gives no fixed order; sorting makes the report the same from run to run. The order
    // is that of text, so “.stale.10” comes before “.stale.2”.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        report.say(name + ": a journal written for another file, set aside by Kodrell; it is never applied",
               "“" + name + "”：为另一个文件写的日志，已由 Kodrell 搁置；永远不会被应用", true);
}

void reportHelperFiles(const NoteSnapshot &notes, CheckReport &report)
{
    // Whether the notes file is in use is passed along, because only then can a scratch file
    // belong to a delete that is still running.
    reportScratch(notes.scratchPath(), notes.lockedByKodrell(), report);
    reportJournal(notes.journalPath(), notes, report);
}

void reportUnread(const NoteSnapshot &notes, CheckReport &report)
{
    if (notes.recordsNotRead() == 0)
        return;
    const Bilingual text = unreadText(notes.recordsNotRead());
    report.say(text.english, text.chinese, true);
}

} // namespace

// Reads all the notes before printing the first line, so a read error gives only the error and its
// status, with no half report before it.
int checkNotes(const CommandContext &context)
{
    NoteSnapshot notes(context.notesPath);
    if (const int code = openSnapshot(context, &notes))
        return code;
    NoteFindings findings;
    if (StoreError error = findInNotes(notes, &findings))
        return reportStoreError(context, error);

    CheckReport report(context.out);
    const std::string count = std::to_string(notes.count());
    report.say(context.notesPath + ": " + counted(static_cast<std::size_t>(notes.count()), "note"),
               "共 " + count + " 条记录", false);
    reportTrailingPiece(notes, report);
    reportFindings(findings, report);
    reportHelperFiles(notes, report);
    reportUnread(notes, report);
    // Being in use is information, not a finding: a file that is otherwise in order still ends
    // with “no problems found” and status 0.
    if (notes.lockedByKodrell())
        report.say("the file is in use by another program (Kodrell or kodrell-cli)",
                   "数据文件正由另一个程序（Kodrell 或 kodrell-cli）使用", false);
    // Must stay last: found() covers only the lines said so far, and a finding reported after this
    // one would contradict it.
    if (!report.found())
        report.say("no problems found", "没有发现问题", false);
    return report.found() ? kExitNothing : kExitDone;
}

} // namespace Cli
