#pragma once

// Turns a public Whisper-family checkpoint folder (config.json, model.safetensors or shards listed
// in model.safetensors.index.json, with the standard tensor names, tokenizer files) into a
// variant folder of the runtime's format.

#include <filesystem>

namespace ModelTools {

struct ConversionOptions {
    bool halfWeights = true; // store F16; F32 otherwise
    int cacheLength = 224;   // positions of the decoder's key/value cache
};

// Writes MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc and TextDecoder.mlmodelc into `output`
// and copies the tokenizer and configuration files beside them. Alignment heads come from
// generation_config.json when it lists them. Throws std::runtime_error or ML::ModelError with
// the file and the reason; a folder without a safetensors checkpoint is told which files it holds.
void convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                       const ConversionOptions& options = {});

} // namespace ModelTools
