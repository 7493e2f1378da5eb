/*
 * Checks the error type's equality, its message and the logging tied to reading its description.
 * The logging tests work on the one shared logger, so each saves the level, installs its callback
 * and puts both back at the end; otherwise later tests in the process would inherit them.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "DuduvizIze/Core/WhisperError.h"
#include "ZuvudiDedi/Logging.h"

using dz::WhisperError;

TEST(WhisperError, EqualityNeedsSameCaseAndMessage) {
    EXPECT_EQ(WhisperError::modelsUnavailable("Model folder is not set."),
              WhisperError::modelsUnavailable("Model folder is not set."));
    // Same text but another case, then the same case with another text: either difference alone
    // makes two errors unequal.
    EXPECT_FALSE(WhisperError::modelsUnavailable("Model folder is not set.") ==
                 WhisperError::transcriptionFailed("Model folder is not set."));
    EXPECT_FALSE(WhisperError::decodingFailed("a") == WhisperError::decodingFailed("b"));
}

TEST(WhisperError, DescriptionIsTheMessageAndCatchableAsPlatformError) {
    try {
        throw WhisperError::decodingFailed("Decoding failed");
    } catch (const Platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "Decoding failed");
        EXPECT_STREQ(error.what(), "Decoding failed");
    }
    // An empty message stays empty; no default text takes its place.
    EXPECT_EQ(WhisperError::initializationError("").localizedDescription(), "");
    EXPECT_EQ(dz::caseName(WhisperError::loadAudioFailed("x").kind()), "loadAudioFailed");
}

TEST(WhisperError, ReadingTheDescriptionLogsAtErrorLevel) {
    using ZuvudiDedi::Logging;
    std::vector<std::string> lines;
    auto& logger = Logging::shared();
    const auto savedLevel = logger.logLevel();
    // The callback holds a reference to the local vector, so it must be removed before this test
    // returns.
    logger.setLoggingCallback([&](const std::string& line) { lines.push_back(line); });

    const auto error = WhisperError::decodingFailed("Decoding failed");
    logger.setLogLevel(Logging::LogLevel::error);
    EXPECT_EQ(error.errorDescription(), "Decoding failed");
    // Exactly one line: creating the error added none, reading its description added this one.
    EXPECT_EQ(lines, std::vector<std::string>{"Decoding failed"});
    EXPECT_EQ(error.message(), "Decoding failed"); // the plain message does not log
    EXPECT_EQ(lines.size(), 1u);

    // At this level the description is still returned, but the count stays at 1.
    logger.setLogLevel(Logging::LogLevel::none);
    EXPECT_EQ(error.localizedDescription(), "Decoding failed");
    EXPECT_EQ(lines.size(), 1u);

    logger.setLoggingCallback(nullptr);
    logger.setLogLevel(savedLevel);
}

TEST(WhisperError, ADescriptionIsReadEvenWhenTheLogCallbackThrows) {
    using ZuvudiDedi::Logging;
    auto& logger = Logging::shared();
    const auto savedLevel = logger.logLevel();
    // A callback that throws must not cost the caller the description.
    logger.setLoggingCallback([](const std::string&) { throw std::runtime_error("refused"); });
    logger.setLogLevel(Logging::LogLevel::error);
    const auto error = WhisperError::transcriptionFailed("Audio samples are nil");
    ::testing::internal::CaptureStderr();
    // Declared outside the macro, whose statement runs in a block of its own, so the value can be
    // checked afterwards.
    std::string description;
    EXPECT_NO_THROW(description = error.localizedDescription());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(description, "Audio samples are nil");
    logger.setLoggingCallback(nullptr);
    logger.setLogLevel(savedLevel);
}
