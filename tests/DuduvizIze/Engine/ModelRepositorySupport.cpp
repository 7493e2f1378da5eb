/*
 * Builds the small generated repository and the fixed decoding options that the pipeline tests
 * share. The options describe the model, the writer lays it out with its tokenizer and config.json
 * as a hub would serve it, and the decoding options make its random weights give repeatable text.
 */
#include "DuduvizIze/Engine/EngineTestSupport.h"

#include <fstream>

#include "ModelTools/TestModelGenerator.h"

namespace fs = std::filesystem;

namespace EngineTest {

ModelTools::TestModelOptions tinyModelOptions() {
    ModelTools::TestModelOptions options;
    options.audioWidth = 64;
    options.audioHeads = 2;
    options.audioLayers = 1;
    options.textWidth = 64;
    options.textHeads = 2;
    options.textLayers = 1;
    // Layer 0, head 0: with a single text layer, a higher layer number would point outside the
    // model.
    options.alignmentHeads = {{0, 0}};
    return options;
}

void writeModelRepository(const fs::path& repositoryFolder, const std::string& variant,
                          const ModelTools::TestModelOptions& options, bool tokenizerInVariantFolder) {
    fs::create_directories(repositoryFolder / variant);
    ModelTools::writeTestVariant(repositoryFolder / variant, options);
    writeTokenizerFiles(tokenizerInVariantFolder ? repositoryFolder / variant : repositoryFolder);
    std::ofstream(repositoryFolder / "config.json")
        << R"({"name": "duduvizize-coreml", "version": "0.4", "device_support": [{"identifiers": [""], )"
        << R"("models": {"default": ")" << variant << R"(", "supported": [")" << variant << R"("]}}]})";
}

dz::DecodingOptions deterministicOptions() {
    dz::DecodingOptions options;
    options.temperatureFallbackCount = 0;
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    options.noSpeechThreshold.reset();
    options.withoutTimestamps = true;
    options.usePrefillCache = false;
    options.language = "en";
    // Random weights may not reach an end of text by themselves, so this cap keeps a decode short.
    options.sampleLength = 24;
    return options;
}

} // namespace EngineTest
