/*
 * Pins down the decoding options: their defaults, their JSON form and the seek clips derived from
 * them. The JSON tests start from the encoded defaults, replace or remove one key through
 * defaultsWith, and check either the decoded value or the kind and path of the error. Construction
 * fills in defaults but decoding does not, so a key missing from a document is either an error or
 * an unset optional. The last tests turn clip timestamps in seconds into sample ranges and refuse
 * those that do not fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DuduvizIze/Core/Coding.h"
#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/WhisperError.h"

using dz::ChunkingStrategy;
using dz::DecodingError;
using dz::DecodingErrorKind;
using dz::DecodingOptions;
using dz::DecodingTask;
using dz::SeekClip;

namespace {

Json::Document parsed(const std::string& text) {
    return dz::coding::parseDocument(text);
}

// The JSON of the default options with one key replaced (value text) or removed (nullptr).
std::string defaultsWith(const char* key, const char* valueText) {
    // The key is removed first so that it does not appear twice. The new value is then spliced in
    // as raw text before the closing brace, which lets literals such as 1e300 or
    // 18446744073709551615 reach the decoder exactly as written. The leading comma relies on other
    // keys being left in the object.
    Json::Document doc = parsed(DecodingOptions().toJson());
    doc.RemoveMember(key);
    std::string text = Json::stringify(doc);
    if (valueText != nullptr) {
        text.pop_back();
        text += std::string(",\"") + key + "\":" + valueText + "}";
    }
    return text;
}

} // namespace

TEST(DecodingOptions, DefaultsAndWiderParameters) {
    const DecodingOptions d;
    EXPECT_FALSE(d.verbose);
    EXPECT_EQ(d.task, DecodingTask::transcribe);
    EXPECT_FALSE(d.language);
    EXPECT_EQ(d.temperature, 0.0f);
    EXPECT_EQ(d.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(d.temperatureFallbackCount, 5);
    EXPECT_EQ(d.sampleLength, 224);
    EXPECT_EQ(d.topK, 5);
    EXPECT_TRUE(d.usePrefillPrompt);
    EXPECT_TRUE(d.usePrefillCache);
    EXPECT_FALSE(d.detectLanguage);
    EXPECT_EQ(d.windowClipTime, 1.0f);
    EXPECT_EQ(d.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(d.logProbThreshold, -1.0f);
    EXPECT_EQ(d.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(d.noSpeechThreshold, 0.6f);
    EXPECT_EQ(d.concurrentWorkerCount, 16);
    EXPECT_FALSE(d.chunkingStrategy);
    // An empty parameter set must give the same options as the default constructor, so the two
    // sets of defaults cannot drift apart.
    EXPECT_EQ(DecodingOptions(DecodingOptions::Parameters{}), d);

    // When detectLanguage is not given it becomes the opposite of usePrefillPrompt; an explicit
    // value wins over that rule.
    EXPECT_TRUE(DecodingOptions({.usePrefillPrompt = false}).detectLanguage);
    EXPECT_FALSE(DecodingOptions({.usePrefillPrompt = false, .detectLanguage = false}).detectLanguage);
    // Zero is kept as given, not treated as a request for the default of 16.
    EXPECT_EQ(DecodingOptions({.concurrentWorkerCount = 0}).concurrentWorkerCount, 0);
    // An absent token list collapses to an empty one, whereas an absent threshold stays absent,
    // which is how its rule is switched off.
    EXPECT_TRUE(DecodingOptions({.supressTokens = std::nullopt}).supressTokens.empty());
    EXPECT_FALSE(DecodingOptions({.noSpeechThreshold = std::nullopt}).noSpeechThreshold);
}

TEST(DecodingOptions, DefaultEncodingWritesRequiredKeysAndThresholdsOnly) {
    const Json::Document doc = parsed(DecodingOptions().toJson());
    // The count covers every key written by default; the six optionals listed below are unset and
    // are left out instead of being written as null. A new option that is always written has to
    // raise this number.
    EXPECT_EQ(doc.MemberCount(), 22u);
    for (const char* absent : {"language", "maxInitialTimestamp", "maxWindowSeek", "promptTokens",
                               "prefixTokens", "chunkingStrategy"}) {
        EXPECT_FALSE(doc.HasMember(absent)) << absent;
    }
    // The task is encoded as an object whose single key names the case, not as a plain string.
    EXPECT_EQ(Json::stringify(doc["task"]), R"({"transcribe":{}})");
    EXPECT_TRUE(doc.HasMember("supressTokens"));
    // Float32 precision: 0.2f is written as 0.2, not 0.20000000298023224.
    EXPECT_NE(DecodingOptions().toJson().find("\"temperatureIncrementOnFallback\":0.2,"), std::string::npos);
}

TEST(DecodingOptions, RoundTripsEveryField) {
    // Some values are chosen for what could get lost on the way. The empty prefixTokens must not
    // come back as absent, and the two absent thresholds must not come back as 2.4 and -1.5.
    // detectLanguage is not given, so it resolves to true and has to survive as that.
    DecodingOptions o({.verbose = true,
                       .task = DecodingTask::translate,
                       .language = "de",
                       .temperature = 0.1f,
                       .temperatureFallbackCount = 2,
                       .sampleLength = 100,
                       .topK = 3,
                       .usePrefillPrompt = false,
                       .usePrefillCache = false,
                       .skipSpecialTokens = true,
                       .withoutTimestamps = true,
                       .wordTimestamps = true,
                       .maxInitialTimestamp = 1.25f,
                       .maxWindowSeek = 32000,
                       .clipTimestamps = {0.5f, 2.75f, 3.1f},
                       .windowClipTime = 0.3f,
                       .promptTokens = std::vector<std::int64_t>{1, 2},
                       .prefixTokens = std::vector<std::int64_t>{},
                       .suppressBlank = true,
                       .supressTokens = std::vector<std::int64_t>{50257, -1},
                       .compressionRatioThreshold = std::nullopt,
                       .logProbThreshold = -0.7f,
                       .firstTokenLogProbThreshold = std::nullopt,
                       .noSpeechThreshold = 0.33f,
                       .concurrentWorkerCount = 4,
                       .chunkingStrategy = ChunkingStrategy::vad});
    EXPECT_EQ(DecodingOptions::fromJson(o.toJson()), o);
    EXPECT_EQ(DecodingOptions::fromJson(o.toJson(true)), o);
    EXPECT_EQ(DecodingOptions::fromJson(DecodingOptions().toJson()), DecodingOptions());
}

TEST(DecodingOptions, DecodingAppliesNoDefaults) {
    // The constructor would supply 0.6 here, but a document without the key decodes to an unset
    // threshold. For optional fields null means the same as a missing key.
    const auto o = DecodingOptions::fromJson(defaultsWith("noSpeechThreshold", nullptr));
    EXPECT_FALSE(o.noSpeechThreshold);
    EXPECT_FALSE(DecodingOptions::fromJson(defaultsWith("logProbThreshold", "null")).logProbThreshold);
    EXPECT_EQ(DecodingOptions::fromJson(defaultsWith("language", "null")).language, std::nullopt);
}

TEST(DecodingOptions, BadDocumentsFailNamingTheKey) {
    struct Case {
        const char* key;
        const char* value; // nullptr removes the key
        DecodingErrorKind kind;
    };
    // The error kind depends on what is wrong. A value of another JSON type is a typeMismatch,
    // while a number that cannot be held is dataCorrupted: 2.5 is not whole, 1e300 and
    // 18446744073709551615 exceed a signed 64-bit integer, and 1e39 exceeds the largest float,
    // about 3.4e38. Null in a required field has its own kind, valueNotFound.
    const Case cases[] = {
        {"concurrentWorkerCount", nullptr, DecodingErrorKind::keyNotFound},
        {"detectLanguage", nullptr, DecodingErrorKind::keyNotFound},
        {"task", nullptr, DecodingErrorKind::keyNotFound},
        {"verbose", "null", DecodingErrorKind::valueNotFound},
        {"verbose", "1", DecodingErrorKind::typeMismatch},
        {"sampleLength", "\"224\"", DecodingErrorKind::typeMismatch},
        {"sampleLength", "2.5", DecodingErrorKind::dataCorrupted},
        {"sampleLength", "1e300", DecodingErrorKind::dataCorrupted},
        {"topK", "18446744073709551615", DecodingErrorKind::dataCorrupted},
        {"temperature", "1e39", DecodingErrorKind::dataCorrupted},
        {"temperature", "true", DecodingErrorKind::typeMismatch},
        {"clipTimestamps", "[1, \"x\"]", DecodingErrorKind::typeMismatch},
        {"supressTokens", "{}", DecodingErrorKind::typeMismatch},
        {"language", "5", DecodingErrorKind::typeMismatch},
        {"chunkingStrategy", "\"VAD\"", DecodingErrorKind::dataCorrupted},
        {"task", "{}", DecodingErrorKind::typeMismatch},
        {"task", "\"transcribe\"", DecodingErrorKind::typeMismatch},
        {"task", "{\"transcribe\": 1}", DecodingErrorKind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + (c.value ? c.value : "<missing>"));
        try {
            DecodingOptions::fromJson(defaultsWith(c.key, c.value));
            // Reached only when decoding did not throw; without it a wrongly accepted document
            // would pass unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            // rfind with position 0 is a starts-with test. The path may continue after the key,
            // for example into an element of clipTimestamps.
            EXPECT_EQ(error.codingPath().rfind(c.key, 0), 0u) << error.codingPath();
            // The message about the number of keys is fixed text without the key in it, so for
            // that one the coding path alone identifies the field.
            if (error.what() != std::string("Invalid number of keys found, expected one.")) {
                EXPECT_NE(std::string(error.what()).find(c.key), std::string::npos) << error.what();
            }
        }
    }
    // A root that is not an object and text that is cut off must both surface as DecodingError, so
    // callers need only one handler.
    EXPECT_THROW(DecodingOptions::fromJson("[]"), DecodingError);
    EXPECT_THROW(DecodingOptions::fromJson("{\"verbose\": tru"), DecodingError);
    // A whole number with a fraction still counts as an integer.
    EXPECT_EQ(DecodingOptions::fromJson(defaultsWith("topK", "3.0")).topK, 3);
}

TEST(DecodingTask, ObjectFormNeedsExactlyOneCaseKey) {
    struct Case {
        const char* json;
        std::optional<DecodingTask> expected;
    };
    // Only known case names are counted. In the second case "other" is ignored and "translate" is
    // the one match; no match and two matches both fail. Whatever the inner object contains is
    // ignored.
    const Case cases[] = {
        {R"({"transcribe": {}})", DecodingTask::transcribe},
        {R"({"other": 1, "translate": {}})", DecodingTask::translate},
        {R"({"translate": {"ignored": 1}})", DecodingTask::translate},
        {R"({})", std::nullopt},
        {R"({"transcribe": {}, "translate": {}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto doc = parsed(c.json);
        if (c.expected) {
            EXPECT_EQ(dz::decodingTaskFromJson(doc), *c.expected);
        } else {
            try {
                dz::decodingTaskFromJson(doc);
                ADD_FAILURE();
            } catch (const DecodingError& error) {
                EXPECT_EQ(error.kind(), DecodingErrorKind::typeMismatch);
                EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
            }
        }
    }
    EXPECT_EQ(dz::toJson(DecodingTask::translate), R"({"translate":{}})");
}

TEST(ChunkingStrategy, RawValuesAreExact) {
    EXPECT_EQ(dz::chunkingStrategyFromRawValue("vad"), ChunkingStrategy::vad);
    EXPECT_EQ(dz::chunkingStrategyFromRawValue("none"), ChunkingStrategy::none);
    // An unknown raw value gives nullopt and does not throw; when it occurs inside an options
    // document it is reported as dataCorrupted.
    EXPECT_EQ(dz::chunkingStrategyFromRawValue("VAD"), std::nullopt);
    EXPECT_EQ(dz::rawValue(ChunkingStrategy::vad), "vad");
}

TEST(DecodingOptions, PrepareSeekClips) {
    struct Case {
        std::vector<float> timestamps;
        std::int64_t frames;
        std::vector<SeekClip> clips;
    };
    // Timestamps are multiplied by 16000 and taken in pairs of start and end. An odd last start
    // runs to the frame count, so {0, 1, 2} with 100000 frames gives 0..16000 and 32000..100000,
    // and an empty list acts as a single start at 0. Halves round away from zero: 0.00390625 s is
    // 62.5 samples and becomes 63, its negative -63. Pairs are neither sorted nor cut to the frame
    // count, as {2, 1} and the case with 5 frames show.
    const Case cases[] = {
        {{}, 480000, {{0, 480000}}},
        {{1.5f}, 480000, {{24000, 480000}}},
        {{0, 1, 2}, 100000, {{0, 16000}, {32000, 100000}}},
        {{2, 1}, 100000, {{32000, 16000}}},
        {{0.00390625f}, 10, {{63, 10}}},
        {{-0.00390625f, 0}, 10, {{-63, 0}}},
        {{0, 1, 2, 3}, 5, {{0, 16000}, {32000, 48000}}},
    };
    for (const auto& c : cases) {
        const DecodingOptions o({.clipTimestamps = c.timestamps});
        EXPECT_EQ(o.prepareSeekClips(c.frames), c.clips);
    }
}

TEST(DecodingOptions, PrepareSeekClipsRejectsUnrepresentableTimestamps) {
    // Neither NaN nor infinity has an integer value, and 1e30 seconds times 16000 is far beyond 64
    // bits. Each must be refused before the conversion, because converting such a float to an
    // integer is undefined in C++.
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f, -1e30f}) {
        const DecodingOptions o({.clipTimestamps = {0.0f, bad}});
        try {
            o.prepareSeekClips(100);
            ADD_FAILURE() << bad;
        } catch (const dz::WhisperError& error) {
            EXPECT_EQ(error.kind(), dz::WhisperErrorKind::transcriptionFailed);
        }
    }
}
