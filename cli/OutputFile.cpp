#include "OutputFile.h"

#include "FileOps.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Cli {

namespace {

// A signal handler can reach only static storage: the name of the one new
// file being written, while there is one, and the handlers it replaced.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
char pendingTemporary[4096];
struct sigaction previousActions[std::size(kCleanupSignals)];

void removeTemporaryAndDie(int signal)
{
    if (pendingTemporary[0] != '\0')
        ::unlink(pendingTemporary);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

sigset_t cleanupSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kCleanupSignals)
        sigaddset(&set, s);
    return set;
}

// The three signals held back while the name and the handlers change, so
// that the handler never sees half a name, and none comes between the
// new file's creation and the handler that removes it.
class SignalsHeld
{
public:
    SignalsHeld()
    {
        sigset_t set = cleanupSignalSet();
        ::sigprocmask(SIG_BLOCK, &set, &m_old);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &m_old, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t m_old;
};

// With the signals held.
void watchForSignals(const std::string &temporary)
{
    std::strncpy(pendingTemporary, temporary.c_str(), sizeof pendingTemporary - 1);
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i)
        ::sigaction(kCleanupSignals[i], &action, &previousActions[i]);
}

void stopWatchingForSignals()
{
    const SignalsHeld held;
    pendingTemporary[0] = '\0';
    for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i)
        ::sigaction(kCleanupSignals[i], &previousActions[i], nullptr);
}

Bilingual because(const char *english, const char *chinese, int err)
{
    const Bilingual reason = systemReason(err);
    return {std::string(english) + ": " + reason.english, std::string(chinese) + "：" + reason.chinese};
}

} // namespace

// Writes through a buffer of its own into a descriptor, keeping the first
// failure's errno: into a new file through the store's file calls, at the
// offset reached (so that its failures can be injected as the store's
// are), or as it comes into a FIFO or a device.
class OutputFile::Buffer : public std::streambuf
{
public:
    Buffer(int fd, bool direct)
        : m_fd(fd)
        , m_direct(direct)
        , m_bytes(kLength)
    {
        setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
    }
    int error() const { return m_error; }

protected:
    int_type overflow(int_type ch) override
    {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof()))
            sputc(traits_type::to_char_type(ch));
        return traits_type::not_eof(ch);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr std::size_t kLength = 1 << 16;

    bool drain()
    {
        const auto count = static_cast<std::size_t>(pptr() - pbase());
        if (m_error == 0 && count > 0)
            m_error = m_direct ? writeAsItComes(pbase(), count) : FileOps::writeFully(m_fd, pbase(), count, m_offset);
        m_offset += static_cast<off_t>(count);
        setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
        return m_error == 0;
    }

    int writeAsItComes(const char *at, std::size_t count) const
    {
        const char *end = at + count;
        while (at < end) {
            const ssize_t r = ::write(m_fd, at, static_cast<std::size_t>(end - at));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return r < 0 ? errno : EIO;
            at += r;
        }
        return 0;
    }

    int m_fd;
    bool m_direct;
    off_t m_offset = 0;
    int m_error = 0;
    std::vector<char> m_bytes;
};

OutputFile::OutputFile(std::string path, mode_t newFileMode)
    : m_path(std::move(path))
    , m_newFileMode(newFileMode & 0777)
{}

OutputFile::~OutputFile()
{
    discard();
}

std::ostream &OutputFile::stream()
{
    return *m_stream;
}

bool OutputFile::open(Bilingual *why)
{
    struct stat st {};
    if (::stat(m_path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode) ? openReplacement(&st, why) : openDirect(why);
    if (errno != ENOENT) {
        *why = because("cannot look at the export file", "无法查看导出文件", errno);
        return false;
    }
    return openReplacement(nullptr, why);
}

// A FIFO, a device or a socket: opened as it is, neither created nor cut.
bool OutputFile::openDirect(Bilingual *why)
{
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) {
        *why = because("cannot open the export file", "无法打开导出文件", errno);
        return false;
    }
    m_direct = true;
    m_buffer = std::make_unique<Buffer>(m_fd, true);
    m_stream = std::make_unique<std::ostream>(m_buffer.get());
    return true;
}

bool OutputFile::openReplacement(const struct stat *existing, Bilingual *why)
{
    if (const int err = FileOps::resolveLinks(m_path, &m_target)) {
        *why = because("cannot follow the link of the export file", "无法跟随导出文件的链接", err);
        return false;
    }
    std::string temporary = m_target + ".XXXXXX";
    int fd = -1;
    {
        const SignalsHeld held; // a signal that comes meanwhile is handled once the handler is in place
        fd = ::mkostemp(&temporary[0], O_CLOEXEC);
        if (fd >= 0)
            watchForSignals(temporary);
    }
    if (fd < 0) {
        *why = because("cannot create the export file", "无法创建导出文件", errno);
        return false;
    }
    m_fd = fd;
    m_temporary = temporary;
    if (existing) {
        // Another owner's file is given back to that owner where this
        // process may; where it may not, the file is not taken from them.
        if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            struct stat made {};
            if (::fchown(fd, static_cast<uid_t>(-1), existing->st_gid) != 0 || ::fstat(fd, &made) != 0
                || made.st_uid != existing->st_uid) {
                discard();
                *why = {"the export file belongs to another user, and replacing it would take it from them; "
                        "remove it first or export to another file",
                        "导出文件属于另一个用户，替换它会改变它的所有者；请先删除它，或导出到另一个文件"};
                return false;
            }
        }
    }
    if (::fchmod(fd, existing ? existing->st_mode & 07777 : m_newFileMode) != 0) {
        const int err = errno;
        discard();
        *why = because("cannot create the export file", "无法创建导出文件", err);
        return false;
    }
    m_buffer = std::make_unique<Buffer>(m_fd, false);
    m_stream = std::make_unique<std::ostream>(m_buffer.get());
    return true;
}

bool OutputFile::commit(Bilingual *why)
{
    m_stream->flush();
    int err = m_buffer->error();
    if (err == 0 && !*m_stream)
        err = EIO;
    if (err == 0 && !m_direct) {
        err = FileOps::syncFile(m_fd);
        if (err == 0 && FileOps::ops.rename(m_temporary.c_str(), m_target.c_str()) != 0)
            err = errno;
        if (err == 0) {
            stopWatchingForSignals();
            m_temporary.clear();
            // Only once the folder is on disk is the new file there under
            // its name after a power cut.
            err = FileOps::syncDirectory(FileOps::directoryOf(m_target));
        }
    }
    if (err != 0) {
        discard();
        *why = because("cannot write the export file", "无法写入导出文件", err);
        return false;
    }
    ::close(m_fd);
    m_fd = -1;
    return true;
}

void OutputFile::discard()
{
    m_stream.reset();
    m_buffer.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
        stopWatchingForSignals();
        m_temporary.clear();
    }
}

} // namespace Cli
