/*
 * Checks number rounding, path resolution, slicing, de-duplication, text cutting and glob
 * matching, largely through tables of inputs and expected results. The loop over a table adds the
 * row's input to the failure message, so a broken row can be told from its neighbours. The tests
 * share no state, but the path test changes HOME for the whole process and puts it back at the
 * end. The boundary test brings its own word-counting tokenizer, so its token counts can be worked
 * out by reading the text.
 */
#include "ZuvudiDedi/FoundationUtilities.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ZuvudiDedi {
namespace {

TEST(Rounded, DecimalPlacesHalvesAwayFromZero) {
    struct Case {
        float value;
        int places;
        float expected;
    };
    // Negative places round to the left of the point: 1250 at -2 is 12.5 hundreds, and the half
    // goes away from zero to 1300. In the same way -2.5 at 0 places gives -3, where rounding
    // halves to even would give -2.
    const std::vector<Case> cases = {
        {0.25f, 1, 0.3f},   {-2.5f, 0, -3.0f},      {2.5f, 0, 3.0f},         {1234.5678f, 2, 1234.57f},
        {-0.05f, 1, -0.1f}, {1250.0f, -2, 1300.0f}, {0.123456f, 4, 0.1235f}, {7.0f, 3, 7.0f},
    };
    for (const Case& c : cases) {
        // Allows a few units in the last place, since values such as 0.3 have no exact float form.
        EXPECT_FLOAT_EQ(rounded(c.value, c.places), c.expected) << c.value << " to " << c.places;
    }
}

TEST(ResolveAbsolutePath, TildeAbsoluteAndRelative) {
    // With a null buffer and size 0, getcwd allocates the result itself, hence the free after the
    // copy. Relative rows are expected under this folder, so they hold wherever the test is
    // started.
    char* cwd = ::getcwd(nullptr, 0);
    const std::string current = cwd;
    std::free(cwd);
    const char* savedHome = std::getenv("HOME");
    // Copied because the setenv below may invalidate the pointer from getenv. Afterwards savedHome
    // is only tested for null, which tells an unset HOME from an empty one.
    const std::string oldHome = savedHome ? savedHome : "";
    ::setenv("HOME", "/home/tester", 1);
    struct Case {
        std::string path;
        std::string expected;
    };
    // An unknown user name leaves the tilde in place and the path then counts as relative, so it
    // lands under the current folder. The ~root row relies on root's home being /root.
    const std::vector<Case> cases = {
        {"/a/./b/../c", "/a/./b/../c"}, // absolute: unchanged, not normalised
        {"models", current + "/models"}, {"models/tiny/", current + "/models/tiny"},
        {"~/x", "/home/tester/x"},       {"~", "/home/tester"},
        {"~root/x", "/root/x"},          {"~no_such_user_zq/x", current + "/~no_such_user_zq/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolveAbsolutePath(c.path), c.expected) << c.path;
    if (savedHome)
        ::setenv("HOME", oldHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(Batched, SlicesOfSizeWithShorterLast) {
    struct Case {
        int count;
        std::ptrdiff_t size;
        std::vector<std::size_t> batchSizes;
    };
    // Five elements by 2 give 2, 2 and a last batch of 1; a size above the count gives one short
    // batch. Sizes of zero and below give no batches at all.
    const std::vector<Case> cases = {
        {5, 2, {2, 2, 1}}, {0, 2, {}}, {4, 2, {2, 2}}, {3, 5, {3}},
        {3, 1, {1, 1, 1}}, {3, 0, {}}, {3, -1, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> elements(static_cast<std::size_t>(c.count));
        for (int i = 0; i < c.count; ++i) elements[static_cast<std::size_t>(i)] = i;
        const auto batches = batched(elements, c.size);
        std::vector<std::size_t> sizes;
        std::vector<int> flattened;
        for (const auto& b : batches) {
            sizes.push_back(b.size());
            flattened.insert(flattened.end(), b.begin(), b.end());
        }
        EXPECT_EQ(sizes, c.batchSizes) << c.count << " by " << c.size;
        // With size 0 or -1 there are three elements but no batches, so the order check applies
        // only when something was sliced.
        if (!batches.empty()) {
            EXPECT_EQ(flattened, elements); // nothing lost, nothing reordered
        }
    }
}

TEST(OrderedSet, KeepsFirstOccurrenceInOrder) {
    EXPECT_EQ(orderedSet(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(orderedSet(std::vector<std::string>{"b", "a", "b", "c", "a"}),
              (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(orderedSet(std::vector<int>{}).empty());
}

// One token per blank-separated word.
std::vector<int> wordTokens(const std::string& text) {
    std::vector<int> ids;
    bool inWord = false;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (!blank && !inWord) ids.push_back(static_cast<int>(ids.size()));
        inWord = !blank;
    }
    return ids;
}

TEST(LastNaturalBoundary, PrefersSentenceThenClauseThenSpace) {
    struct Case {
        std::string text;
        std::ptrdiff_t minTokens;
        std::optional<std::string> expected;
    };
    // At minimum 2, "One." has one token and is too short, so the comma's "One. Two," with two
    // tokens is taken. At minimum 3 that fails as well, and the cut at the last space gives the
    // same two words, so no boundary is left.
    const std::vector<Case> cases = {
        {"One. Two, three", 1, "One."},
        {"One. Two, three", 2, "One. Two,"},
        {"One. Two, three", 3, std::nullopt},
        {"  Hi!  ok", 1, "Hi!"},
        {"first line\nsecond", 2, "first line"},
        {"a \u2013 b c", 2, "a \u2013"},
        {"alpha beta gamma", 2, "alpha beta"},
        {"alpha beta gamma", 3, std::nullopt},
        {"nothing", 1, std::nullopt},
        {"", 0, std::nullopt},
        // A carriage return and line feed pair is one character and no line feed.
        {"One\r\nTwo", 1, std::nullopt},
        // Only the last mark of a set is tried: "x. y z." is too short at min 4, "x." is not tried.
        {"x. y z. w", 4, std::nullopt},
    };
    for (const Case& c : cases) {
        int calls = 0;
        const auto result = lastNaturalBoundary(c.text, c.minTokens, [&](const std::string& s) {
            ++calls;
            return wordTokens(s);
        });
        EXPECT_EQ(result, c.expected) << "'" << c.text << "' min " << c.minTokens;
        // One candidate for each of the three kinds of mark limits the tokenizer to three calls,
        // however long the text is.
        EXPECT_LE(calls, 3) << c.text;
    }
}

TEST(TrimmingFromEnd, RemovesUpToCountOfOneCharacter) {
    struct Case {
        std::string text;
        std::string character;
        std::ptrdiff_t upto;
        std::string expected;
    };
    // The count is a cap: three trailing blanks with 2 leave one. A cap above the length of the
    // run stops at the first other character, so the inner dashes of "a--b--" stay. The accented
    // letter goes as a whole although UTF-8 stores it in two bytes.
    const std::vector<Case> cases = {
        {"ab   ", " ", 2, "ab "},
        {"ab", " ", 2, "ab"},
        {"   ", " ", 5, ""},
        {"ab  ", " ", 0, "ab  "},
        {"ab  ", " ", -1, "ab  "},
        {"a--b--", "-", 9, "a--b"},
        {"x\u00e9\u00e9", "\u00e9", 1, "x\u00e9"},
        // The last character is "e" with a combining accent, which is not "e".
        {"cafe\u0301", "e", 1, "cafe\u0301"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimmingFromEnd(c.text, c.character, c.upto), c.expected) << "'" << c.text << "'";
    }
}

TEST(MatchingGlob, ShellPatternWithoutFlags) {
    const std::vector<std::string> names = {"openai_whisper-tiny",
                                            "openai_whisper-tiny.en",
                                            "distil/tiny-x",
                                            "openai_whisper-base",
                                            ".tiny",
                                            "TINY"};
    struct Case {
        std::string glob;
        std::vector<std::string> expected;
    };
    // Without flags a star also matches a slash and a leading dot, so "*tiny*" finds
    // "distil/tiny-x" and ".tiny"; case still counts, which leaves out "TINY". Four question marks
    // need exactly four characters, so "tiny.en" does not fit.
    const std::vector<Case> cases = {
        {"*tiny*", {"openai_whisper-tiny", "openai_whisper-tiny.en", "distil/tiny-x", ".tiny"}},
        {"openai_whisper-????", {"openai_whisper-tiny", "openai_whisper-base"}},
        {"*[.]en", {"openai_whisper-tiny.en"}},
        {"[!o]*", {"distil/tiny-x", ".tiny", "TINY"}},
        {"\\.tiny", {".tiny"}},
        {"nothing*", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(matching(names, c.glob), c.expected) << c.glob;
}

} // namespace
} // namespace ZuvudiDedi
