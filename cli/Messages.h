// What the terminal tool says when something goes wrong: one line, in
// English and in Chinese, naming the file concerned.
#pragma once

#include "StoreError.h"

#include <string>

namespace Cli {

struct Bilingual {
    std::string english;
    std::string chinese;
};

constexpr const char *kToolName = "kodrell-cli";

// "kodrell-cli: FILE: english / chinese" (the file part left out when
// `file` is empty), without the line break.
std::string errorLine(const std::string &file, const Bilingual &text);

// A store failure in both languages, the system's reason included.
Bilingual describeStoreError(const StoreError &error);

// The errno's reason: the system's English wording and the Chinese one
// (chineseErrorText).
Bilingual systemReason(int err);

} // namespace Cli
