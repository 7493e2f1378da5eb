#include <gtest/gtest.h>

#include <cmath>

#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/Model.h"
#include "TestModels.h"

namespace {

using ML::MultiArray;
using ML::MultiArrayDataType;

MultiArray logMel(const ML::Model& model, const std::vector<float>& samples) {
    MultiArray audio({int(samples.size())}, MultiArrayDataType::Float32);
    std::copy(samples.begin(), samples.end(), audio.data<float>());
    return *model.prediction(ML::DictionaryFeatureProvider({{"audio", audio}}))
                .multiArray("melspectrogram_features");
}

std::shared_ptr<ML::Model> melModel(const MLTest::TemporaryFolder& folder, int mels) {
    ModelTools::TestModelOptions options;
    options.melCount = mels;
    ModelTools::writeMelModel(folder.path() / "MelSpectrogram.mlmodelc", options);
    return ML::Model::load(folder.path() / "MelSpectrogram.mlmodelc");
}

TEST(WhisperMel, SilenceGivesTheFloorEverywhere) {
    MLTest::TemporaryFolder folder("mel");
    auto model = melModel(folder, 80);
    const MultiArray mel = logMel(*model, std::vector<float>(480000, 0.0f));
    EXPECT_EQ(mel.shape(), (std::vector<int>{1, 80, 1, 3000}));
    EXPECT_EQ(mel.dataType(), MultiArrayDataType::Float16);
    // log10(1e-10) = -10, scaled: (-10 + 4) / 4.
    for (std::size_t i = 0; i < mel.count(); ++i) ASSERT_EQ(mel.value(i), -1.5) << i;
}

// Below 1 kHz the mel filters are evenly spaced: filter m peaks at (m + 1) * 8000 Hz's mel
// height / (bins + 1) * 200/3 Hz. A tone on an FFT bin lands in the nearest filter.
TEST(WhisperMel, PureTonePeaksInTheNearestFilter) {
    MLTest::TemporaryFolder folder("mel-tone");
    for (int mels : {80, 128}) {
        auto model = melModel(folder, mels);
        const double topMel = 15.0 + std::log(8.0) / (std::log(6.4) / 27.0);
        const double filterSpacingHz = topMel / (mels + 1) * 200.0 / 3.0;
        for (double hz : {200.0, 400.0, 760.0}) {
            std::vector<float> samples(480000);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / 16000.0));
            const MultiArray mel = logMel(*model, samples);
            const int expected = int(std::lround(hz / filterSpacingHz)) - 1;
            for (int frame : {1, 1500, 2998}) {
                int peak = 0;
                for (int m = 1; m < mels; ++m)
                    if (mel.value({0, m, 0, frame}) > mel.value({0, peak, 0, frame})) peak = m;
                EXPECT_EQ(peak, expected) << mels << " bins, " << hz << " Hz, frame " << frame;
            }
            // The dynamic range is clamped to 8 (2 after scaling) below the maximum.
            double low = 1e9, high = -1e9;
            for (std::size_t i = 0; i < mel.count(); ++i) {
                low = std::min(low, mel.value(i));
                high = std::max(high, mel.value(i));
            }
            EXPECT_NEAR(high - low, 2.0, 0.01);
        }
    }
}

// Frames are computed in blocks of 64, and blocks whose samples are all zero are not computed at
// all. A short burst in silence must still show in every frame whose window holds it, whichever
// side of a block's edge or the window's end it falls on, and nowhere else.
TEST(WhisperMel, ABurstInSilenceShowsInEveryFrameThatHoldsIt) {
    MLTest::TemporaryFolder folder("mel-bursts");
    auto model = melModel(folder, 80);
    constexpr int burst = 40, hop = 160, half = 200;
    // In the last frames of a block and the first of the next (frames 639 | 640, 703 | 704), amid
    // a block, and in the last, shorter block.
    const std::vector<int> starts = {102300, 112560, 300000, 479700};
    std::vector<float> samples(480000, 0.0f);
    for (int start : starts)
        for (int i = 0; i < burst; ++i) samples[std::size_t(start + i)] = (i % 2 ? 0.5f : -0.4f);
    const MultiArray mel = logMel(*model, samples);
    double floor = 1e9;
    for (std::size_t i = 0; i < mel.count(); ++i) floor = std::min(floor, mel.value(i));
    const auto overlaps = [&](int begin, int end) {
        for (int start : starts)
            if (start < end && begin < start + burst) return true;
        return false;
    };
    for (int frame = 0; frame < 3000; ++frame) {
        const int first = frame * hop - half; // the window's first sample
        const double value = mel.value({0, 0, 0, frame});
        if (!overlaps(first, first + 2 * half)) {
            EXPECT_EQ(value, floor) << "frame " << frame;
        } else if (overlaps(first + 20, first + 2 * half - 20)) { // where the window weighs it visibly
            EXPECT_GT(value, floor + 0.1) << "frame " << frame;
        }
    }
}

TEST(WhisperMel, WrongWindowLengthIsRejected) {
    MLTest::TemporaryFolder folder("mel-bad");
    auto model = melModel(folder, 80);
    MultiArray audio({16000}, MultiArrayDataType::Float32);
    EXPECT_THROW(model->prediction(ML::DictionaryFeatureProvider({{"audio", audio}})), ML::ModelError);
}

} // namespace
