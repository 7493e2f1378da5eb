// Reading configuration and tokenizer files: arrays of numbers come back exactly whatever form
// they are kept in, and a large table that nothing reads does not cost memory out of proportion.

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Hub/ConfigText.h"
#include "Hub/LanguageModelConfigurationFromHub.h"
#include "Hub/YYJSONParser.h"

using Hub::Config;
using HubTest::parse;
using Kind = Config::Data::Kind;

namespace {

Config array(std::vector<Config> elements) {
    return Config(std::move(elements));
}

// Equality treats 1 and 1.0 alike, so the kinds are compared as well.
void expectSameValues(const Config& actual, const Config& expected, const std::string& what) {
    ASSERT_EQ(actual.kind(), expected.kind()) << what;
    if (actual.kind() == Kind::array) {
        const auto a = *actual.array();
        const auto e = *expected.array();
        ASSERT_EQ(a.size(), e.size()) << what;
        for (std::size_t i = 0; i < a.size(); ++i)
            expectSameValues(a[i], e[i], what + "[" + std::to_string(i) + "]");
        return;
    }
    EXPECT_EQ(actual, expected) << what;
    EXPECT_EQ(actual.description(), expected.description()) << what;
}

TEST(ConfigLoading, ArraysOfNumbersReadBackExactly) {
    constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
    constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* json;
        Config expected;
    };
    const Case cases[] = {
        {"[0, 1, -1, 127, -128]", array({0, 1, -1, 127, -128})},
        // Each width in turn, and back to small numbers after a wide one.
        {"[1, 128, -129, 32767, 32768, -32769, 2147483647, 2147483648, 5]",
         array({1, 128, -129, 32767, 32768, -32769, 2147483647, std::int64_t(2147483648), 5})},
        {"[-9223372036854775808, 9223372036854775807, 0]", array({min64, max64, 0})},
        {"[18446744073709551615, 1]", array({Config(18446744073709551615.0f), 1})},
        {"[0.5, -2.25, 1e-3, 3.0]", array({0.5f, -2.25f, 1e-3f, 3.0f})},
        // Integers and reals mixed keep each its own kind.
        {"[1, 2, 0.5]", array({1, 2, 0.5f})},
        {"[0.5, 1, 2]", array({0.5f, 1, 2})},
        {"[1, \"a\", 2, null, true]", array({1, "a", 2, nullptr, true})},
        {"[[1, 2], [], [3.5], 4]", array({array({1, 2}), array({}), array({3.5f}), 4})},
        {"{\"a\": [7, 8], \"b\": {\"c\": [9]}}",
         Config(
             Config::Dictionary{{"a", array({7, 8})}, {"b", Config(Config::Dictionary{{"c", array({9})}})}})},
        {"[]", array({})},
        {"42", Config(42)},
    };
    for (const Case& c : cases) {
        const Config value = parse(c.json);
        if (value.kind() == Kind::dictionary) {
            expectSameValues(value["a"], c.expected["a"], c.json);
            expectSameValues(value["b"]["c"], c.expected["b"]["c"], c.json);
        } else {
            expectSameValues(value, c.expected, c.json);
        }
    }
}

// Copies of a packed array share it; reaching the elements from several threads at once makes
// them once, and a copy that is changed leaves the others as they were.
TEST(ConfigLoading, PackedArraysAreSharedValues) {
    std::string text = "[";
    for (int i = 0; i < 100000; ++i) text += (i ? "," : "") + std::to_string(i % 1000 - 500);
    text += "]";
    const Config value = parse(text);
    const Config::Array packed = *value.array();
    EXPECT_EQ(packed.size(), 100000u);

    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&packed, &wrong] {
            std::int64_t i = 0;
            for (const Config& element : packed) {
                if (element.integer() != i % 1000 - 500) ++wrong;
                ++i;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0);

    Config::Array changed = packed;
    changed.push_back("end");
    EXPECT_EQ(changed.size(), 100001u);
    EXPECT_EQ(packed.size(), 100000u);
    EXPECT_EQ(packed[99999].integer(), 499);
    EXPECT_EQ(changed[100000].string(), "end");
}

std::int64_t statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    return -1;
}

// A tokenizer file with a table of 5 Mi numbers beside its model that nothing reads. Kept as
// values of their own, such numbers took about fifty times the file's size; the bound here is
// loose on purpose (the benchmark holds the real target), it only has to tell the two apart.
TEST(ConfigLoading, AnUnusedTableOfNumbersCostsLittleMoreThanItsText) {
    namespace fs = std::filesystem;
    std::random_device random;
    const fs::path folder =
        fs::temp_directory_path() / ("parlandio-config-loading-" + std::to_string(random()));
    fs::create_directories(folder);
    std::string text =
        R"({"version": "1.0", "model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]},
                          "unused": [)";
    constexpr std::size_t count = std::size_t(5) << 20;
    text.reserve(text.size() + 2 * count + 8);
    for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    text += "]}";
    std::ofstream(folder / "tokenizer.json", std::ios::binary) << text;
    const auto fileBytes = static_cast<std::int64_t>(text.size());
    std::string().swap(text);

    malloc_trim(0);
    const std::int64_t before = statusBytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    // Where the high-water mark cannot be set back, it tells nothing about this load.
    const bool measurable = before > 0 && statusBytes("VmHWM") < before + (std::int64_t(8) << 20);
    const auto configurations =
        Hub::LanguageModelConfigurationFromHub::loadConfig(folder, Hub::HubApi::shared());
    const std::int64_t peak = statusBytes("VmHWM") - before;
    EXPECT_EQ(configurations.tokenizerData["unused"].array()->size(), count);
    EXPECT_EQ(configurations.tokenizerData["model"]["type"].string(), "BPE");
    if (measurable) {
        EXPECT_LT(peak, 12 * fileBytes) << "peak " << peak << " bytes for a file of " << fileBytes;
    }
    fs::remove_all(folder);
}

} // namespace
