// What the terminal tool's tests share beyond tests/support: records built
// byte by byte, random fields, and running the tool in-process.
#pragma once

#include "CliMain.h"
#include "FileBytes.h"
#include "RecordBuilder.h"
#include "RecordFormat.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace CliTest {

// The file's bytes; empty when it does not exist.
inline std::string readFile(const std::string &path)
{
    return TestSupport::readFileBytes(path).value_or(std::string());
}

// A record from the bytes of its fields, each padded with spaces to its
// width, and the scope byte as it is.
inline std::string record(const std::string &titleBytes, char scope, const std::string &bodyBytes)
{
    return TestSupport::rawRecord(titleBytes, std::string(1, scope), bodyBytes);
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

// Starts the built tool in a child process, its output thrown away; the
// caller waits for it.
inline pid_t startTool(const std::vector<std::string> &args)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(KODRELL_CLI_EXECUTABLE));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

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
    return TestSupport::padWithSpaces(bytes, static_cast<std::size_t>(width));
}

inline std::string fuzzRecord(std::mt19937 &rng)
{
    static const std::string scopes = std::string("0120123 a\xFF\x81", 12) + '\0';
    const char scope = scopes[std::uniform_int_distribution<std::size_t>(0, scopes.size() - 1)(rng)];
    return fuzzField(rng, RecordFormat::kTitleWidth) + scope + fuzzField(rng, RecordFormat::kBodyWidth);
}

} // namespace CliTest
