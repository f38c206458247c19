// What the terminal tool's tests share: a scratch folder, whole-file reads
// and writes, records built byte by byte, and running the tool in-process.
#pragma once

#include "CliMain.h"
#include "RecordFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace CliTest {

class ScratchFolder
{
public:
    ScratchFolder()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kodrell-cli-test.XXXXXX";
        if (::access("/dev/shm", W_OK) == 0)
            pattern = "/dev/shm/kodrell-cli-test.XXXXXX";
        m_path = ::mkdtemp(&pattern[0]) ? pattern : std::string();
        EXPECT_FALSE(m_path.empty());
    }
    ~ScratchFolder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    std::string file(const std::string &name) const { return m_path + "/" + name; }
    std::string notes() const { return file("Function.ddt"); }

private:
    std::string m_path;
};

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline bool fileExists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A field of exactly `width` bytes: `bytes` padded with spaces.
inline std::string field(const std::string &bytes, int width)
{
    std::string f = bytes.substr(0, static_cast<std::size_t>(width));
    f.resize(static_cast<std::size_t>(width), ' ');
    return f;
}

// A record from the bytes of its fields (text in code page 936 given as
// UTF-8 goes through the encoder; raw bytes as they are).
inline std::string record(const std::string &titleBytes, char scope, const std::string &bodyBytes)
{
    return field(titleBytes, RecordFormat::kTitleWidth) + scope + field(bodyBytes, RecordFormat::kBodyWidth);
}

inline std::string gbk(const std::string &utf8)
{
    std::string bytes = RecordFormat::encodeField(utf8, 20000);
    return bytes.substr(0, bytes.find_last_not_of(' ') + 1);
}

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

inline Result runTool(const std::vector<std::string> &args, const std::string &defaultNotes = std::string())
{
    std::ostringstream out;
    std::ostringstream err;
    Result r;
    r.code = Cli::run(args, out, err, defaultNotes);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// The bytes of a field the fuzz corpus makes: Chinese, ASCII, zero bytes,
// 0x80, 0xFF, CR LF and lone CR or LF, lone lead bytes, spaces before the
// text, or a field filled to its last byte.
inline std::string fuzzField(std::mt19937 &rng, int width)
{
    static const std::vector<std::string> pieces = {
        gbk("你好"), gbk("函数"), gbk("，。"), "Dim x", "abc",      std::string(1, '\0'),
        "\x80",      "\xFF",      "\r\n",      "\r",    "\n",       "\t",
        " ",         "  ",        "\x81",      "\xFE",  "\xA1\xA1", "`",
        "\"\\",      "\x81\x30",
    };
    std::uniform_int_distribution<int> kind(0, 9);
    std::string bytes;
    const int shape = kind(rng);
    if (shape == 0)
        return std::string(static_cast<std::size_t>(width), ' ');
    if (shape == 1)
        bytes = "   ";
    const std::size_t target = shape == 2
        ? static_cast<std::size_t>(width)
        : std::uniform_int_distribution<std::size_t>(1, static_cast<std::size_t>(width))(rng);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    while (bytes.size() < target)
        bytes += pieces[pick(rng)];
    bytes.resize(target);
    if (shape == 3 && width > 1)
        bytes.back() = '\x81'; // a lone lead byte at the end of the field
    return field(bytes, width);
}

inline std::string fuzzRecord(std::mt19937 &rng)
{
    static const std::string scopes = std::string("0120123 a\xFF\x81", 12) + '\0';
    const char scope = scopes[std::uniform_int_distribution<std::size_t>(0, scopes.size() - 1)(rng)];
    return fuzzField(rng, RecordFormat::kTitleWidth) + scope + fuzzField(rng, RecordFormat::kBodyWidth);
}

} // namespace CliTest
