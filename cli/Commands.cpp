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
#include "RecordFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sys/stat.h>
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
    std::string real;
    if (FileOps::resolveLinks(notesPath, &real) != 0)
        real = notesPath;
    return real;
}

bool exists(const std::string &path)
{
    return FileOps::ops.access(path.c_str(), F_OK) == 0;
}

int reportStoreError(const CommandContext &context, const StoreError &error)
{
    Bilingual text = describeStoreError(error);
    const std::string scratch = HelperFiles::scratchPath(realNotesPath(context.notesPath));
    if (error.code == StoreErrc::OpenFailed && error.sysErrno == ENOENT && exists(scratch)) {
        text.english +=
            "; its notes are in " + scratch + ", left by an interrupted delete: start Kodrell to bring them back";
        text.chinese += "；记录在中断的删除留下的“" + scratch + "”中，启动 Kodrell 即可恢复";
    }
    context.err << errorLine(error.path.empty() ? context.notesPath : error.path, text) << '\n';
    return error.code == StoreErrc::Locked ? kExitInUse : kExitError;
}

int openSnapshot(const CommandContext &context, NoteSnapshot *notes)
{
    if (StoreError e = notes->open())
        return reportStoreError(context, e);
    return kExitDone;
}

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

bool holdsUndecodableBytes(std::string_view field)
{
    const std::string text = RecordFormat::decodeField(field);
    // Raw-byte characters U+F700..U+F7FF are EF 9C 80 .. EF 9F BF.
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) == 0xEF && static_cast<unsigned char>(text[i + 1]) >= 0x9C
            && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    return false;
}

void reportProblems(const CommandContext &context, const std::string &file, const ImportPlan &plan, std::size_t total)
{
    for (const ImportProblem &p : plan.problems) {
        const std::string n = std::to_string(p.index);
        context.err << errorLine(file,
                                 {"note " + n + " “" + p.title + "”: " + p.what.english,
                                  "第 " + n + " 条记录“" + p.title + "”：" + p.what.chinese})
                    << '\n';
    }
    const std::string bad = std::to_string(plan.problems.size());
    const std::string all = std::to_string(total);
    context.err << errorLine(file,
                             {"nothing imported: " + bad + " problems in " + all + " notes",
                              "没有导入任何记录：" + all + " 条记录中发现 " + bad + " 个问题"})
                << '\n';
}

// Adds the problem of notes that would take the file past the limit.
void checkRoom(int existing, std::size_t total, const std::vector<std::string> &titles, ImportPlan *plan)
{
    if (static_cast<std::int64_t>(existing) + static_cast<std::int64_t>(total) <= kMaxRecords)
        return;
    const int firstOver = kMaxRecords - existing + 1;
    const std::string after = std::to_string(static_cast<std::int64_t>(total) - firstOver);
    const std::string has = std::to_string(existing);
    plan->problems.push_back(
        {firstOver,
         titles[static_cast<std::size_t>(firstOver - 1)],
         {"this note and the " + after + " after it do not fit: the notes file holds " + has
              + " notes and takes at most 32767",
          "这条记录及其后的 " + after + " 条放不下：数据文件已有 " + has + " 条记录，最多只能有 32767 条"}});
}

} // namespace

int listNotes(const CommandContext &context)
{
    NoteSnapshot notes(context.notesPath);
    if (const int code = openSnapshot(context, &notes))
        return code;
    const bool json = context.invocation.json;
    std::string text = json ? "[" : "";
    StoreError error;
    if (notes.count() > 0)
        error = notes.forEachRecord(1, notes.count(), [&](int n, std::string_view record) {
            const std::string title = viewText(titleOf(record));
            const std::string scope = RecordFormat::decodeField(scopeOf(record));
            if (json) {
                text += n == 1 ? "\n  {\"number\": " : ",\n  {\"number\": ";
                text += std::to_string(n) + ", \"scope\": ";
                appendJsonString(text, scope);
                text += ", \"title\": ";
                appendJsonString(text, title);
                text += '}';
            } else {
                text += std::to_string(n) + '\t' + oneLine(scope) + '\t' + oneLine(title) + '\n';
            }
            return true;
        });
    if (error)
        return reportStoreError(context, error);
    if (json)
        text += notes.count() > 0 ? "\n]\n" : "]\n";
    context.out << text;
    return kExitDone;
}

