// Where `export -o FILE` writes.
//
// A regular file (or none yet) gets a new file beside it, written whole,
// flushed and renamed over it, so that an interrupted export never leaves
// half a backup under the backup's name. Through a symbolic link the new
// file takes the place of the file the link points to, and the link stays
// a link. An existing file keeps its permission bits and owner; a new one
// gets the notes file's permission bits, so that private notes export to a
// private file. Anything else under the name (a FIFO, a device, a socket)
// is written into as it is, never replaced. Should SIGINT, SIGTERM or SIGHUP
// end the tool meanwhile, the new file is removed first.
#pragma once

#include "Messages.h"

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace Cli {

class OutputFile
{
public:
    // `newFileMode`: the permission bits a file that does not exist yet gets.
    OutputFile(std::string path, mode_t newFileMode);
    ~OutputFile(); // a new file not committed is removed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Opens the way to the file; false with *why set when it cannot be.
    bool open(Bilingual *why);
    std::ostream &stream();
    // Puts everything written on disk under the file's name; false with
    // *why set when it cannot be. The file is then as it was, unless only
    // the flush of its folder failed: the new file may then stand under
    // the name, but it is not said to be on disk.
    bool commit(Bilingual *why);

private:
    class Buffer;

    bool openDirect(Bilingual *why);
    bool openReplacement(const struct stat *existing, Bilingual *why);
    void discard();

    std::string m_path;
    mode_t m_newFileMode;
    std::string m_target;    // the file replaced: m_path with its links followed
    std::string m_temporary; // the new file beside it, while it is written
    int m_fd = -1;
    bool m_direct = false; // written into as it is
    std::unique_ptr<Buffer> m_buffer;
    std::unique_ptr<std::ostream> m_stream;
};

} // namespace Cli
