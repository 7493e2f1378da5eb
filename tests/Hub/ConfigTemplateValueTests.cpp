// Configuration values handed to templates: kinds, order and the exact numbers.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Hub/Config.h"
#include "Hub/YYJSONParser.h"
#include "Jinja/Value.h"

namespace {

// Opened in binary mode so that the parser gets the file's bytes unchanged; the name is relative
// to PARLANDIO_FIXTURES_DIR.
Hub::Config fixture(const std::string& relative) {
    std::ifstream in(std::string(PARLANDIO_FIXTURES_DIR) + "/" + relative, std::ios::binary);
    return Hub::YYJSONParser::parseToConfig(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Collects the keys in iteration order, so comparing two results checks order as well as content.
std::vector<std::string> keys(const Jinja::Value& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.asObject()) out.push_back(key);
    return out;
}

} // namespace

TEST(ConfigTemplateValue, RealConfigurationsKeepTheirOrderAndKinds) {
    const auto config = fixture("tokenizers/bert-base-uncased/config.json");
    const auto value = config.jinjaValue();
    ASSERT_TRUE(value.isObject());
    // The expected order is read from the configuration itself, so the loop proves that the
    // conversion reorders nothing; the check of the first key then ties both sides to the file.
    std::vector<std::string> expected;
    for (const auto& [key, entry] : config.dictionary(Hub::Config::Dictionary{}))
        expected.push_back(key.string());
    EXPECT_EQ(keys(value), expected);
    EXPECT_EQ(expected.front(), "architectures");
    const auto& entries = value.asObject();
    EXPECT_EQ(entries.find("architectures")->asArray().at(0).asString(), "BertForMaskedLM");
    EXPECT_EQ(entries.find("hidden_size")->asInt(), 768);
    EXPECT_EQ(entries.find("gradient_checkpointing")->asBool(), false);
    EXPECT_EQ(entries.find("attention_probs_dropout_prob")->asDouble(), 0.1); // not 0.10000000149011612
    EXPECT_EQ(entries.find("layer_norm_eps")->asDouble(), 1e-12);

    const auto tokenizerConfig = fixture("tokenizers/gpt2/tokenizer_config.json").jinjaValue();
    ASSERT_TRUE(tokenizerConfig.isObject());
    EXPECT_FALSE(tokenizerConfig.asObject().find("model_max_length") == nullptr);
}

TEST(ConfigTemplateValue, TokensNullAndNesting) {
    // A token has no template kind of its own: it becomes an object with one entry, the id as text
    // for the key and the token's text for the value, here 7 and "x" giving {"7": "x"}.
    EXPECT_EQ(Hub::Config(std::uint64_t{7}, "x").jinjaValue(),
              Jinja::Value::object({{"7", Jinja::Value("x")}}));
    EXPECT_TRUE(Hub::Config().jinjaValue().isNull());
    // "b" stands before "a" in the text, so a conversion that sorted its keys would fail here.
    const auto nested = Hub::YYJSONParser::parseToConfig(R"({"b":[1,{"c":null}],"a":"t"})").jinjaValue();
    EXPECT_EQ(keys(nested), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(nested.asObject().find("b")->asArray().at(1).asObject().find("c")->isNull());
}
