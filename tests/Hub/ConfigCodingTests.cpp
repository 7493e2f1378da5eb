/*
 * Checks how configuration values are written as JSON and read back. The helpers encoded and
 * decoded form the two halves of a round trip, and the tests use them apart for exact text and
 * kinds, then together for equality. JSON has no form of its own for a token, so much depends on
 * which arrays are read as one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "Hub/Config.h"
#include "Hub/YYJSONParser.h"

using Hub::Config;
using Kind = Config::Data::Kind;

namespace {

// A failed expectation in here is recorded but does not stop the test, which then goes on with
// whatever text was written.
std::string encoded(const Config& config) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    EXPECT_TRUE(config.encode(writer));
    return {buffer.GetString(), buffer.GetSize()};
}

Config decoded(std::string_view text) {
    return Config::decode(Json::parse(text));
}

} // namespace

TEST(ConfigCoding, DecodesEachForm) {
    struct Case {
        const char* coded;
        Kind kind;
        const char* description;
    };
    // Integers must fit in a signed 64-bit value. The unsigned maximum does not, so it becomes a
    // float and keeps only float precision.
    const Case cases[] = {
        {"3", Kind::integer, "3"},
        {"-9223372036854775808", Kind::integer, "-9223372036854775808"},
        {"2.5", Kind::floating, "2.5"},
        {"3.0", Kind::floating, "3.0"},
        {"18446744073709551615", Kind::floating, "1.8446744e+19"},
        {"true", Kind::boolean, "true"},
        {"null", Kind::null, "null"},
        {R"("s")", Kind::string, "\"s\""},
        {R"([5, "x"])", Kind::token, "(5, x)"},       // id first: the coded token
        {R"(["x", 5])", Kind::array, "[[\"x\", 5]]"}, // text first is an array here
        {"[1, 2]", Kind::array, "[[1, 2]]"},
        {R"([-1, "x"])", Kind::array, "[[-1, \"x\"]]"}, // no unsigned id
        {R"([5, "x", 1])", Kind::array, "[[5, \"x\", 1]]"},
        {R"({"a": [5, "x"], "a": 1})", Kind::dictionary, "{[a: 1]}"}, // a repeated key keeps the last value
    };
    for (const auto& c : cases) {
        const Config config = decoded(c.coded);
        EXPECT_EQ(config.kind(), c.kind) << c.coded;
        EXPECT_EQ(config.description(), c.description) << c.coded;
    }
    // The token accessor reads the array form the other way round.
    EXPECT_EQ(decoded(R"(["x", 5])").token(), (std::pair<std::uint64_t, std::string>{5, "x"}));
}

TEST(ConfigCoding, EncodesEachForm) {
    // The expected text lists the keys in this order, so the dictionary has to keep the order of
    // insertion.
    const Config config(Config::Dictionary{
        {"s", Config("é\"")},
        {"i", Config(-4)},
        {"b", Config(false)},
        {"f", Config(0.1f)},
        {"w", Config(2.0f)},
        {"t", Config(Config::Token{7, "x"})},
        {"a", Config(Config::Array{Config(1), Config()})},
        {"d", Config(Config::Dictionary{})},
    });
    // Floats are written in their shortest form: 0.1 without the digits a double would show, and
    // 2.0 as 2, which no longer says it was a float.
    EXPECT_EQ(encoded(config),
              R"({"s":"é\"","i":-4,"b":false,"f":0.1,"w":2,"t":[7,"x"],"a":[1,null],"d":{}})");
}

TEST(ConfigCoding, RoundTripsEveryCase) {
    const Config original(Config::Array{
        Config(Config::Token{18446744073709551615u, "max"}),
        Config(std::numeric_limits<float>::infinity()),
        Config(-0.0f),
        Config(1e-40f),
        Config(Config::Dictionary{{"nested", Config(Config::Array{Config("e\u0301"), Config(true)})}}),
        Config(),
    });
    const Config back = decoded(encoded(original));
    EXPECT_EQ(back, original);
    EXPECT_EQ(back[0].kind(), Kind::token);
    // Inside a token the id stays an exact unsigned number, although the same number on its own
    // decodes as a float.
    EXPECT_EQ(back[0].token()->first, 18446744073709551615u);

    // NaN is written as its literal and read back as NaN.
    const Config nan = decoded(encoded(Config(std::numeric_limits<float>::quiet_NaN())));
    // NaN is unequal to itself, so comparing the two configs could not show this.
    EXPECT_TRUE(std::isnan(*nan.floating()));
}

TEST(ConfigCoding, RoundTripsATokenizerFile) {
    std::ifstream in(PARLANDIO_FIXTURES_DIR "/tokenizers/bert-base-uncased/tokenizer.json", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The original comes from the other parser, so both ways of reading must agree on a real file.
    const Config original = Hub::YYJSONParser::parseToConfig(bytes);
    EXPECT_EQ(decoded(encoded(original)), original);
}

TEST(ConfigCoding, NestingBeyondTheLimitDecodesAsNull) {
    const std::size_t depth = Config::maximumNestingDepth + 1;
    const Config config = decoded(std::string(depth, '[') + std::string(depth, ']'));
    // With a limit of 2 the text would be [[[]]] and the result [[null]]. Going down through the
    // first elements takes two steps either way, so the count alone does not show the cut; the
    // null check at the end does, since an uncut text would end in an empty array.
    Config innermost = config;
    std::size_t levels = 0;
    while (innermost.kind() == Kind::array && !innermost.array()->empty()) {
        innermost = innermost[0];
        ++levels;
    }
    // The deepest kept array holds null in place of the rest.
    EXPECT_EQ(levels, Config::maximumNestingDepth);
    EXPECT_TRUE(innermost.isNull());
}