int showNote(const CommandContext &context)
{
    const std::string &operand = context.invocation.operands.front();
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(operand.c_str(), &end, 10);
    const bool isNumber = !operand.empty() && *end == '\0' && errno == 0;
    NoteSnapshot notes(context.notesPath);
    if (const int code = openSnapshot(context, &notes))
        return code;
    if (!isNumber || n < 1 || n > notes.count()) {
        const std::string count = std::to_string(notes.count());
        context.err << errorLine(context.notesPath,
                                 {"no note “" + operand + "”: the notes are numbered 1 to " + count,
                                  "没有第“" + operand + "”条记录：记录编号为 1 到 " + count})
                    << '\n';
        return kExitError;
    }
    std::string record;
    if (StoreError e = notes.readRecord(static_cast<int>(n), &record))
        return reportStoreError(context, e);
    if (context.invocation.raw) {
        context.out.write(record.data(), static_cast<std::streamsize>(record.size()));
        return kExitDone;
    }
    const std::string body = viewText(bodyOf(record));
    context.out << body;
    if (!body.empty() && body.back() != '\n')
        context.out << '\n';
    return kExitDone;
}

int findNotes(const CommandContext &context)
{
    NoteSnapshot notes(context.notesPath);
    if (const int code = openSnapshot(context, &notes))
        return code;
    const NoteMatcher matcher(context.invocation.operands.front(), context.invocation.caseSensitive);
    const std::size_t workers = readingThreads();
    std::vector<std::vector<FoundNote>> found(workers * 4);
    std::string text;
    StoreError error;
    if (matcher.canMatch() && notes.count() > 0)
        error = notes.forEachBatch(
            1, notes.count(), workers,
            [&](std::size_t index, int first, std::string_view records) {
                found[index].clear();
                matcher.matchRecords(records, first, found[index]);
            },
            [&](std::size_t blocks) {
                for (std::size_t i = 0; i < blocks; ++i)
                    for (const FoundNote &note : found[i])
                        text +=
                            std::to_string(note.number) + '\t' + oneLine(note.title) + '\t' + oneLine(note.line) + '\n';
            });
    // What was found before a failed read is still true.
    context.out << text;
    if (error)
        return reportStoreError(context, error);
    return text.empty() ? kExitNothing : kExitDone;
}

int exportNotes(const CommandContext &context)
{
    NoteSnapshot notes(context.notesPath);
    if (const int code = openSnapshot(context, &notes))
        return code;
    const bool markdown = context.invocation.format == "markdown";
    auto write = [&](std::ostream &out) { return markdown ? exportMarkdown(notes, out) : exportJson(notes, out); };

    const std::string &output = context.invocation.output;
    if (output.empty() || output == "-") {
        if (StoreError e = write(context.out))
            return reportStoreError(context, e);
        return kExitDone;
    }
    struct stat notesStat {
    }, outputStat{};
    notesStat.st_mode = 0600; // should the notes file be gone meanwhile, the safe choice
    if (::stat(context.notesPath.c_str(), &notesStat) == 0 && ::stat(output.c_str(), &outputStat) == 0
        && notesStat.st_dev == outputStat.st_dev && notesStat.st_ino == outputStat.st_ino) {
        context.err << errorLine(
            output, {"this is the notes file itself; export to another file", "这就是数据文件本身，请导出到另一个文件"})
                    << '\n';
        return kExitError;
    }
    OutputFile file(output, notesStat.st_mode);
    Bilingual why;
    if (!file.open(&why)) {
        context.err << errorLine(output, why) << '\n';
        return kExitError;
    }
    if (StoreError e = write(file.stream()))
        return reportStoreError(context, e);
    if (!file.commit(&why)) {
        context.err << errorLine(output, why) << '\n';
        return kExitError;
    }
    return kExitDone;
}

