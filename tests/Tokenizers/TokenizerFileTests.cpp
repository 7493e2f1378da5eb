// Reading large tokenizer files: the JSON reader keeps big string arrays and integer-valued
// objects packed, and the byte-pair and Unigram models take them over without making a value per
// entry.
// Whatever form the reader chose, every reader of the values must see the same thing.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "Hub/YYJSONParser.h"
#include "Platform/Foundation/Json.h"
#include "Support.h"
#include "Tokenizers/BertTokenizer.h"
#include "Tokenizers/ByteLevel.h"
#include "Tokenizers/PreTrainedTokenizer.h"
#include "Tokenizers/TokenTable.h"

using namespace Tokenizers;
using Hub::Config;
using Strings = std::vector<std::string>;

namespace {

// JSON text of a string (the texts here need no escapes beyond those written into them).
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Keys and texts that cover one-, two-, three- and four-byte UTF-8 and blanks.
std::string sampleText(int i) {
    static const char* const stems[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "x y", ""};
    return stems[i % 6] + std::to_string(i);
}

// The integer values: every width the reader packs with, negative ones too.
std::int64_t sampleNumber(int i) {
    static const std::int64_t values[] = {0, -1, 127, 300, -40000, 70000, 5000000000LL, -5000000000LL};
    return values[i % 8] + i;
}

struct Sample {
    std::string json;
    Config expected;
};

// An object of `count` integers and an array of `count` strings, in JSON and as values made one by
// one. `tail` is appended to both containers in the JSON and the expected values (to make them
// mixed).
Sample sample(int count, const std::string& tailJson = "", std::optional<Config> tail = std::nullopt) {
    std::string object = "{";
    std::string array = "[";
    Config::Dictionary dictionary;
    std::vector<Config> elements;
    for (int i = 0; i < count; ++i) {
        object += (i ? "," : "") + quoted("k" + sampleText(i)) + ":" + std::to_string(sampleNumber(i));
        array += (i ? "," : "") + quoted(sampleText(i));
        dictionary.insertOrAssign(Hub::BinaryDistinctString("k" + sampleText(i)), Config(sampleNumber(i)));
        elements.emplace_back(sampleText(i));
    }
    if (tail) {
        object += std::string(count ? "," : "") + "\"tail\":" + tailJson;
        array += std::string(count ? "," : "") + tailJson;
        dictionary.insertOrAssign(Hub::BinaryDistinctString("tail"), *tail);
        elements.push_back(*tail);
    }
    return {R"({"object":)" + object + R"(},"array":)" + array + "]}",
            Config(Config::Dictionary{{"object", Config(dictionary)}, {"array", Config(std::move(elements))}})};
}

std::vector<std::pair<std::string, Config>> entriesOf(const Config::Dictionary& dictionary) {
    std::vector<std::pair<std::string, Config>> out;
    for (const auto& [key, value] : dictionary) out.emplace_back(key.string(), value);
    return out;
}

std::vector<std::pair<std::string, Config>> visitedEntriesOf(const Config::Dictionary& dictionary) {
    std::vector<std::pair<std::string, Config>> out;
    dictionary.forEachEntry([&](std::string_view key, const Config& value) { out.emplace_back(key, value); });
    return out;
}

// The text read by the packing reader and as a plain document is the same value. The packed visit
// of its top-level array (`visit` answers whether it visited) sees each element as `itemOf` reads
// it from the plain document; where any element is not of that form (`itemOf` answers nothing),
// the visit answers false and sees nothing.
template <typename Item, typename Visit, typename ItemOf>
void expectPackedVisitAsPlain(const std::string& text, Visit visit, ItemOf itemOf) {
    SCOPED_TRACE(text.substr(0, 200));
    const Config read = Hub::YYJSONParser::parseToConfig(text);
    const Config plain = Config::fromJsonValue(Json::parse(text));
    EXPECT_EQ(read, plain);
    EXPECT_EQ(read.description(), plain.description());
    std::vector<Item> visited;
    const bool all = visit(*read.array(), visited);
    std::vector<Item> expected;
    bool expectedAll = true;
    const auto plainElements = plain.array();
    for (const auto& element : *plainElements) {
        std::optional<Item> item = itemOf(element);
        if (!item) {
            expectedAll = false;
            break;
        }
        expected.push_back(std::move(*item));
    }
    EXPECT_EQ(all, expectedAll);
    if (all) {
        EXPECT_EQ(visited, expected);
    } else {
        EXPECT_TRUE(visited.empty());
    }
}

} // namespace

