// Repeat groups: expansion pass by pass, brackets that form no group, and the size bounds.

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "score/repeats.hpp"
#include "score/score.hpp"

namespace dovrel {
namespace {

TEST(ExpandRepeats, ExpandsGroupsFromTheInsideOut) {
    const struct {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"", ""},
        {"C4:q D4:q", "C4:q D4:q"},
        {"[C4:q D4:q] x2", "C4:q D4:q\nC4:q D4:q"},
        {"[C4:q]x3", "C4:q\nC4:q\nC4:q"},
        {"[C4:q]\n x\n 2", "C4:q\nC4:q"},   // whitespace around the x spans lines
        {"[ \tC4:q\n ] x2", "C4:q\nC4:q"},  // copies are trimmed
        {"[C4:q] x1", "C4:q"},
        {"[C4:q] x0 D4:q", " D4:q"},
        {"[a] x007", "a\na\na\na\na\na\na"},
        {"[a] x000000000000000000000000000000000000000000", ""},  // a long zero is still zero
        {"[a] x2 tail", "a\na tail"},  // text after the count stays on the last copy
        {"[a]x2[b]x1", "a\nab"},
        {"[[C4:q] x2 D4:q] x3", "C4:q\nC4:q D4:q\nC4:q\nC4:q D4:q\nC4:q\nC4:q D4:q"},
        {"[C4:q] X3", "[C4:q] X3"},  // upper-case X forms no group
        {"[C4:q]", "[C4:q]"},        // no count
        {"[] x3", "[] x3"},          // empty inner text
        {"[[a]] x2", "[[a]] x2"},    // still encloses a bracket at the end
        {"[a] x", "[a] x"},
        {"[a] x -2", "[a] x -2"},
        {"[a [b] x2 c] x2", "a b\nb c\na b\nb c"},
        {"[[a] x0] x2", "[] x2"},   // the inner group leaves an empty pair
        {"[[a]x1]x[2]x1", "a\na"},  // the count of the outer group comes from a group
        {"[\xE2\x80\x83"
         "a\xE2\x80\xA8] x2",
         "a\na"},  // Unicode whitespace is trimmed
        {"[C4:q # hold] x2 D4:q", "C4:q # hold\nC4:q # hold D4:q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_expand_repeats(c.text), c.expanded);
    }
}

TEST(ExpandRepeats, DeepNestingExpandsLevelByLevel) {
    std::string text;
    const int depth = 2000;
    for (int i = 0; i < depth; ++i) text += "[";
    text += "C4:q";
    for (int i = 0; i < depth; ++i) text += "] x1";
    EXPECT_EQ(_expand_repeats(text), "C4:q");
}

void expect_range_failure(const std::string& text, std::size_t limit, const std::string& needle) {
    try {
        expand_repeats(text, limit);
        ADD_FAILURE() << "expansion accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Range);
        EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
}

TEST(ExpandRepeats, SizeLimitIsExactAndCheckedBeforeExpanding) {
    // "[ab] x3" expands to "ab\nab\nab": 8 bytes.
    EXPECT_EQ(expand_repeats("[ab] x3", 8), "ab\nab\nab");
    expect_range_failure("[ab] x3", 7, "7 bytes");
    // Nested growth is caught at the pass that would pass the bound.
    // "[[ab] x2] x3" (12 bytes) becomes "[ab\nab] x3" (10), then 17 bytes.
    EXPECT_EQ(expand_repeats("[[ab] x2] x3", 17), "ab\nab\nab\nab\nab\nab");
    expect_range_failure("[[ab] x2] x3", 16, "16 bytes");
    // Text that is already too long without any group.
    expect_range_failure("abcdefgh", 7, "7 bytes");
}

TEST(ExpandRepeats, RunawayCountsFailFastNamingTheLimit) {
    const char* scores[] = {
        "[C4:q] x99999999999",
        "TRACK A { [C4:q] x99999999999999999999999999999999999999999999 }",  // saturates
        "[[[[C4:q] x1000] x1000] x1000] x1000",
        "[C4:q] x18446744073709551615",
        "[C4:q] x18446744073709551616",
    };
    for (const char* score : scores) {
        SCOPED_TRACE(score);
        expect_range_failure(score, MAX_EXPANDED_TEXT, "64 MiB");
        try {
            parse_file(score);
            ADD_FAILURE() << "parse accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Range);
        }
    }
}

TEST(ExpandRepeats, AbsurdNestingDepthFailsInsteadOfHanging) {
    // A hundred thousand levels would take that many passes over the whole text.
    std::string text;
    const int depth = 100000;
    for (int i = 0; i < depth; ++i) text += "[";
    text += "a";
    for (int i = 0; i < depth; ++i) text += "]x1";
    expect_range_failure(text, MAX_EXPANDED_TEXT, "nested too deeply");
}

}  // namespace
}  // namespace dovrel
