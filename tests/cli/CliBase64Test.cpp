// The export's byte fields in base64: every byte value through and back,
// and a field whose text is not exactly base64 refused.
#include "Base64.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Base64, givesBackEveryByte)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // The lengths leave remainders 0, 1 and 2 when divided by 3, so the text ends in no, two or
    // one padding characters. For 100 bytes the size is (100 + 2) / 3 * 4 = 136.
    for (std::size_t length : {0, 1, 2, 3, 100, 256}) {
        const std::string bytes = all.substr(0, length);
        const std::string text = Cli::toBase64(bytes);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(Cli::fromBase64(text), bytes) << length;
    }
    EXPECT_EQ(Cli::toBase64("hello"), "aGVsbG8=");
}

struct DecodeCase {
    const char *name;
    std::string text;
    // nullopt means refused, which is not the same as the empty string that an empty text decodes
    // to.
    std::optional<std::string> bytes;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase>
{};

TEST_P(Base64Decode, takesOnlyBase64)
{
    EXPECT_EQ(Cli::fromBase64(GetParam().text), GetParam().bytes);
}

// The last group "bG8=" holds two bytes, so the low two bits of its third character are unused.
// They are 0 in '8' (60) but not in '9' (61), which is why "bG9=" is refused. The text with a NUL
// is given its length, 9, since a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Decode,
    ::testing::Values(DecodeCase{"padded", "aGVsbG8=", "hello"}, DecodeCase{"empty", "", ""},
                      DecodeCase{"spacesBetween", " aGVs\nbG8= ", "hello"},
                      DecodeCase{"paddingMissing", "aGVsbG8", std::nullopt},
                      DecodeCase{"strayBitsInTheLastCharacter", "aGVsbG9=", std::nullopt},
                      DecodeCase{"moreAfterThePadding", "aGVsbG8=x", std::nullopt},
                      DecodeCase{"outsideTheAlphabet", "aGV-bG8=", std::nullopt},
                      DecodeCase{"nulInside", std::string("aGVs\0bG8=", 9), std::nullopt},
                      DecodeCase{"nonAscii", "aGVsbG8\xC3\xA9", std::nullopt},
                      DecodeCase{"onlyPadding", "====", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