TEST(TokenizerFile, LargeContainersReadAsTheirValues) {
    struct Case {
        const char* name;
        Sample sample;
    };
    const Case cases[] = {
        {"small", sample(10)},
        {"large", sample(200)},
        {"large, then a value of another kind", sample(200, "true", Config(true))},
        {"large, then a real", sample(200, "2.5", Config(2.5f))},
        {"large, then a container", sample(200, "[1]", Config(std::vector<Config>{Config(1)}))},
        {"empty", sample(0)},
    };
    for (const auto& c : cases) {
        const Config read = Hub::YYJSONParser::parseToConfig(c.sample.json);
        EXPECT_EQ(read, c.sample.expected) << c.name;
        EXPECT_EQ(read.description(), c.sample.expected.description()) << c.name;

        const auto object = read["object"].dictionary();
        const auto expectedObject = c.sample.expected["object"].dictionary();
        ASSERT_TRUE(object && expectedObject) << c.name;
        // Visiting reads a packed dictionary as it is; both ways give the entries in file order.
        EXPECT_EQ(visitedEntriesOf(*object), entriesOf(*expectedObject)) << c.name;
        EXPECT_EQ(entriesOf(*object), entriesOf(*expectedObject)) << c.name;
        for (const auto& [key, value] : *expectedObject) {
            const Config* found = object->find(key);
            ASSERT_NE(found, nullptr) << c.name << " " << key.string();
            EXPECT_EQ(*found, value) << c.name;
        }
        EXPECT_EQ(object->find(Hub::BinaryDistinctString("missing")), nullptr) << c.name;

        const auto array = read["array"].array();
        const auto expectedArray = c.sample.expected["array"].array();
        ASSERT_TRUE(array && expectedArray) << c.name;
        ASSERT_EQ(array->size(), expectedArray->size()) << c.name;
        for (std::size_t i = 0; i < array->size(); ++i) EXPECT_EQ((*array)[i], (*expectedArray)[i]) << c.name;
        Strings visited;
        const bool allStrings = array->forEachString([&](std::string_view text) { visited.emplace_back(text); });
        const bool expectedAllStrings =
            std::all_of(expectedArray->begin(), expectedArray->end(),
                        [](const Config& element) { return element.kind() == Config::Data::Kind::string; });
        EXPECT_EQ(allStrings, expectedAllStrings) << c.name;
        if (!allStrings) {
            EXPECT_TRUE(visited.empty()) << c.name;
        } else {
            Strings expected;
            for (const auto& element : *expectedArray) expected.push_back(*element.string());
            EXPECT_EQ(visited, expected) << c.name;
        }
    }
}

TEST(TokenizerFile, ArraysOfStringArraysReadAsTheirValues) {
    // Checked against the values made from a plain document of the same text.
    auto groups = [](int count, const std::string& inner) {
        std::string text = "[";
        for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::string("[\"a") + std::to_string(i) + "\"," + inner + "]";
        return text;
    };
    std::string longGroup = "[";
    for (int i = 0; i < 100; ++i) longGroup += (i ? "," : "") + quoted(sampleText(i));
    longGroup += "]";
    const std::string cases[] = {
        groups(100, "\"b\"") + "]",
        groups(10, "\"b\"") + "]",
        groups(100, "\"b\", \"\xC3\xA9\"") + ",[]," + longGroup + "]",
        // Something else after many string arrays: a string, a number, an array holding a number,
        // an array holding an array, an object.
        groups(100, "\"b\"") + ",\"text\"]",
        groups(100, "\"b\"") + ",7]",
        groups(100, "\"b\"") + ",[\"c\", 1, \"d\"]]",
        groups(100, "\"b\"") + ",[\"c\", [\"d\"]]]",
        groups(100, "\"b\"") + ",{\"k\": \"v\"}]",
        // Nested deeper, and arrays of string arrays inside an array of them.
        "[" + groups(70, "\"b\"") + "]," + groups(70, "\"c\"") + "]]",
        "[[[\"a\"]], [[\"b\"], []], [[]]]",
        "[[], [], []]",
    };
    for (const auto& text : cases) {
        expectPackedVisitAsPlain<Strings>(
            text,
            [](const Config::Array& array, std::vector<Strings>& visited) {
                return array.forEachStringArray([&](std::span<const std::string_view> texts) {
                    visited.emplace_back(texts.begin(), texts.end());
                });
            },
            [](const Config& element) -> std::optional<Strings> {
                const auto inner = element.array();
                if (!inner) return std::nullopt;
                Strings texts;
                for (const auto& part : *inner) {
                    if (!part.string()) return std::nullopt;
                    texts.push_back(*part.string());
                }
                return texts;
            });
    }
}

