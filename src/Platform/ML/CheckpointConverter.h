#pragma once

// Turns a public Whisper-family checkpoint folder (config.json, model.safetensors or shards listed
// in model.safetensors.index.json, with the standard tensor names, tokenizer files) into a
// variant folder of the runtime's format.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace ML {

struct ConversionOptions {
    bool halfWeights = true; // store F16; F32 otherwise
    int cacheLength = 224;   // positions of the decoder's key/value cache
    // Told the fraction done (0 to 1) after each tensor; called on the converting thread.
    std::function<void(double)> progress;
    // A requested stop ends the conversion before the next tensor with ConversionCancelled.
    std::stop_token stop;
};

class ConversionCancelled : public std::runtime_error {
public:
    ConversionCancelled() : std::runtime_error("The conversion was cancelled.") {}
};

// The files of a public checkpoint that the conversion reads or copies, besides the weights
// (model.safetensors, or model.safetensors.index.json and the shards it lists). config.json is
// required; the tokenizer needs tokenizer.json and tokenizer_config.json; the rest is copied when
// present.
inline constexpr const char* checkpointConfigFiles[] = {
    "config.json",    "generation_config.json", "preprocessor_config.json",
    "tokenizer.json", "tokenizer_config.json",  "vocab.json",
    "merges.txt",     "added_tokens.json",      "special_tokens_map.json",
    "normalizer.json"};

// The most bytes the conversion reads of a checkpoint's JSON file (config.json,
// generation_config.json, model.safetensors.index.json), far above any real one; 0 for the files
// it does not parse. A larger file is refused before it is read.
std::uint64_t checkpointJsonLimit(std::string_view file);

// The most bytes of a configuration file that the runtime reads at a start (the tokenizer's files,
// the model's configuration): a larger one is refused there.
inline constexpr std::uint64_t configurationFileLimit = std::uint64_t(128) << 20;

// The most bytes of a checkpoint's file other than the weights: the conversion's bound for the JSON
// it parses (checkpointJsonLimit), the runtime's configurationFileLimit for the other files it
// copies; 0 for the weights, which only the free disk space bounds.
std::uint64_t checkpointFileLimit(std::string_view file);

// The most bytes that a listing of `tensors` tensors may take: the shard index, and the tensor
// headers of all weights files together (a real entry takes about 100 bytes).
std::uint64_t weightsListingLimit(std::size_t tensors);

// The most shards a checkpoint's weights may be split into. Whisper checkpoints come in one file or
// two; the largest published models of any kind take fewer than 200 (a 405-billion-parameter model
// in 191 shards). The conversion holds every shard open at once, so this stays well below the usual
// limit of 1024 open files.
inline constexpr std::size_t maximumShardCount = 256;

// The refusal of a checkpoint split into `shards` files, more than maximumShardCount:
// ModelError(invalidCheckpoint) for model.safetensors.index.json, the message beginning with
// `shown` (the checkpoint's folder or name).
[[noreturn]] void refuseShardCount(const std::string& shown, std::size_t shards);

// The refusal of a checkpoint file of `bytes` over `limit`: ModelError(invalidCheckpoint) for
// `file` (its name in the checkpoint), the message beginning with `shown` (its name or path).
[[noreturn]] void refuseOversizeFile(const std::filesystem::path& shown, const std::filesystem::path& file,
                                     std::uint64_t bytes, std::uint64_t limit);

// Writes MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc and TextDecoder.mlmodelc into `output`
// and copies the tokenizer and configuration files beside them. Alignment heads come from
// generation_config.json when it lists them. The dimensions in config.json are checked with the
// runtime's own limits before anything is sized from them, so what converts also loads. A checkpoint
// refused for its files throws ML::ModelError(invalidCheckpoint) naming the file and the field or
// tensor with its value (a tensor that is missing, of another shape or holding NaN or infinite
// values; a file larger than checkpointFileLimit; a JSON file that is not JSON; tensor headers of
// the weights files that together pass the bound of the tensors read); a folder without a
// safetensors checkpoint is told which files it holds. With halfWeights, a tensor holding a finite
// value beyond half precision (above 65504 in magnitude) is stored in single precision instead, so
// it keeps its values and the model computes as the checkpoint does. A failed write throws
// std::runtime_error naming the file and the system's reason (such as a full disk). What was written
// before a failure or a stop stays; the caller converts into a folder of its own and throws it away.
void convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                       const ConversionOptions& options = {});

// The bytes of weights the conversion writes, from config.json (and generation_config.json) alone:
// reads no weights; throws as convertCheckpoint does for a configuration it does not accept.
std::uint64_t convertedSize(const std::filesystem::path& checkpoint, const ConversionOptions& options = {});

// The same from the texts of config.json and generation_config.json (absent when the checkpoint has
// none), such as a hub's answers held in memory; a refusal names the files below `shownAs`.
std::uint64_t convertedSize(const std::filesystem::path& shownAs, const std::string& config,
                            const std::optional<std::string>& generationConfig,
                            const ConversionOptions& options = {});

// The size of the decoder's vocabulary (config.json's "vocab_size", its logits once converted), read
// and checked as the conversion reads it: throws as convertCheckpoint does for a configuration it
// does not accept.
int checkpointVocabulary(const std::filesystem::path& checkpoint);

// The token embeddings the checkpoint's weights hold, from their headers alone: the decoder's logits
// once converted. Nothing while the folder has no weights, or ones the conversion would refuse.
// The conversion refuses a config.json whose vocab_size differs from it, naming config.json.
std::optional<std::int64_t> checkpointEmbeddedTokens(const std::filesystem::path& checkpoint);

} // namespace ML