int importNotes(const CommandContext &context)
{
    const std::string &source = context.invocation.operands.front();
    ImportText json;
    if (!json.read(source)) {
        const Bilingual reason = systemReason(errno ? errno : EIO);
        context.err << errorLine(
            source, {"cannot read the file to import: " + reason.english, "无法读取要导入的文件：" + reason.chinese})
                    << '\n';
        return kExitError;
    }
    ImportPlan plan;
    Bilingual fatal;
    if (!planImport(std::move(json), context.invocation.cut, &plan, &fatal)) {
        context.err << errorLine(source, fatal) << '\n';
        return kExitError;
    }
    const std::size_t total = plan.titles.size();

    NoteFile file(context.notesPath);
    NoteSnapshot snapshot(context.notesPath);
    int existing = 0;
    bool inUse = false;
    if (context.invocation.dryRun) {
        // A dry run changes nothing, not even by creating the file.
        if (exists(context.notesPath)) {
            if (const int code = openSnapshot(context, &snapshot))
                return code;
            existing = snapshot.count();
            inUse = snapshot.lockedByKodrell();
        }
    } else {
        if (StoreError e = file.open(NoteFile::OpenMode::Edit))
            return reportStoreError(context, e);
        if (file.isReadOnly())
            return reportStoreError(context, StoreError{StoreErrc::ReadOnly, 0, context.notesPath, {}});
        existing = file.count();
    }
    checkRoom(existing, total, plan.titles, &plan);
    if (!plan.problems.empty()) {
        reportProblems(context, source, plan, total);
        return kExitError;
    }

    const std::string added = std::to_string(plan.count());
    const std::string cut = std::to_string(plan.cutNotes);
    const std::string cutNote = plan.cutNotes ? "; " + cut + " of them cut to fit" : "";
    const std::string cutNoteChinese = plan.cutNotes ? "，其中 " + cut + " 条已截短" : "";
    if (context.invocation.dryRun) {
        const std::string after = std::to_string(existing + static_cast<int>(plan.count()));
        context.out << source << ": " << added << " notes can be imported, " << after << " notes after" << cutNote
                    << (inUse ? "; another program (Kodrell or kodrell-cli) holds the file now, so an import would be refused" : "")
                    << " / 可以导入 " << added << " 条记录，导入后共 " << after << " 条" << cutNoteChinese
                    << (inUse ? "；数据文件正由另一个程序（Kodrell 或 kodrell-cli）使用，现在导入会被拒绝" : "") << '\n';
        return kExitDone;
    }
    if (StoreError e = file.appendRecords(plan.recordBytes()))
        return reportStoreError(context, e);
    const std::string now = std::to_string(file.count());
    const std::string summary = context.notesPath + ": " + added + " notes imported, " + now + " notes now" + cutNote
        + " / 已导入 " + added + " 条记录，现有 " + now + " 条" + cutNoteChinese + '\n';
    context.out << summary << std::flush;
    if (!context.out) // the notes are in; the summary goes where it can
        context.err << summary;
    // Ten megabytes of records for a thousand notes: the kernel takes them
    // back with the process faster than freeing them here would.
    if (context.processEnds)
        static_cast<void>(plan.records.release());
    return kExitDone;
}

