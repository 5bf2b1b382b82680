/*
 * Pins the exact strings that quoted and clock_text produce, including empty, fractional and
 * negative input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/text.hpp"

namespace dovrel {
namespace {

TEST(Quoted, PutsDoubleQuotesRoundTextsAndPaths) {
    EXPECT_EQ(quoted("song.mp3"), "\"song.mp3\"");
    EXPECT_EQ(quoted(std::string("a b")), "\"a b\"");
    EXPECT_EQ(quoted(std::filesystem::path("/tmp/x y.wav")), "\"/tmp/x y.wav\"");
    EXPECT_EQ(quoted(""), "\"\"");
}

// Minutes never carries into hours, so 4500 s is 75:00, while MinutesOrHours gains an hour field
// from 3600 s on. Fractions are cut, not rounded: 3599.99 counts as 3599 = 59 * 60 + 59 and stays
// 59:59. A negative time is shown as zero.
TEST(ClockText, WritesEachStyleRoundedDownToWholeSeconds) {
    struct Case {
        double seconds;
        ClockStyle style;
        const char* text;
    } cases[] = {
        {0, ClockStyle::Minutes, "0:00"},
        {182.9, ClockStyle::Minutes, "3:02"},
        {4500, ClockStyle::Minutes, "75:00"},
        {182, ClockStyle::MinutesOrHours, "3:02"},
        {3599.99, ClockStyle::MinutesOrHours, "59:59"},
        {3600, ClockStyle::MinutesOrHours, "1:00:00"},
        {3723, ClockStyle::MinutesOrHours, "1:02:03"},
        {182, ClockStyle::Hours, "0:03:02"},
        {36000 + 61, ClockStyle::Hours, "10:01:01"},
        {182.5, ClockStyle::Letters, "3m02s"},
        {4509, ClockStyle::Letters, "75m09s"},
        {-1, ClockStyle::Letters, "0m00s"},
    };
    for (const Case& c : cases) EXPECT_EQ(clock_text(c.seconds, c.style), c.text) << c.seconds;
}

}  // namespace
}  // namespace dovrel