TEST(TokenizerFile, ArraysOfStringRealPairsReadAsTheirValues) {
    // Checked against the values made from a plain document of the same text.
    auto pairList = [](int count) {
        std::string text = "[";
        for (int i = 0; i < count; ++i)
            text += (i ? ",[" : "[") + quoted(sampleText(i)) + "," + std::to_string(-0.25 * i - 0.125) + "]";
        return text;
    };
    std::string longStrings = "[";
    for (int i = 0; i < 100; ++i) longStrings += (i ? "," : "") + quoted(sampleText(i));
    longStrings += "]";
    const std::string cases[] = {
        pairList(100) + "]",
        pairList(10) + "]",
        pairList(100) + ",[\"\", 1e40, \"\"]]",
        // Something else after many pairs: a string array, a pair with a whole number, a longer
        // array, a lone string, a number, an array of one real, a long string array, an object.
        pairList(100) + ",[\"c\", \"d\"]]",
        pairList(100) + ",[\"c\", 1]]",
        pairList(100) + ",[\"c\", 1.5, \"d\"]]",
        pairList(100) + ",[\"c\", 1.5, 2.5]]",
        pairList(100) + ",\"text\"]",
        pairList(100) + ",7.5]",
        pairList(100) + ",[1.5]]",
        pairList(100) + "," + longStrings + "]",
        pairList(100) + ",{\"k\": 1.5}]",
        pairList(100) + ",[\"c\", [1.5]]]",
        // A string array first, then pairs; a pair first, then string arrays.
        "[[\"a\", \"b\"]," + pairList(100).substr(1) + "]",
        "[[\"a\", 0.5], [\"b\"], [\"c\"]]",
        // Nested deeper: pairs inside an array of them, and a pair's real before its string.
        "[" + pairList(70) + "]," + pairList(70) + "]]",
        "[[0.5, \"a\"], [\"b\", 0.5]]",
        "[[\"a\", 0.5], [], [\"b\", -Infinity]]",
    };
    using Pair = std::pair<std::string, float>;
    for (const auto& text : cases) {
        expectPackedVisitAsPlain<Pair>(
            text,
            [](const Config::Array& array, std::vector<Pair>& visited) {
                return array.forEachStringRealPair(
                    [&](std::string_view piece, float number) { visited.emplace_back(piece, number); });
            },
            [](const Config& element) -> std::optional<Pair> {
                const auto inner = element.array();
                if (!inner || inner->size() != 2 || !(*inner)[0].string() ||
                    (*inner)[1].kind() != Config::Data::Kind::floating)
                    return std::nullopt;
                return Pair(*(*inner)[0].string(), *(*inner)[1].floating());
            });
    }
}

