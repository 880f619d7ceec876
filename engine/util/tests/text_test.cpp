#include <gtest/gtest.h>

#include "engine/util/text.hpp"

using namespace corvalune;

TEST(Text, TrimTakesUnicodeWhiteSpaceFromBothEnds) {
    EXPECT_EQ(text::trim("  dynamics\t"), "dynamics");
    EXPECT_EQ(text::trim("\u00a0dynamics\u3000\u2009"), "dynamics");
    EXPECT_EQ(text::trim("\r\n\v\f x y \u0085"), "x y");
    EXPECT_EQ(text::trim("a\u00a0b"), "a\u00a0b") << "inner spaces stay";
    EXPECT_EQ(text::trim(" \u00a0 "), "");
    EXPECT_EQ(text::trim(""), "");
    // A zero-width space is not white space; a lone continuation byte is no space.
    EXPECT_EQ(text::trim("\u200bx"), "\u200bx");
    EXPECT_EQ(text::trim("x\xa0"), "x\xa0");
}
