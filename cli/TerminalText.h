// Text for a terminal: the control characters a note may hold (ESC, BEL,
// a lone CR...) would act on the terminal instead of being shown, so they
// are shown as caret notation, as `cat -v` does: ESC as ^[, DEL as ^?,
// and a C1 control (U+0080 to U+009F) as M- and the caret form of its low
// seven bits (U+009B as M-^[). TAB and LF stay as they are.
#pragma once

#include <streambuf>
#include <string>
#include <string_view>

namespace Cli {

std::string visibleControls(std::string_view utf8);

// A stream buffer that passes UTF-8 text on to `target` with its control
// characters made visible, for wrapping an ostream that goes to a
// terminal. A C1 control split between two writes is still recognised.
class VisibleControlsBuffer : public std::streambuf
{
public:
    explicit VisibleControlsBuffer(std::streambuf *target);
    ~VisibleControlsBuffer() override;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;

private:
    bool put(std::string_view bytes);

    std::streambuf *m_target;
    bool m_pendingC2 = false; // the last byte was 0xC2, the lead byte of U+0080..U+00BF
};

} // namespace Cli
