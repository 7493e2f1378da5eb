/*
 * Checks UTF-8 decoding, validation and encoding against hand-written byte sequences. One table
 * drives both the decoder and the validator, so the two must agree on what is ill-formed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Utf8.h"

namespace {

// Reads every step of `bytes`: the scalars (U+FFFD for each ill-formed step) and their lengths.
std::vector<std::pair<char32_t, std::size_t>> steps(std::string_view bytes) {
    std::vector<std::pair<char32_t, std::size_t>> out;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        // Passing only the bytes left lets a cut-off sequence show: in "x\xE2\x82" the second call
        // gets two bytes and yields one replacement of length 2.
        const auto step = Platform::Utf8::decode(s + i, bytes.size() - i);
        out.emplace_back(step.scalar, step.length);
        // The loop ends only because each step consumes at least one byte.
        i += step.length;
    }
    return out;
}

constexpr char32_t bad = Platform::Utf8::replacementCharacter;

TEST(Utf8, OneReplacementPerMaximalIllFormedSubpart) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<char32_t, std::size_t>> expected;
    };
    // A replacement covers the longest prefix that could still begin a valid sequence: F0 9F 98
    // counts as one step of 3, but 80 cannot follow E0, so E0 stands alone.
    const std::vector<Case> cases = {
        {"one to four bytes",
         "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
         {{'a', 1}, {0xE4, 2}, {0x20AC, 3}, {0x1F600, 4}}},
        {"overlong three bytes", "\xE0\x80\x80", {{bad, 1}, {bad, 1}, {bad, 1}}},
        {"overlong two bytes", "\xC0\xAF", {{bad, 1}, {bad, 1}}},
        {"surrogate", "\xED\xA0\x80", {{bad, 1}, {bad, 1}, {bad, 1}}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {{bad, 1}, {bad, 1}, {bad, 1}, {bad, 1}}},
        {"truncated at the end", "x\xE2\x82", {{'x', 1}, {bad, 2}}},
        {"broken by ASCII", "\xF0\x9F\x98z", {{bad, 3}, {'z', 1}}},
        {"stray continuation and bad lead", "\x80\xFF", {{bad, 1}, {bad, 1}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(steps(c.bytes), c.expected) << c.name;
        // Works while no case encodes a genuine U+FFFD, which would look ill-formed here.
        const bool wellFormed =
            std::ranges::none_of(c.expected, [](const auto& step) { return step.first == bad; });
        EXPECT_EQ(Platform::Utf8::isValid(c.bytes), wellFormed) << c.name;
    }
}

TEST(Utf8, WritesScalarsAndReplacesWhatIsNoScalar) {
    std::string out;
    for (char32_t c : {U'a', U'ß', U'€', U'😀', char32_t(0xD800), char32_t(0x110000)})
        Platform::Utf8::append(out, c);
    EXPECT_EQ(out, "aß€😀\xEF\xBF\xBD\xEF\xBF\xBD");

    char16_t units[4];
    // U+1F600 lies above U+FFFF, so it takes the surrogate pair D83D DE00; the returned pointer is
    // one past the last unit.
    EXPECT_EQ(Platform::Utf8::appendUtf16(units, U'😀') - units, 2);
    EXPECT_EQ(std::u16string(units, 2), u"😀");
}

} // namespace
