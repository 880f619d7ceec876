// Text across the boundary: UTF-8 and UTF-16 both ways, host texts read to
// their NUL, and fixed arrays filled, cut and zeroed.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "plugin/lib/utf16.hpp"

using namespace corvalune::plugin;

namespace {

TEST(PluginText, Utf16BothWays) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"Corvalune Player", u"Corvalune Player"},
        {"", u""},
        {"caf\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC", u"caf\u00E9 \u2014 \u20AC"},
        {"\xF0\x9F\x8E\xB9 keys", u"\U0001F3B9 keys"},  // above U+FFFF: a surrogate pair
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf8(c.utf16), c.utf8) << c.utf8;
    }
    EXPECT_EQ(utf16("\U0001F3B9").size(), 2u);
}

TEST(PluginText, UnpairedSurrogatesAndBadBytesBecomeReplacements) {
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a" + replacement + "b");
    EXPECT_EQ(utf8(std::u16string{char16_t(0xDC00), char16_t(0xD800)}), replacement + replacement);
    EXPECT_EQ(utf8(std::u16string{u'x', char16_t(0xD83C)}), "x" + replacement);  // cut off at the end
    // An overlong form, a lone continuation byte and a cut-off sequence.
    EXPECT_EQ(utf16("\xC0\xAF" "a\x80" "b\xE2\x82"), u"\uFFFD\uFFFDa\uFFFDb\uFFFD");
}

TEST(PluginText, HostTextsEndAtTheirNulOrTheirLimit) {
    const char16_t text[] = {u'a', u'b', u'\0', u'c'};
    EXPECT_EQ(until_nul(text, 4), u"ab");
    EXPECT_EQ(until_nul(text, 1), u"a");
    std::array<char16_t, 128> full{};
    full.fill(u'z');
    EXPECT_EQ(until_nul(full.data(), full.size()).size(), 128u);
}

TEST(PluginText, FixedArraysAreCutToFitAndZeroedAfter) {
    std::array<char, 8> bytes;
    bytes.fill('#');
    put("abc", bytes);
    EXPECT_EQ(std::string(bytes.data(), 8), std::string("abc\0\0\0\0\0", 8));
    put("abcdefghij", bytes);
    EXPECT_EQ(std::string(bytes.data()), "abcdefg");
    // A cut through a character keeps none of it.
    put("abcdef\xC3\xA9", bytes);
    EXPECT_EQ(std::string(bytes.data()), "abcdef");
    put("abcde\xE2\x80\x94", bytes);
    EXPECT_EQ(std::string(bytes.data()), "abcde");

    std::array<char16_t, 4> units;
    units.fill(u'#');
    put(u"ab", units);
    EXPECT_EQ(std::u16string(units.data(), 4), (std::u16string{u'a', u'b', 0, 0}));
    put(u"abcdef", units);
    EXPECT_EQ(std::u16string(units.data()), u"abc");
    put(u"ab\U0001F3B9", units);  // the pair would be cut in half
    EXPECT_EQ(std::u16string(units.data(), 4), (std::u16string{u'a', u'b', 0, 0}));
}

}  // namespace
