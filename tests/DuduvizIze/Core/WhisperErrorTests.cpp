#include <gtest/gtest.h>

#include "DuduvizIze/Core/WhisperError.h"

using dz::WhisperError;

TEST(WhisperError, EqualityNeedsSameCaseAndMessage) {
    EXPECT_EQ(WhisperError::modelsUnavailable("Model folder is not set."),
              WhisperError::modelsUnavailable("Model folder is not set."));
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
    EXPECT_EQ(WhisperError::initializationError("").localizedDescription(), "");
    EXPECT_EQ(dz::caseName(WhisperError::loadAudioFailed("x").kind()), "loadAudioFailed");
}
