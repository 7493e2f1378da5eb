/*
 * Checks the Float16, UUID, Progress and Json helpers through their public calls, with each test
 * building its own data and sharing no state. Float conversion is pinned first by chosen rounding
 * cases and then by a sweep of the 16-bit patterns. The progress tests follow updates from child
 * to parent, on one thread and then on eight. The JSON tests cover lookup, error position, nesting
 * depth and number output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "Platform/Foundation/Float16.h"
#include "Platform/Foundation/Json.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/UUID.h"

using Platform::Float16;

TEST(Float16, RoundsToNearestEven) {
    struct Case {
        float in;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {0.0f, 0x0000},           {-0.0f, 0x8000},    {1.0f, 0x3c00},          {-2.0f, 0xc000},
        {65504.0f, 0x7bff},       {65520.0f, 0x7c00}, // halfway to the overflow: rounds up
        {65519.0f, 0x7bff},       {1e9f, 0x7c00},     {5.9604645e-8f, 0x0001}, // smallest subnormal
        {2.9802322e-8f, 0x0000},  // exactly half the smallest subnormal: ties to even (0)
        {4.4703484e-8f, 0x0001},  // 0.75 of it rounds up
        {1.0009765625f, 0x3c01},  // 1 + 2^-10
        {1.00048828125f, 0x3c00}, // 1 + 2^-11: tie, even stays
        {1.00146484375f, 0x3c02}, // 1 + 3*2^-11: tie, rounds to even upward
        {6.1035156e-5f, 0x0400},  // smallest normal
    };
    for (const auto& c : cases) {
        // Comparing bits rather than values keeps -0.0 (0x8000) distinct from 0.0, which compare
        // equal as floats.
        EXPECT_EQ(Float16(c.in).bits, c.bits) << c.in;
    }
    EXPECT_TRUE(std::isnan(float(Float16(std::numeric_limits<float>::quiet_NaN()))));
    EXPECT_TRUE(std::isinf(float(Float16(-std::numeric_limits<float>::infinity()))));
}

TEST(Float16, EveryHalfSurvivesTheRoundTrip) {
    // The counter is 32 bits wide because a 16-bit one would wrap after 0xffff and the loop would
    // never end.
    for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
        const auto half = Float16::fromBits(static_cast<std::uint16_t>(bits));
        const float value = half;
        // NaN patterns are skipped, so the test does not require their payload bits to survive.
        if (std::isnan(value)) continue;
        ASSERT_EQ(Float16(value).bits, bits) << std::hex << bits;
    }
}

TEST(UUID, IsRandomVersion4InUpperCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto text = Platform::UUID::random().uuidString();
        ASSERT_EQ(text.size(), 36u);
        // In the 8-4-4-4-12 layout the version digit sits at 8+1+4+1 = 14, and the variant digit
        // at 19, where the top bits 10 allow only 8, 9, A or B.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
        for (char c : text) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F'));
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Progress, ChildrenContributeTheirPendingUnits) {
    auto parent = Platform::Progress::make(10);
    auto child = Platform::Progress::make(4);
    parent->addChild(child, 6);
    parent->setCompletedUnitCount(2);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.2);
    child->setCompletedUnitCount(2);
    // The child is half done, so it adds half of its 6 units: (2 + 6 * 2/4) / 10 = 0.5.
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.5);
    child->setCompletedUnitCount(4);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.8);
    // A total of zero must give 0.0, not the NaN of 0/0.
    EXPECT_DOUBLE_EQ(Platform::Progress::make(0)->fractionCompleted(), 0.0);
}

TEST(Progress, ReportsChangesFromManyThreads) {
    auto parent = Platform::Progress::make(8);
    std::atomic<int> calls = 0;
    // Set before the children are added, because the expected count includes one call per
    // addChild: 8, plus 8 * 100 updates.
    parent->setOnChange([&](const Platform::Progress&) { ++calls; });
    std::vector<std::shared_ptr<Platform::Progress>> children;
    for (int i = 0; i < 8; ++i) {
        children.push_back(Platform::Progress::make(100));
        parent->addChild(children.back(), 1);
    }
    std::vector<std::thread> threads;
    for (auto& child : children) {
        threads.emplace_back([child] {
            for (int i = 1; i <= 100; ++i) child->setCompletedUnitCount(i);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
    EXPECT_EQ(calls.load(), 8 + 800);
    parent->cancel();
    EXPECT_TRUE(children[3]->isCancelled());
}

TEST(Json, ParsesWithNanAndReportsWhereItFails) {
    auto doc = Json::parse(R"({"a": NaN, "b": [1, 2]})");
    EXPECT_TRUE(std::isnan(doc["a"].GetDouble()));
    ASSERT_NE(Json::member(doc, "b"), nullptr);
    EXPECT_EQ(Json::member(doc, "c"), nullptr);
    // Lookup on an array gives null, just like a missing key.
    EXPECT_EQ(Json::member(doc["b"], "x"), nullptr);

    try {
        Json::parse(R"({"a": )");
        FAIL() << "expected a parse error";
    } catch (const Json::ParseError& error) {
        // The input is six characters long, so offset 6 is its end, where a value was expected.
        EXPECT_EQ(error.offset, 6u);
        EXPECT_NE(std::string(error.what()).find("at offset 6"), std::string::npos);
    }
}

TEST(Json, SurvivesDeepNesting) {
    // Nesting this deep could exhaust the stack if each level used a call frame.
    std::string deep(200000, '[');
    EXPECT_THROW(Json::parse(deep), Json::ParseError);
    std::string balanced = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(Json::parse(balanced).IsArray());
}

TEST(Json, WritesFloat32Shortest) {
    EXPECT_EQ(Json::float32Literal(0.1f), "0.1");
    EXPECT_EQ(Json::float32Literal(1.0f), "1");
    EXPECT_EQ(Json::float32Literal(-2.5f), "-2.5");
    // Compared after parsing back, so the exact spelling of the largest float stays open.
    EXPECT_EQ(std::stof(Json::float32Literal(3.4028235e38f)), 3.4028235e38f);
}
