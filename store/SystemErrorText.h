// The Chinese wording of the system's error numbers, for every number a
// file call of the store or the terminal tool can fail with. The windows
// show it alone; the terminal tool puts it in the Chinese half of its
// lines and the system's English wording in the other half.
#pragma once

#include <string>

// The reason in Chinese; an error number without a wording of its own
// gets "系统错误 N" (N the number).
std::string chineseErrorText(int err);
