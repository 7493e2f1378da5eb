// The vocabulary models built from plain data: byte-pair encoding, WordPiece, Unigram with its
// trie and lattice.

#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>

#include "Tokenizers/BPETokenizer.h"
#include "Tokenizers/BertTokenizer.h"
#include "Tokenizers/TokenLattice.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Trie.h"
#include "Tokenizers/Unicode.h"
#include "Tokenizers/UnigramTokenizer.h"

using namespace Tokenizers;
using Strings = std::vector<std::string>;

namespace {

std::unordered_map<std::string, int> vocabOf(const Strings& tokens) {
    std::unordered_map<std::string, int> vocab;
    for (const auto& token : tokens) vocab.emplace(token, static_cast<int>(vocab.size()));
    return vocab;
}

BPETokenizer bpe(const std::vector<BPETokenizer::Merge>& merges, const Strings& vocab,
                 std::optional<std::string> unk = std::nullopt) {
    return BPETokenizer(merges, vocabOf(vocab), std::move(unk), std::nullopt, std::nullopt, false);
}

} // namespace

TEST(BPEModel, MergeLoop) {
    struct Case {
        const char* name;
        std::vector<BPETokenizer::Merge> merges;
        std::string piece;
        Strings expected;
    };
    const Case cases[] = {
        {"one character is not merged", {{"a", "b"}}, "a", {"a"}},
        {"second merge needs the first", {{"ab", "c"}, {"a", "b"}}, "abc", {"abc"}},
        {"same with ranks swapped", {{"a", "b"}, {"ab", "c"}}, "abc", {"abc"}},
        {"left to right rebuild", {{"x", "x"}}, "xxx", {"xx", "x"}},
        {"lowest rank first", {{"b", "c"}, {"a", "b"}}, "abc", {"a", "bc"}},
        {"no merges apply", {{"q", "r"}}, "abc", {"a", "b", "c"}},
        // Pairs made by a pass compete only after the pass: ab+a ranks first but comes too late.
        {"a pass finishes first", {{"ab", "a"}, {"a", "b"}}, "abab", {"ab", "ab"}},
        {"empty piece", {{"a", "b"}}, "", {}},
        // Merge symbols compare as Unicode texts: a decomposed é meets the precomposed merge.
        {"canonical equivalence", {{"\xC3\xA9", "t"}}, "e\xCC\x81t", {"\xC3\xA9t"}},
    };
    for (const auto& c : cases) {
        const auto model = bpe(c.merges, {});
        EXPECT_EQ(model.bpeSymbols(c.piece), c.expected) << c.name;
    }
    EXPECT_EQ(bpe({{"x", "x"}}, {}).bpe("xxx"), "xx x");
    EXPECT_EQ(bpe({{"a", "b"}, {"a", "b"}, {"b", "c"}}, {}).rank({"a", "b"}), 1); // later duplicate wins
}

TEST(BPEModel, LongPieceWithoutBlanks) {
    // Text without blanks (Chinese, say) reaches the model as one long piece; every pair of
    // neighbouring characters here has a merge of its own.
    std::vector<BPETokenizer::Merge> merges;
    std::string text;
    for (char32_t k = 0; k < 20000; k += 2) { // CJK ideographs U+4E00 ... U+9C1F
        merges.push_back({Text::utf8(0x4E00 + k), Text::utf8(0x4E00 + k + 1)});
        text += Text::utf8(0x4E00 + k) + Text::utf8(0x4E00 + k + 1);
    }
    const auto symbols = bpe(merges, {}).bpeSymbols(text);
    ASSERT_EQ(symbols.size(), 10000u);
    EXPECT_EQ(symbols[1], Text::utf8(0x4E02) + Text::utf8(0x4E03));
}

TEST(BPEModel, TokenizeWithByteFallback) {
    const auto model = bpe({{"h", "i"}}, {"hi", "a", "<unk>"}, "<unk>");
    EXPECT_EQ(model.tokenize("hi"), (Strings{"hi"}));
    EXPECT_EQ(model.tokenize("\xC3\xA4"), (Strings{"<0xC3>", "<0xA4>"})); // two-byte letter, two tokens
    // A piece whose only match is the unknown token itself falls back to bytes.
    EXPECT_EQ(model.tokenize("<unk>"), (Strings{"<0x3C>", "<0x75>", "<0x6E>", "<0x6B>", "<0x3E>"}));
    EXPECT_EQ(model.tokenize("\n"), (Strings{"<0x0A>"}));
    EXPECT_EQ(model.convertTokenToId("zzz"), model.unknownTokenId());
    EXPECT_EQ(bpe({}, {"a"}).convertTokenToId("zzz"), std::nullopt);
    EXPECT_EQ(model.convertIdToToken(0), "hi");
    EXPECT_EQ(model.convertIdToToken(99), std::nullopt);
}

