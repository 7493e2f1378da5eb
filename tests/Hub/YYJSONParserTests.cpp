#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Hub/ConfigText.h"
#include "Hub/JsonShapes.h"
#include "Hub/YYJSONParser.h"
#include "TestSupport/CommaLocale.h"
#include "TestSupport/SkipOrFail.h"

using Hub::BinaryDistinctString;
using Hub::Config;
using Hub::YYJSONParser;
using HubTest::parse;
using Kind = Config::Data::Kind;

namespace {

YYJSONParser::ParseError parseFailure(std::string_view text) {
    try {
        YYJSONParser::parseToConfig(text);
    } catch (const YYJSONParser::ParseError& error) {
        return error;
    }
    ADD_FAILURE() << "no error for: " << text;
    return YYJSONParser::ParseError::nullDocument();
}

} // namespace

TEST(YYJSONParser, ScalarsAndNumberEdges) {
    const Config array = parse(R"([1, 2.5, -3, 18446744073709551615, true, null, "text", 0.1, 1e40, -1e40,
                                   9223372036854775807, -9223372036854775808, 9223372036854775808])");
    ASSERT_EQ(array.kind(), Kind::array);
    EXPECT_EQ(array[0].kind(), Kind::integer);
    EXPECT_EQ(array[0].integer(), 1);
    EXPECT_EQ(array[1].kind(), Kind::floating);
    EXPECT_EQ(array[1].floating(), 2.5f);
    EXPECT_EQ(array[2].integer(), -3);
    // Above the signed range: the nearest float, 2^64.
    EXPECT_EQ(array[3].kind(), Kind::floating);
    EXPECT_EQ(array[3].floating(), 18446744073709551616.0f);
    EXPECT_EQ(array[4].kind(), Kind::boolean);
    EXPECT_TRUE(array[5].isNull());
    EXPECT_EQ(array[6].string(), "text");
    EXPECT_EQ(array[7].floating(), 0.1f);
    EXPECT_EQ(array[8].floating(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(array[9].floating(), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(array[10].integer(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(array[11].integer(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(array[12].kind(), Kind::floating);

    EXPECT_TRUE(parse("null").isNull());
    EXPECT_EQ(parse("42").integer(), 42);
    EXPECT_EQ(parse(R"("x")").string(), "x");
}

TEST(YYJSONParser, NanAndInfinityLiterals) {
    const Config array = parse("[NaN, Infinity, -Infinity, Inf, -Inf]");
    ASSERT_EQ(array.array()->size(), 5u);
    EXPECT_TRUE(std::isnan(*array[0].floating()));
    EXPECT_EQ(array[1].floating(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(array[2].floating(), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(array[3].floating(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(array[4].floating(), -std::numeric_limits<float>::infinity());
}

TEST(YYJSONParser, NumbersBeyondTheDoubleRangeAreReals) {
    const std::string huge = "1" + std::string(400, '0');
    const Config array = parse("[1e400, -1e400, 0e400, -0.0e999, 1e-400, " + huge + ", 1.5e3, 7]");
    ASSERT_EQ(array.kind(), Kind::array);
    EXPECT_EQ(array[0].floating(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(array[1].floating(), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(array[2].kind(), Kind::floating);
    EXPECT_EQ(array[2].floating(), 0.0f);
    EXPECT_TRUE(std::signbit(*array[3].floating()));
    EXPECT_EQ(array[4].floating(), 0.0f);
    EXPECT_EQ(array[5].floating(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(array[6].floating(), 1500.0f);
    EXPECT_EQ(array[7].integer(), 7);

    const Config small = parse("[1e-40, -1e-50, 3.4028235e38, 3.40282356e38, -0, 3.4028236e38]");
    EXPECT_EQ(small[0].floating(), 1e-40f); // a subnormal float
    EXPECT_EQ(small[1].floating(), 0.0f);
    EXPECT_TRUE(std::signbit(*small[1].floating()));
    EXPECT_EQ(small[2].floating(), std::numeric_limits<float>::max());
    EXPECT_EQ(small[3].floating(), std::numeric_limits<float>::max()); // below the halfway point
    EXPECT_EQ(small[4].kind(), Kind::integer);
    EXPECT_EQ(small[5].floating(), std::numeric_limits<float>::infinity()); // above it

    // Decimal texts right next to the midpoint between two floats: the double must be the exact one
    // before it is narrowed, or the float tips to the other side.
    const Config midpoints = parse("[4.7117173641133285e+36, 1.311367595850708e-22, 5.312510154009686e-10]");
    EXPECT_EQ(midpoints[0].floating(), static_cast<float>(4.7117173641133285e+36));
    EXPECT_EQ(midpoints[1].floating(), static_cast<float>(1.311367595850708e-22));
    EXPECT_EQ(midpoints[2].floating(), static_cast<float>(5.312510154009686e-10));

    // Strings that look like numbers are left alone, and a later error keeps its position.
    EXPECT_EQ(parse(R"({"1e400": 1e400})")["1e400"].floating(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(parseFailure("[1e400, 01]").position(), 9);
    EXPECT_EQ(parseFailure("[1e400, 1e]").kind(), YYJSONParser::ParseErrorKind::readFailed);
}

// The German user's locale writes and reads a decimal comma; JSON numbers must not care.
TEST(YYJSONParser, NumbersReadTheSameUnderACommaDecimalLocale) {
    const ParlandioTest::ScopedCommaLocale german;
    if (!german.active()) PARLANDIO_SKIP_OR_FAIL("no German locale installed");
    const Config array = parse("[1.5e400, 2.5e-400, 0.25, 1.5e3]");
    EXPECT_EQ(array[0].floating(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(array[1].floating(), 0.0f);
    EXPECT_EQ(array[2].floating(), 0.25f);
    EXPECT_EQ(array[3].floating(), 1500.0f);
}

TEST(YYJSONParser, StringsAndKeysEndAtTheFirstNul) {
    const Config config = parse(R"({"a\u0000b": "x\u0000y", "plain": "é"})");
    ASSERT_EQ(config.kind(), Kind::dictionary);
    EXPECT_EQ(config.dictionary()->size(), 2u);
    EXPECT_EQ(config["a"].string(), "x");
    EXPECT_EQ(config["plain"].binaryDistinctString()->value, u"\u00e9");
}

TEST(YYJSONParser, StringsOfEveryLengthAsValuesAndKeys) {
    // Around the 15 units kept inside a value and the 64 bytes decoded on the stack, with texts
    // whose units are fewer than their bytes.
    std::string emoji;
    std::string accents;
    for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x98\x80";
    for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
    const std::string texts[] = {"",
                                 std::string(15, 'a'),
                                 std::string(16, 'b'),
                                 std::string(64, 'c'),
                                 std::string(65, 'd'),
                                 std::string(300, 'e'),
                                 accents,
                                 emoji,
                                 "\xC4\xA0" + std::string(14, 'f')};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const Config config = parse("{\"" + text + "\": [\"" + text + "\"]}");
        ASSERT_EQ(config.dictionary()->size(), 1u);
        const auto& [key, value] = *config.dictionary()->begin();
        EXPECT_EQ(key, BinaryDistinctString(text));
        EXPECT_EQ(value[0].binaryDistinctString(), BinaryDistinctString(text));
    }

    // A NUL past the stack buffer still ends the text, and ill-formed bytes after it still fail.
    const std::string head(70, 'g');
    EXPECT_EQ(parse("[\"" + head + "\\u0000" + std::string(70, 'h') + "\"]")[0].string(), head);
    EXPECT_EQ(parseFailure("[\"" + head + "\\u0000" + std::string(70, 'h') + "\xFF\"]").position(), 148);
}

TEST(YYJSONParser, TheLastOfRepeatedKeysWins) {
    const Config config = parse(R"({"a": 1, "b": 0, "a": 2})");
    EXPECT_EQ(config.dictionary()->size(), 2u);
    EXPECT_EQ(config["a"].integer(), 2);
}

TEST(YYJSONParser, CanonicallyEquivalentKeysStayApart) {
    const Config config = parse("{\"\xC3\xA9\": 1, \"e\xCC\x81\": 2}");
    EXPECT_EQ(config.dictionary()->size(), 2u);
    EXPECT_EQ(config[BinaryDistinctString(std::u16string(u"\u00e9"))].integer(), 1);
    EXPECT_EQ(config[BinaryDistinctString(std::u16string(u"e\u0301"))].integer(), 2);
}

TEST(YYJSONParser, BadInputFailsWithCodeMessageAndPosition) {
    const auto empty = parseFailure("");
    EXPECT_EQ(empty.kind(), YYJSONParser::ParseErrorKind::readFailed);
    EXPECT_EQ(empty.code(), 0u);
    EXPECT_EQ(empty.position(), 0);
    EXPECT_STREQ(empty.what(), "yyjson read failed (code 0) at position 0: empty data");

    struct Case {
        std::string input;
        std::int64_t position;
    };
    const Case cases[] = {
        {"[1, 2,]", 6},                    // trailing comma
        {"{\"a\": 1 // note\n}", 8},       // comment
        {"[1, 2", 5},                      // truncated
        {"{\"a\": \"b", 8},                // unterminated string
        {"\xEF\xBB\xBF{}", 0},             // byte-order mark
        {"[\"\xC3\x28\"]", 2},             // invalid UTF-8 in a string
        {"[\"\xED\xA0\x80\"]", 2},         // an encoded surrogate
        {"{\"\xFF\": 1}", 2},              // invalid UTF-8 in a key
        {"[\"a\\u0000\xFF\"]", 9},         // after the NUL that ends the text
        {"{} {}", 3},                      // two roots
        {std::string("{}\0{}", 5), 2},     // text after a NUL byte
        {std::string("[\"a\0b\"]", 7), 3}, // a raw NUL inside a string
        {"nul", 3},
        {"[01]", 2},
    };
    for (const auto& c : cases) {
        const auto error = parseFailure(c.input);
        EXPECT_EQ(error.kind(), YYJSONParser::ParseErrorKind::readFailed) << c.input;
        EXPECT_NE(error.code(), 0u) << c.input;
        EXPECT_EQ(error.position(), c.position) << c.input;
        EXPECT_FALSE(error.message().empty());
        const std::string expected = "yyjson read failed (code " + std::to_string(error.code()) +
                                     ") at position " + std::to_string(error.position()) + ": " +
                                     error.message();
        EXPECT_EQ(error.what(), expected);
    }
}

TEST(YYJSONParser, DeepNestingIsRefusedWithoutRecursion) {
    const std::size_t limit = Config::maximumNestingDepth;
    const std::string atLimit = std::string(limit, '[') + std::string(limit, ']');
    EXPECT_EQ(parse(atLimit).kind(), Kind::array);

    const std::string deep(1'000'000, '[');
    const auto error = parseFailure(deep);
    EXPECT_EQ(error.kind(), YYJSONParser::ParseErrorKind::readFailed);
    EXPECT_EQ(error.position(), static_cast<std::int64_t>(limit));
    EXPECT_NE(std::string(error.what()).find("Nesting deeper than"), std::string::npos);

    std::string objects;
    for (std::size_t i = 0; i <= limit; ++i) objects += "{\"a\":";
    EXPECT_EQ(parseFailure(objects + "1").kind(), YYJSONParser::ParseErrorKind::readFailed);
}

TEST(YYJSONParser, EveryShapeIsReadWithinItsMemoryBoundOrRefused) {
    // Documents of 1 MiB: shapes that would take many times their size as values are refused,
    // naming the bound, before the document's end; the packed shapes are read and keep less than five
    // times their size.
    constexpr std::size_t size = std::size_t(1) << 20;
    for (const HubTest::JsonShape& shape : HubTest::jsonShapes()) {
        SCOPED_TRACE(shape.name);
        const std::string document = shape.make(size);
        if (shape.refused) {
            const auto error = parseFailure(document);
            EXPECT_EQ(error.kind(), YYJSONParser::ParseErrorKind::readFailed);
            EXPECT_NE(error.message().find("more values than a configuration file of " +
                                           std::to_string(document.size()) + " bytes may"),
                      std::string::npos)
                << error.message();
            EXPECT_LT(error.position(), static_cast<std::int64_t>(document.size()));
            continue;
        }
        parse(document); // the reader's own stacks are in place from here on
        const std::size_t before = mallinfo2().uordblks;
        const Config config = parse(document);
        const std::size_t kept = mallinfo2().uordblks - before;
        EXPECT_LT(kept, 5 * document.size());
    }
}

// A document whose values outgrow its text is looked over as a whole once: one too large in values is
// refused before the rest of its values are made, but a fault the reader meets before that point is
// still reported as it is without the bulk behind it. The look comes about 40 KB into these
// documents, the point beyond the bound about 330 KB in: the faults sit between them.
TEST(YYJSONParser, AFaultBeforeTheBoundIsReportedAsItself) {
    const auto members = [](std::size_t bytes) {
        const std::string array = HubTest::arrayOf("{}", bytes);
        return array.substr(1, array.size() - 2);
    };
    const std::string head = members(250 << 10);
    const std::string tail = members(std::size_t(2) << 20);
    const std::string faults[] = {"1 2", "\"a\xff\"", "tru", std::string(600, '['), "{\"a\" 1}", "\"\x01\""};
    for (const std::string& fault : faults) {
        SCOPED_TRACE(fault.substr(0, 12));
        const auto alone = parseFailure("[" + fault + "]");
        const auto withBulk = parseFailure("[" + head + "," + fault + "," + tail + "]");
        EXPECT_EQ(withBulk.code(), alone.code());
        EXPECT_EQ(withBulk.message(), alone.message());
        EXPECT_EQ(withBulk.position(), alone.position() + static_cast<std::int64_t>(head.size() + 1));
    }
    // After the point the refusal comes first.
    const auto refusal = parseFailure("[" + head + "," + tail + ",1 2]");
    EXPECT_NE(refusal.message().find("would take more than"), std::string::npos) << refusal.message();
    EXPECT_LT(refusal.position(), static_cast<std::int64_t>(head.size() + tail.size()));
    // A number beyond the range of a double is read as a real before the bulk is refused as well.
    const auto beyondDouble = parseFailure("[" + head + ",1e400," + tail + "]");
    EXPECT_NE(beyondDouble.message().find("would take more than"), std::string::npos)
        << beyondDouble.message();
    // A document too small for the look to pay (its values stay under four times the text read plus
    // 1 MiB until they fill the bound) is refused by the count of the values made.
    std::string strings = "[1";
    while (strings.size() < (870 << 10)) strings += ",\"" + std::string(30, 's') + "\"";
    const auto counted = parseFailure(strings + "]");
    EXPECT_NE(counted.message().find("would take more than 4 MiB"), std::string::npos) << counted.message();
}

// The look finds a document whose dense start is followed by a packed bulk within the bound, and the
// whole document is read.
TEST(YYJSONParser, ADenseStartWithinTheBoundIsRead) {
    const std::string dense = HubTest::arrayOf("{}", 200 << 10);
    const std::string bulk = HubTest::arrayOf("12345", std::size_t(2) << 20);
    const Config config = parse("{\"dense\":" + dense + ",\"bulk\":" + bulk + "}");
    EXPECT_EQ(config["dense"].array()->size(), (dense.size() - 1) / 3);
    EXPECT_EQ(config["bulk"].array()->size(), (bulk.size() - 1) / 6);
    EXPECT_EQ(config["bulk"][7].integer(), 12345);
    EXPECT_EQ(config["dense"][7].dictionary()->size(), 0u);
}

TEST(YYJSONParser, ATokenizerFileWithAHostileUnusedMemberIsRefused) {
    std::ifstream in(PARLANDIO_FIXTURES_DIR "/tokenizers/gpt2/tokenizer.json", std::ios::binary);
    ASSERT_TRUE(in);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.back() == '\n' ? bytes[bytes.size() - 2] : bytes.back(), '}');
    bytes.erase(bytes.rfind('}'));
    bytes += ",\"unused\":" + HubTest::arrayOf("{}", std::size_t(4) << 20) + "}";
    EXPECT_NE(parseFailure(bytes).message().find("would take more than"), std::string::npos);
}

TEST(YYJSONParser, ReadsARealTokenizerFile) {
    std::ifstream in(PARLANDIO_FIXTURES_DIR "/tokenizers/gpt2/tokenizer.json", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Config config = parse(bytes);
    const Config model = config["model"];
    EXPECT_EQ(model["type"].string(), "BPE");
    const auto vocab = model["vocab"].dictionary();
    ASSERT_TRUE(vocab);
    EXPECT_EQ(vocab->size(), 50257u);
    EXPECT_EQ(model["vocab"]["!"].integer(), 0);
    EXPECT_EQ(model["merges"].array()->size(), 50000u);
    EXPECT_EQ(config["addedTokens"][0]["content"].string(), "<|endoftext|>");
}

TEST(YYJSONParser, ReadsOnSeveralThreadsAreIndependent) {
    std::ifstream in(PARLANDIO_FIXTURES_DIR "/tokenizers/bert-base-uncased/tokenizer.json", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Config reference = parse(bytes);
    std::vector<int> matches(4, 0);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < matches.size(); ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round) {
                    // A failed read in between must leave nothing behind for the next one.
                    EXPECT_THROW(parse(bytes.substr(0, bytes.size() / 2)), YYJSONParser::ParseError);
                    if (parse(bytes) == reference) ++matches[t];
                }
            });
        }
    }
    EXPECT_EQ(matches, std::vector<int>(4, 3));
}

// A file that cannot be read is reported with its path and the reason, never as empty data.
TEST(ConfigurationFile, MissingUnreadableAndGiantFilesNameThemselves) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("config-file-" + std::to_string(::getpid()));
    fs::create_directories(folder / "folder.json");
    std::ofstream(folder / "ok.json") << R"({"a":1})";
    std::ofstream(folder / "giant.json") << "{";
    fs::resize_file(folder / "giant.json", std::uintmax_t(2) << 30); // sparse
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"missing.json", "the file does not exist"},
        {"folder.json", "a folder stands where the file should be"},
        {"giant.json", "more than the 128 MiB a configuration file may have"},
    };
    for (const auto& c : cases) {
        try {
            Hub::readConfigurationFile(folder / c.name);
            ADD_FAILURE() << c.name << " was read";
        } catch (const fs::filesystem_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            EXPECT_NE(message.find((folder / c.name).string()), std::string::npos) << message;
        }
    }
    EXPECT_EQ(Hub::readConfigurationFile(folder / "ok.json"), R"({"a":1})");
    fs::remove_all(folder);
}
