/*
 * Fixes the table of model variants and the default values of the option structs. The variant test
 * walks its own rows and the library's list side by side, so their order must agree as well as
 * their text and language flag.
 */
#include <gtest/gtest.h>

#include "DuduvizIze/Core/DuduvizIzeConfig.h"
#include "DuduvizIze/Core/ModelVariant.h"

using dz::ModelVariant;

TEST(ModelVariant, DescriptionsAndLanguages) {
    struct Case {
        ModelVariant variant;
        const char* description;
        bool multilingual;
    };
    const Case cases[] = {
        {ModelVariant::tiny, "tiny", true},        {ModelVariant::tinyEn, "tiny.en", false},
        {ModelVariant::base, "base", true},        {ModelVariant::baseEn, "base.en", false},
        {ModelVariant::small, "small", true},      {ModelVariant::smallEn, "small.en", false},
        {ModelVariant::medium, "medium", true},    {ModelVariant::mediumEn, "medium.en", false},
        {ModelVariant::large, "large", true},      {ModelVariant::largev2, "large-v2", true},
        {ModelVariant::largev3, "large-v3", true},
    };
    // An ASSERT, because the loop indexes both lists with one counter; a shorter library list
    // would otherwise be read past its end.
    ASSERT_EQ(dz::allModelVariants.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(dz::allModelVariants[i], cases[i].variant);
        EXPECT_EQ(dz::description(cases[i].variant), cases[i].description);
        EXPECT_EQ(dz::isMultilingual(cases[i].variant), cases[i].multilingual) << cases[i].description;
    }
}

TEST(ModelComputeOptions, DefaultsAndGivenValues) {
    const dz::ModelComputeOptions defaults;
    EXPECT_EQ(defaults.melCompute, ML::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(defaults.audioEncoderCompute, ML::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(defaults.textDecoderCompute, ML::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(defaults.prefillCompute, ML::ComputeUnits::cpuOnly);
    EXPECT_EQ((dz::ModelComputeOptions{.audioEncoderCompute = ML::ComputeUnits::all}).audioEncoderCompute,
              ML::ComputeUnits::all);
    // Fields not named in the initialiser keep their defaults, so the checks below show what a
    // caller gets for those it leaves out.
    const dz::DuduvizIzeConfig config{.model = "openai_whisper-small", .download = true};
    EXPECT_FALSE(config.computeOptions);
    EXPECT_FALSE(config.audioInputConfig);
    EXPECT_FALSE(config.load);
}
