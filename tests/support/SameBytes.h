// For the GoogleTest suites: file contents compared without printing
// megabytes when they differ. Header only, so that the library itself
// needs no test framework.
#pragma once

#include "RecordBuilder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace TestSupport {

inline ::testing::AssertionResult sameBytes(const std::optional<std::string> &found, const std::string &expected)
{
    if (found == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << firstDifference(found, expected);
}

} // namespace TestSupport