TEST(BPEModel, IdsAndTextsInBulk) {
    // Ids straight from a piece: byte tokens take the unknown id when the vocabulary lacks them,
    // and without an unknown token the piece has no ids at all (the list is left as it was).
    const auto model = bpe({{"h", "i"}}, {"hi", "a", "<unk>"}, "<unk>");
    std::vector<int> ids{7};
    EXPECT_TRUE(model.appendTokenIds("hi\xC3\xA4", ids));
    EXPECT_TRUE(model.appendTokenIds("hi\xC3\xA4", ids)); // the second time from the cache
    EXPECT_EQ(ids, (std::vector<int>{7, 0, 2, 2, 0, 2, 2}));
    const auto strict = bpe({{"h", "i"}}, {"hi", "a"});
    EXPECT_FALSE(strict.appendTokenIds("hix", ids));
    EXPECT_EQ(ids.size(), 7u);

    // Texts of ids, unknown ones left out, for dense ids and for ids far apart.
    std::vector<std::string_view> texts;
    model.appendTokenTexts(std::vector<int>{0, 99, -1, 2}, texts);
    EXPECT_EQ(texts, (std::vector<std::string_view>{"hi", "<unk>"}));
    const BPETokenizer sparse({}, {{"x", 5}, {"y", 1'000'000'000}, {"z", -7}}, std::nullopt, std::nullopt,
                              std::nullopt, false);
    texts.clear();
    sparse.appendTokenTexts(std::vector<int>{1'000'000'000, -7, 5, 6}, texts);
    EXPECT_EQ(texts, (std::vector<std::string_view>{"y", "z", "x"}));
}

TEST(BPEModel, RealBlanksInsideAPieceSurvive) {
    // Without a byte-level alphabet a piece can hold real blanks; they are symbols like any other
    // and must not vanish when the merged symbols are turned into tokens.
    const auto model = bpe({{"a", " "}, {"a ", "b"}}, {"a b", " ", "c"});
    EXPECT_EQ(model.tokenize("a b"), (Strings{"a b"}));
    EXPECT_EQ(model.tokenize("c c"), (Strings{"c", " ", "c"}));
    EXPECT_EQ(model.tokenize("  "), (Strings{" ", " "}));
}

TEST(BPEModel, MalformedMergeIsRefused) {
    EXPECT_THROW(bpe({{"ab"}}, {}), TokenizerError);
    EXPECT_THROW(bpe({{}}, {}), TokenizerError);
}

// Both models hold tables that point into their own vocabulary.
static_assert(!std::is_copy_constructible_v<BPETokenizer> && !std::is_copy_assignable_v<BPETokenizer>);
static_assert(!std::is_copy_constructible_v<BertTokenizer> && !std::is_copy_assignable_v<BertTokenizer>);

TEST(WordPiece, BasicSplit) {
    struct Case {
        bool lower;
        std::string text;
        Strings expected;
    };
    const Case cases[] = {
        {true, "H\xC3\xA9llo, WORLD!", {"hello", ",", "world", "!"}},
        {false, "H\xC3\xA9llo, WORLD!", {"H\xC3\xA9llo", ",", "WORLD", "!"}},
        {true, "[MASK] [mask]", {"[MASK]", "[", "mask", "]"}},
        {true, "a\nb", {"a\nb"}}, // a line feed is neither separator nor punctuation
        {true, "$5 it's x-y", {"$", "5", "it", "'", "s", "x", "-", "y"}},
        {true, "a\xC2\xA0\tb", {"a", "b"}}, // no-break space and tab separate
    };
    for (const auto& c : cases) EXPECT_EQ(BasicTokenizer(c.lower).tokenize(c.text), c.expected) << c.text;
}

TEST(WordPiece, GreedyLongestMatch) {
    const auto vocab = vocabOf({"[UNK]", "un", "##aff", "##able", "a", "##a", "\xC3\xA9t\xC3\xA9", "x"});
    const BertTokenizer model(vocab, std::nullopt, true, std::nullopt, std::nullopt, false, false);
    struct Case {
        std::string text;
        Strings expected;
    };
    const Case cases[] = {
        {"unaffable", {"un", "##aff", "##able"}},
        {"unaffz", {"[UNK]"}}, // pieces found so far are dropped
        {std::string(100, 'a'), {}},
        {std::string(101, 'a'), {"[UNK]"}},
        {"e\xCC\x81te\xCC\x81", {"e\xCC\x81te\xCC\x81"}}, // canonical equivalence with the vocabulary
        {"\xE4\xBD\xA0\xE5\xA5\xBD", {"[UNK]", "[UNK]"}}, // two ideographs are two words
    };
    for (const auto& c : cases) {
        auto result = model.tokenize(c.text);
        if (c.text == std::string(100, 'a')) {
            ASSERT_EQ(result.size(), 100u);
            EXPECT_EQ(result[0], "a");
            EXPECT_EQ(result[99], "##a");
        } else {
            EXPECT_EQ(result, c.expected) << c.text;
        }
    }
    // An ideograph keeps its piece when a combining mark follows it.
    const BertTokenizer caseKeeping(vocabOf({"[UNK]", "\xE4\xB8\xAD"}), std::nullopt, true, std::nullopt,
                                    std::nullopt, false, false);
    EXPECT_EQ(caseKeeping.tokenize("\xE4\xB8\xAD\xCC\x81"), (Strings{"\xE4\xB8\xAD", "[UNK]"}));
    EXPECT_EQ(model.convertTokenToId("e\xCC\x81t\xC3\xA9"), 6);
    EXPECT_EQ(model.convertTokenToId("nope"), 0);
    EXPECT_EQ(model.unknownTokenId(), 0);
}

TEST(TrieAndLattice, CommonPrefixSearch) {
    Trie<char> trie;
    trie.append(Strings{"a", "b", "ab", "ab"});
    LeavesWithCommonPrefixIterator<char> it(trie, {'a', 'b', 'c'});
    EXPECT_EQ(it.next(), (std::vector<char>{'a'}));
    EXPECT_EQ(it.next(), (std::vector<char>{'a', 'b'}));
    EXPECT_EQ(it.next(), std::nullopt);
    const std::string text = "abc";
    EXPECT_EQ(trie.commonPrefixSearch(text.begin(), text.end()).size(), 2u);
}

TEST(TrieAndLattice, ViterbiTiesKeepTheFirstInsertedNode) {
    TokenLattice lattice("ab", 0, 0);
    lattice.insert(0, 1, -1, 1);
    lattice.insert(0, 2, -2, 3);
    lattice.insert(1, 1, -1, 2);
    EXPECT_EQ(lattice.tokens(), (Strings{"ab"}));
    EXPECT_EQ(lattice.tokens(), (Strings{"ab"})); // searching again gives the same result

    TokenLattice gap("abc", 0, 0);
    gap.insert(0, 1, -1, 1);
    gap.insert(2, 1, -1, 1);
    EXPECT_TRUE(gap.viterbi().empty()); // nothing starts at offset 1

    TokenLattice unreachable("ab", 0, 0); // a node that no path reaches never wins
    unreachable.insert(0, 2, -5, 1);
    unreachable.insert(1, 1, 0, 2);
    EXPECT_EQ(unreachable.tokens(), (Strings{"ab"}));

    TokenLattice empty("", 0, 0);
    EXPECT_TRUE(empty.tokens().empty());

    const TokenLatticeNode node{3, 0, 1, -1.5f, -1, 0.1f};
    EXPECT_EQ(node.description(), "TokenLatticeNode(tokenId: 3, startOffset: 0, length: 1, score: -1.5, "
                                  "prev: false, backtraceScore: 0.1)");
}

TEST(Unigram, BestSegmentation) {
    using Piece = UnigramTokenizer::SentencePieceToken;
    struct Case {
        float abScore;
        Strings expected;
    };
    for (const auto& c : {Case{-1.5f, {"ab"}}, Case{-2.5f, {"a", "b"}}, Case{-2.0f, {"ab"}}}) {
        const UnigramTokenizer model({{"<unk>", 0}, {"a", -1}, {"b", -1}, {"ab", c.abScore}}, 0,
                                     std::nullopt);
        EXPECT_EQ(model.tokenize("ab"), c.expected) << c.abScore;
    }
    const UnigramTokenizer model(std::vector<Piece>{{"<unk>", -20}, {"a", -1}, {" ", -1}}, 0,
                                 std::string("a"));
    EXPECT_EQ(model.tokenize(""), Strings{});
    EXPECT_EQ(model.tokenize("azza"), (Strings{"a", "z", "z", "a"}));
    EXPECT_EQ(model.convertTokenToId("z"), 0);
    EXPECT_EQ(model.unknownTokenScore(), -30.0f);
    EXPECT_EQ(model.bosToken(), " ");
    EXPECT_EQ(model.bosTokenId(), 2);
    EXPECT_EQ(model.eosTokenId(), 1);
    EXPECT_EQ(model.convertIdToToken(-1), std::nullopt);
    EXPECT_EQ(model.convertIdToToken(3), std::nullopt);
    EXPECT_EQ(UnigramTokenizer({{"x", 1000}}, 0, std::nullopt).unknownTokenScore(), 989.0f);
}

TEST(Unigram, TextInAnotherNormalFormMapsToThePiece) {
    // The vocabulary writes é precomposed, the text decomposed: the piece keeps the text's form
    // and still converts to the vocabulary's id.
    const UnigramTokenizer model({{"<unk>", -10}, {"\xC3\xA9t\xC3\xA9", -1}}, 0, std::nullopt);
    const auto pieces = model.tokenize("e\xCC\x81te\xCC\x81");
    EXPECT_EQ(pieces, (Strings{"e\xCC\x81te\xCC\x81"}));
    EXPECT_EQ(model.convertTokenToId(pieces[0]), 1);
}

TEST(Unigram, NotANumberScoreDoesNotDecide) {
    // A NaN score counts as the lowest score: the sensible split wins whichever node comes first.
    const UnigramTokenizer model({{"<unk>", -10}, {"ab", NAN}, {"a", -1}, {"b", -1}}, 0, std::nullopt);
    EXPECT_EQ(model.tokenize("ab"), (Strings{"a", "b"}));
    const UnigramTokenizer first({{"<unk>", -10}, {"a", -1}, {"b", NAN}, {"ab", -3}}, 0, std::nullopt);
    EXPECT_EQ(first.tokenize("ab"), (Strings{"ab"}));
    // Nor does a score that is not finite lower the unknown piece's score: were it -Infinity,
    // every path through the unknown q would tie and the first node inserted (ab) would win.
    for (const float odd : {NAN, -INFINITY}) {
        const UnigramTokenizer model({{"<unk>", -5}, {"a", -1}, {"b", -1}, {"ab", -10}, {"x", odd}}, 0,
                                     std::nullopt);
        EXPECT_EQ(model.unknownTokenScore(), -20.0f) << odd;
        EXPECT_EQ(model.tokenize("qab"), (Strings{"q", "a", "b"})) << odd;
    }
    // Infinite scores of both signs on one path do not make that path win.
    const UnigramTokenizer infinite({{"<unk>", -10}, {"ab", -INFINITY}, {"a", INFINITY}, {"b", -1}}, 0,
                                    std::nullopt);
    EXPECT_EQ(infinite.tokenize("abab"), (Strings{"a", "b", "a", "b"}));
}

TEST(Unigram, MalformedVocabularies) {
    EXPECT_THROW(UnigramTokenizer({{"a", -1}}, 1, std::nullopt), TokenizerError);
    EXPECT_THROW(UnigramTokenizer({{"a", -1}}, -1, std::nullopt), TokenizerError);
    try {
        UnigramTokenizer({{"<unk>", 0}, {"a", -1}, {"b", -1}, {"a", -2}}, 0, std::nullopt);
        ADD_FAILURE() << "a piece listed twice was taken";
    } catch (const TokenizerError& error) {
        EXPECT_EQ(std::string(error.what()), "The vocabulary file is malformed or corrupted: the piece \"a\" "
                                             "is listed twice (again as entry 3)");
    }
}

TEST(Unigram, WorkPerTextIsBounded) {
    // Pieces a, aa, aaa, ...: every stretch of the text is a piece, so the lattice of n characters
    // has n²/2 nodes and the search weighs n³/6 pairs.
    using Piece = UnigramTokenizer::SentencePieceToken;
    std::vector<Piece> pieces{{"<unk>", -10}};
    for (int length = 1; length <= 2000; ++length)
        pieces.push_back({std::string(length, 'a'), -1.0f * length * length});
    const UnigramTokenizer model(std::move(pieces), 0, std::nullopt);
    struct Case {
        std::size_t length;
        bool refused;
    };
    // Refusing comes only after the allowance is spent (over a million nodes), so one long text is
    // enough: the limit it names is the allowance for its length, and a longer text's allowance
    // grows by its length only where its lattice grows by its square.
    for (const Case c : {Case{40, false}, Case{200, false}, Case{2000, true}}) {
        SCOPED_TRACE(c.length);
        try {
            const auto tokens = model.tokenize(std::string(c.length, 'a'));
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(tokens.size(), c.length) << "single letters score best";
        } catch (const TokenizerError& error) {
            EXPECT_TRUE(c.refused) << error.what();
            EXPECT_EQ(error.kind(), Tokenizers::TokenizerErrorKind::tooLong);
            const std::uint64_t limit =
                UnigramTokenizer::maximumLatticeNodes + UnigramTokenizer::latticeNodesPerCharacter * c.length;
            EXPECT_NE(
                std::string(error.what())
                    .find("segmentation would need more than " + std::to_string(limit) + " lattice nodes"),
                std::string::npos)
                << error.what();
        }
    }
}