int checkNotes(const CommandContext &context)
{
    NoteSnapshot notes(context.notesPath);
    if (const int code = openSnapshot(context, &notes))
        return code;
    std::vector<int> undecodable;
    std::vector<int> oddScope;
    StoreError error;
    if (notes.count() > 0) {
        // Decoding every field is what takes the time: on several threads.
        const std::size_t workers = readingThreads();
        std::vector<std::vector<int>> undecodableIn(workers * NoteSnapshot::kBlocksPerWorker);
        std::vector<std::vector<int>> oddScopeIn(undecodableIn.size());
        error = notes.forEachBatch(
            1, notes.count(), workers,
            [&](std::size_t index, int first, std::string_view records) {
                undecodableIn[index].clear();
                oddScopeIn[index].clear();
                for (std::size_t at = 0; at < records.size(); at += RecordFormat::kRecordLength) {
                    const std::string_view record = records.substr(at, RecordFormat::kRecordLength);
                    const int n = first + static_cast<int>(at / RecordFormat::kRecordLength);
                    if (holdsUndecodableBytes(titleOf(record)) || holdsUndecodableBytes(scopeOf(record))
                        || holdsUndecodableBytes(bodyOf(record)))
                        undecodableIn[index].push_back(n);
                    if (!isScopeCode(scopeOf(record)))
                        oddScopeIn[index].push_back(n);
                }
            },
            [&](std::size_t blocks) {
                for (std::size_t i = 0; i < blocks; ++i) {
                    undecodable.insert(undecodable.end(), undecodableIn[i].begin(), undecodableIn[i].end());
                    oddScope.insert(oddScope.end(), oddScopeIn[i].begin(), oddScopeIn[i].end());
                }
            });
    }
    if (error)
        return reportStoreError(context, error);

    std::ostream &out = context.out;
    bool found = false;
    auto report = [&](const std::string &english, const std::string &chinese, bool finding) {
        out << english << " / " << chinese << '\n';
        found = found || finding;
    };
    auto numbers = [](const std::vector<int> &list) {
        std::string text;
        for (int n : list)
            text += (text.empty() ? "" : ", ") + std::to_string(n);
        return text;
    };
    const std::string count = std::to_string(notes.count());
    report(context.notesPath + ": " + count + " notes", "共 " + count + " 条记录", false);

    const std::int64_t piece = notes.fileLength() % RecordFormat::kRecordLength;
    if (piece != 0) {
        const std::string bytes = std::to_string(piece);
        if (RecordFormat::countRecords(piece) == 1)
            report("the file ends in a piece of " + bytes + " bytes, counted as note " + count
                       + "; its missing bytes read as spaces",
                   "文件末尾有 " + bytes + " 字节的残段，算作第 " + count + " 条记录，缺少的字节按空格读取", true);
        else
            report("the file ends in a piece of " + bytes
                       + " bytes, too short to count as a note; "
                         "the next note added overwrites it",
                   "文件末尾有 " + bytes + " 字节的残段，不足以算作一条记录，下一条增加的记录会覆盖它", true);
    }
    if (!undecodable.empty())
        report("notes holding bytes that are not code page 936 text: " + numbers(undecodable),
               "含有不是代码页 936 文本的字节的记录：" + numbers(undecodable), true);
    if (!oddScope.empty())
        report("notes whose scope is not 0, 1 or 2: " + numbers(oddScope),
               "应用不是 0、1 或 2 的记录：" + numbers(oddScope), true);
    const std::string scratch = HelperFiles::scratchPath(realNotesPath(context.notesPath));
    if (exists(scratch))
        report("a leftover " + scratch + " of an interrupted delete; Kodrell's next delete removes it",
               "中断的删除留下了“" + scratch + "”，Kodrell 下一次删除时会删掉它", true);
    const std::string journal = HelperFiles::journalPath(realNotesPath(context.notesPath));
    if (notes.journalLeftOver())
        report("a leftover " + journal
                   + " of an interrupted save; Kodrell's next start undoes that save, "
                     "and the notes are shown here as it will leave them",
               "中断的保存留下了“" + journal + "”，Kodrell 下次启动时会撤销那次保存，这里显示的是撤销后的记录", true);
    else if (exists(journal))
        report(journal + " is present: Kodrell is saving a note", "“" + journal + "”存在：Kodrell 正在保存记录", true);
    if (notes.lockedByKodrell())
        report("the file is in use by another program (Kodrell or kodrell-cli)",
               "数据文件正由另一个程序（Kodrell 或 kodrell-cli）使用", false);
    if (!found)
        report("no problems found", "没有发现问题", false);
    return found ? kExitNothing : kExitDone;
}

} // namespace Cli
