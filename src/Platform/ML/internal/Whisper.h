#pragma once

// The Whisper model kinds: their hyperparameters, their feature tables and their weights.
// The model-folder tools use the same definitions to write folders the runtime accepts.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Model.h"

namespace ML::internal {

inline constexpr int sampleRate = 16000;
inline constexpr int fftLength = 400;
inline constexpr int hopLength = 160;
inline constexpr int frequencyBins = fftLength / 2 + 1;

struct MelHyperparameters {
    int melCount = 80;
    int sampleCount = 480000; // one window
    int frameCount() const { return sampleCount / hopLength; }
};

struct EncoderHyperparameters {
    int melCount = 80;
    int audioContext = 1500; // encoder frames; the mel input has twice as many
    int width = 384;
    int heads = 6;
    int layers = 4;
    int mlpWidth = 0; // 0: four times the width
};

struct DecoderHyperparameters {
    int vocabulary = 51865;
    int textContext = 448; // rows of the position table
    int width = 384;
    int heads = 6;
    int layers = 4;
    int mlpWidth = 0;
    int audioContext = 1500;                         // W: encoder frames
    int audioWidth = 384;                            // encoder width
    int cacheLength = 224;                           // S: positions of the key/value cache
    std::vector<std::pair<int, int>> alignmentHeads; // (layer, head)
    int cacheEmbedDim() const { return layers * width; }
};

struct PrefillHyperparameters {
    int cacheEmbedDim = 1536;
    int prefillLength = 3;
    std::vector<int> languages; // language token ids, in the order of the stored table
};

// The dimensions of the encoder and decoder, wherever they are written: a model folder's manifest
// or a public checkpoint's config.json. Both are read through one check with the runtime's limits,
// so a checkpoint the converter accepts is one the runtime loads.
enum class Dimension {
    melCount,
    audioContext,
    audioWidth,
    audioHeads,
    audioLayers,
    audioMlp,
    vocabulary,
    textContext,
    textWidth,
    textHeads,
    textLayers,
    textMlp,
    cacheLength,
    alignmentHeads,
};

class DimensionSource {
public:
    virtual ~DimensionSource() = default;
    // The dimension within [minimum, maximum]; `fallback` where the source leaves it out and may.
    // Throws naming the file and the field otherwise.
    virtual int integer(Dimension which, int minimum, int maximum, std::optional<int> fallback) const = 0;
    // The (layer, head) pairs; empty when absent. Throws when they are not a list of integer pairs.
    virtual std::vector<std::pair<int, int>> alignmentHeads() const = 0;
    // Throws naming the file and the field, with `reason`.
    [[noreturn]] virtual void refuse(Dimension which, const std::string& reason) const = 0;
};

inline constexpr int maximumMelCount = 512;
inline constexpr int maximumWidth = 8192;
inline constexpr int maximumLayers = 128;
inline constexpr int maximumContext = 100000;
inline constexpr int maximumVocabulary = 1 << 22;

// Hyperparameters, range-checked.
EncoderHyperparameters encoderHyperparameters(const DimensionSource& source);
DecoderHyperparameters decoderHyperparameters(const DimensionSource& source);

// Hyperparameters from a manifest, range-checked (throws ModelError(loadFailed)).
MelHyperparameters melHyperparameters(const ModelManifest& manifest);
EncoderHyperparameters encoderHyperparameters(const ModelManifest& manifest);
DecoderHyperparameters decoderHyperparameters(const ModelManifest& manifest);
PrefillHyperparameters prefillHyperparameters(const ModelManifest& manifest);

// The feature table each kind has, exactly.
ModelDescription melDescription(const MelHyperparameters& h);
ModelDescription encoderDescription(const EncoderHyperparameters& h);
ModelDescription decoderDescription(const DecoderHyperparameters& h);
ModelDescription prefillDescription(const PrefillHyperparameters& h);

// The weight tensors each kind reads, with their shapes, by checkpoint name.
std::vector<std::pair<std::string, std::vector<std::int64_t>>>
encoderTensors(const EncoderHyperparameters& h);
std::vector<std::pair<std::string, std::vector<std::int64_t>>>
decoderTensors(const DecoderHyperparameters& h);

// The Slaney-scale mel filterbank [melCount x 201] of 16 kHz audio with a 400-point FFT, area
// normalised.
std::vector<float> melFilterBank(int melCount);
// Sinusoidal positions [length x width]: sin in the first half of the channels, cos in the second.
std::vector<float> sinusoids(int length, int width);

void registerWhisperKinds();

} // namespace ML::internal