TEST(TokenizerFile, PackedTextsFollowTheReadersRules) {
    // A NUL cuts a text (key or string) short, a repeated key keeps its last value in the place of
    // its first, and invalid UTF-8 in a large container fails as it does anywhere.
    std::string object = "{";
    std::string array = "[";
    for (int i = 0; i < 100; ++i) {
        object += quoted("key" + std::to_string(i)) + ":" + std::to_string(i) + ",";
        array += quoted("text" + std::to_string(i)) + ",";
    }
    object += R"("key7":700,"cut\u0000here":1})";
    array += R"("cut\u0000here"])";
    const Config read = Hub::YYJSONParser::parseToConfig(R"({"object":)" + object + R"(,"array":)" + array + "}");
    const auto entries = visitedEntriesOf(*read["object"].dictionary());
    ASSERT_EQ(entries.size(), 101u);
    EXPECT_EQ(entries[7], (std::pair<std::string, Config>("key7", Config(700))));
    EXPECT_EQ(entries.back().first, "cut");
    EXPECT_EQ(read["object"]["key7"], Config(700));
    EXPECT_EQ(read["array"][100], Config("cut"));

    std::string badArray = "[";
    for (int i = 0; i < 100; ++i) badArray += "\"ok\",";
    badArray += "\"bad\xC3\"]";
    EXPECT_THROW(Hub::YYJSONParser::parseToConfig(badArray), Hub::YYJSONParser::ParseError);
    std::string badObject = "{";
    for (int i = 0; i < 100; ++i) badObject += quoted("k" + std::to_string(i)) + ":1,";
    badObject += "\"bad\xFF\":1}";
    EXPECT_THROW(Hub::YYJSONParser::parseToConfig(badObject), Hub::YYJSONParser::ParseError);
}

TEST(TokenizerFile, ChangedCopiesOfPackedContainersStandApart) {
    const Sample data = sample(100);
    Config read = Hub::YYJSONParser::parseToConfig(data.json);
    auto dictionary = *read["object"].dictionary();
    auto array = *read["array"].array();
    // A copy held by nobody else is changed in place; what visiting reads must change with it.
    read = Config();
    dictionary.insertOrAssign(Hub::BinaryDistinctString("added"), Config(1));
    array.push_back(Config("added"));
    const auto entries = visitedEntriesOf(dictionary);
    ASSERT_EQ(entries.size(), 101u);
    EXPECT_EQ(entries.back(), (std::pair<std::string, Config>("added", Config(1))));
    Strings texts;
    EXPECT_TRUE(array.forEachString([&](std::string_view text) { texts.emplace_back(text); }));
    ASSERT_EQ(texts.size(), 101u);
    EXPECT_EQ(texts.back(), "added");

    // Shared copies: the other holder keeps the file's values.
    const Config again = Hub::YYJSONParser::parseToConfig(data.json);
    auto changed = *again["object"].dictionary();
    changed.insertOrAssign(Hub::BinaryDistinctString("kx"), Config(2));
    EXPECT_EQ(again, data.expected);
}

TEST(TokenizerFile, PackedContainersAreMadeOnceWhenReachedFromManyThreads) {
    const Sample data = sample(300);
    const Config read = Hub::YYJSONParser::parseToConfig(data.json);
    std::vector<std::thread> threads;
    std::vector<int> equal(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const auto object = read["object"].dictionary();
            const auto array = read["array"].array();
            equal[t] = entriesOf(*object) == entriesOf(*data.expected["object"].dictionary()) &&
                       (*array)[299] == Config(sampleText(299));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(equal, std::vector<int>(4, 1));
}

TEST(TokenTable, IdsBothWays) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> assigned;
        std::vector<std::pair<int, std::optional<std::string>>> texts;
    };
    const Case cases[] = {
        {"listed by id", {{"a", 0}, {"b", 1}, {"c", 2}}, {{0, "a"}, {2, "c"}, {3, std::nullopt}, {-1, std::nullopt}}},
        {"out of order", {{"a", 2}, {"b", 0}, {"c", 1}}, {{0, "b"}, {1, "c"}, {2, "a"}, {3, std::nullopt}}},
        {"far apart and negative",
         {{"a", 1000000000}, {"b", -5}, {"c", 7}},
         {{1000000000, "a"}, {-5, "b"}, {7, "c"}, {8, std::nullopt}}},
        // The text that came first keeps a shared id.
        {"shared id", {{"first", 3}, {"second", 3}, {"other", 0}}, {{3, "first"}, {0, "other"}, {1, std::nullopt}}},
        // A text assigned again moves to its new id.
        {"moved", {{"a", 0}, {"b", 1}, {"a", 5}}, {{0, std::nullopt}, {5, "a"}, {1, "b"}}},
    };
    for (const auto& c : cases) {
        TokenTable table;
        for (const auto& [text, id] : c.assigned) table.assign(text, id);
        table.finish();
        for (const auto& [id, text] : c.texts) {
            const auto found = table.text(id);
            EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, text) << c.name << " id " << id;
            std::vector<std::string_view> appended;
            const int ids[] = {id};
            table.appendTexts(ids, appended);
            EXPECT_EQ(appended.size(), text ? 1u : 0u) << c.name << " id " << id;
        }
        for (const auto& [text, id] : c.assigned) EXPECT_TRUE(table.find(text).has_value()) << c.name;
        EXPECT_EQ(table.find("missing"), std::nullopt) << c.name;
    }
    // Many texts: the index grows past its first size and still finds every one.
    TokenTable many;
    for (int i = 0; i < 5000; ++i) many.assign(sampleText(i), i);
    many.finish();
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(many.find(sampleText(i)), i);
        ASSERT_EQ(many.text(i), sampleText(i));
    }
}

TEST(TokenTable, WordpieceVocabularyFindsCanonicallyEquivalentTexts) {
    const std::string composed = "\xC3\xA9t\xC3\xA9";   // été, precomposed
    const std::string decomposed = "e\xCC\x81te\xCC\x81"; // the same, with combining accents
    WordpieceVocabulary vocab;
    vocab.assign("a", 0);
    vocab.assign(decomposed, 1);
    vocab.assign("\xE2\x84\xAB", 2); // the angstrom sign, whose canonical form is Å
    vocab.finish();
    EXPECT_EQ(vocab.find(composed), 1);
    EXPECT_EQ(vocab.find(decomposed), 1);
    EXPECT_EQ(vocab.find("\xC3\x85"), 2);
    EXPECT_EQ(vocab.find("b"), std::nullopt);
    EXPECT_EQ(vocab.text(1), decomposed); // as written

    // A text written as the key itself wins over one that only stands for it.
    WordpieceVocabulary both;
    both.assign(decomposed, 1);
    both.assign(composed, 5);
    both.finish();
    EXPECT_EQ(both.find(decomposed), 5);
    EXPECT_EQ(both.text(1), decomposed);
}

namespace {

// A byte-level BPE tokenizer file large enough for the reader to pack its vocabulary and merges:
// the 256 byte characters, then words made by merging pairs. `pairs` writes each merge as a
// two-element array, the newer form of tokenizer files.
std::string largeBpeFile(bool pairs) {
    std::string vocab;
    std::string merges;
    int next = 0;
    auto addToken = [&](const std::string& text) {
        vocab += (vocab.empty() ? "" : ",") + quoted(text) + ":" + std::to_string(next++);
    };
    const auto& bytes = byteEncoder();
    for (int b = 0; b < 256; ++b) {
        std::string text = bytes[b];
        if (text == "\"" || text == "\\") text = "\\" + text;
        addToken(text);
    }
    const char* const words[] = {"the", "there", "then", "this", "that", "these", "those", "they", "them", "their"};
    std::set<std::string> known;
    for (const char* word : words) {
        const std::string w = word;
        for (std::size_t length = 2; length <= w.size(); ++length) {
            const std::string merged = w.substr(0, length);
            if (!known.insert(merged).second) continue;
            const std::string left = merged.substr(0, length - 1);
            const std::string right = merged.substr(length - 1);
            merges += (merges.empty() ? "" : ",") +
                      (pairs ? "[" + quoted(left) + "," + quoted(right) + "]" : quoted(left + " " + right));
            addToken(merged);
        }
    }
    // Merges of pairs the vocabulary lacks, and more of them than the reader packs singly.
    for (int i = 0; i < 80; ++i) {
        const std::string left = "q" + std::to_string(i);
        merges += "," + (pairs ? "[" + quoted(left) + "," + quoted("z") + "]" : quoted(left + " z"));
    }
    return R"({"added_tokens":[{"id":)" + std::to_string(next) +
           R"(,"content":"<|end|>","special":true}],
      "normalizer":null,
      "pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false},
      "post_processor":{"type":"ByteLevel"},
      "decoder":{"type":"ByteLevel"},
      "model":{"type":"BPE","vocab":{)" +
           vocab + R"(},"merges":[)" + merges + "]}}";
}

// The same value made again element by element, so nothing in it is packed.
Config unpacked(const Config& value) {
    if (const auto dictionary = value.dictionary()) {
        std::vector<Config::Dictionary::Entry> entries;
        for (const auto& [key, element] : *dictionary) entries.emplace_back(key, unpacked(element));
        return Config(Config::Dictionary(std::move(entries)));
    }
    if (const auto array = value.array()) {
        std::vector<Config> elements;
        for (const auto& element : *array) elements.push_back(unpacked(element));
        return Config(std::move(elements));
    }
    return value;
}

} // namespace

TEST(TokenizerFile, BytePairModelFromPackedFileMatchesPlainValues) {
    const Config config = TokenizerTesting::json(R"({"tokenizer_class":"GPT2Tokenizer"})");
    const Strings texts = {"", "the", "there then this", "their theirs", "q1z <|end|> those", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"};
    for (const bool pairs : {false, true}) {
        const std::string file = largeBpeFile(pairs);
        const Config packed = Hub::YYJSONParser::parseToConfig(file);
        const PreTrainedTokenizer fromFile(config, packed, true);
        const PreTrainedTokenizer fromValues(config, unpacked(packed), true);
        for (const auto& text : texts) {
            const auto ids = fromFile.encode(text);
            EXPECT_EQ(ids, fromValues.encode(text)) << text;
            EXPECT_EQ(fromFile.tokenize(text), fromValues.tokenize(text)) << text;
            EXPECT_EQ(fromFile.decode(ids), text) << text;
        }
        EXPECT_EQ(fromFile.encode("there"), (std::vector<int>{fromFile.convertTokenToId("there").value()}));
        for (int id = -1; id < 400; ++id) EXPECT_EQ(fromFile.convertIdToToken(id), fromValues.convertIdToToken(id)) << id;
    }
}

TEST(TokenizerFile, UnigramModelFromPackedFileMatchesPlainValues) {
    // Pieces sharing beginnings, written in two normal forms (the same canonical keys: the first
    // listed is the one found), multi-byte characters, and a score of -Infinity.
    std::string file =
        R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0.0],["\u2581",-2.0],)"
        R"(["e\u0301t\u00e9",-3.0],["\u00e9t\u00e9",-2.5],["\ud83d\ude00",-4.0],["zz",-Infinity])";
    const std::string letters = "abcd";
    for (int i = 0; i < 300; ++i) {
        std::string piece = i % 2 ? "\xE2\x96\x81" : "";
        for (int n = i + 1; n > 0; n /= 4) piece += letters[std::size_t(n % 4)];
        file += ",[\"" + piece + "\"," + std::to_string(-3.0 - 0.01 * (i % 37)) + "]";
    }
    file += "]}}";
    const Config config = TokenizerTesting::json(R"({"tokenizer_class":"T5Tokenizer"})");
    const Config packed = Hub::YYJSONParser::parseToConfig(file);
    const PreTrainedTokenizer fromFile(config, packed, true);
    const PreTrainedTokenizer fromValues(config, unpacked(packed), true);
    const Strings texts = {"",
                           "abcd dcba",
                           "\xE2\x96\x81"
                           "abba cab",
                           "\xC3\xA9t\xC3\xA9 e\xCC\x81t\xC3\xA9",
                           "zz q \xF0\x9F\x98\x80",
                           "aaaaaaaaaaaaaaaaaaaa",
                           "d\xCC\x81"};
    for (const auto& text : texts) {
        const auto ids = fromFile.encode(text);
        EXPECT_EQ(ids, fromValues.encode(text)) << text;
        EXPECT_EQ(fromFile.tokenize(text), fromValues.tokenize(text)) << text;
        EXPECT_EQ(fromFile.decode(ids), fromValues.decode(ids)) << text;
        EXPECT_EQ(fromFile.convertTokenToId(text), fromValues.convertTokenToId(text)) << text;
    }
    // Either written form of a piece finds the piece listed first with those characters.
    EXPECT_EQ(fromFile.convertTokenToId("e\xCC\x81t\xC3\xA9"), 2);
    EXPECT_EQ(fromFile.convertTokenToId("e\xCC\x81te\xCC\x81"), 2);
    EXPECT_EQ(fromFile.convertTokenToId("\xC3\xA9t\xC3\xA9"), 3);
    EXPECT_EQ(fromFile.convertTokenToId("abcabc"), 0);
    for (int id = -1; id < 310; ++id)
        EXPECT_EQ(fromFile.convertIdToToken(id), fromValues.convertIdToToken(id)) << id;
}
