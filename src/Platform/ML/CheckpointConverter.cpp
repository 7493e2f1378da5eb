#include "Platform/ML/CheckpointConverter.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Platform/Foundation/Json.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "Platform/ML/SafeTensors.h"
#include "Platform/ML/internal/Whisper.h"

namespace ML {

namespace {

namespace mi = ML::internal;

Json::Document readJson(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("{}: cannot read", file.string()));
    std::ostringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

int configInteger(const Json::Document& config, const char* key, const std::filesystem::path& file) {
    const Json::Value* value = Json::member(config, key);
    if (!value || !value->IsInt() || value->GetInt() <= 0)
        throw std::runtime_error(
            fmt::format("{}: \"{}\" is missing or not a positive integer", file.string(), key));
    return value->GetInt();
}

// The checkpoint's tensors: one model.safetensors, or shards listed by model.safetensors.index.json.
class CheckpointWeights {
public:
    static CheckpointWeights open(const std::filesystem::path& checkpoint) {
        CheckpointWeights weights;
        const std::filesystem::path single = checkpoint / "model.safetensors";
        const std::filesystem::path index = checkpoint / "model.safetensors.index.json";
        if (std::filesystem::is_regular_file(single)) {
            weights.shards_.push_back(ML::SafeTensors::open(single));
            for (const auto& [name, info] : weights.shards_.back().tensors()) weights.shardOf_[name] = 0;
            return weights;
        }
        if (!std::filesystem::is_regular_file(index)) throw std::runtime_error(noCheckpoint(checkpoint));

        const Json::Document document = readJson(index);
        const Json::Value* map = Json::member(document, "weight_map");
        if (!map || !map->IsObject() || map->MemberCount() == 0)
            throw std::runtime_error(fmt::format("{}: \"weight_map\" is missing or empty", index.string()));
        std::map<std::string, std::size_t> shardIndex;
        for (const auto& member : map->GetObject()) {
            const std::string tensor(member.name.GetString(), member.name.GetStringLength());
            if (!member.value.IsString())
                throw std::runtime_error(
                    fmt::format("{}: the shard of \"{}\" is not a file name", index.string(), tensor));
            const std::string file(member.value.GetString(), member.value.GetStringLength());
            // Shards lie beside the index; a name that leads anywhere else is refused.
            const std::filesystem::path relative(file);
            if (file.empty() || relative.has_parent_path() || relative.is_absolute() || file == "." ||
                file == "..")
                throw std::runtime_error(fmt::format(
                    "{}: shard \"{}\" is not a file in the checkpoint folder", index.string(), file));
            auto [found, added] = shardIndex.emplace(file, weights.shards_.size());
            if (added) {
                const std::filesystem::path shard = checkpoint / relative;
                if (!std::filesystem::is_regular_file(shard))
                    throw std::runtime_error(
                        fmt::format("{}: shard {} is missing", index.string(), shard.string()));
                weights.shards_.push_back(ML::SafeTensors::open(shard));
            }
            const ML::SafeTensors& shard = weights.shards_[found->second];
            if (!shard.find(tensor))
                throw std::runtime_error(fmt::format("{}: tensor \"{}\" is not in {}", index.string(), tensor,
                                                     shard.path().string()));
            weights.shardOf_[tensor] = found->second;
        }
        return weights;
    }

    // Checkpoints name their tensors with or without the "model." prefix.
    std::vector<float> readFloat32(const std::string& name, const std::vector<std::int64_t>& shape) const {
        const std::string bare = name.rfind("model.", 0) == 0 ? name.substr(6) : name;
        for (const std::string& candidate : {name, bare}) {
            const auto found = shardOf_.find(candidate);
            if (found != shardOf_.end()) return shards_[found->second].readFloat32(candidate, shape);
        }
        throw std::runtime_error(fmt::format("{}: tensor \"{}\" is missing", origin(), name));
    }

private:
    static std::string noCheckpoint(const std::filesystem::path& checkpoint) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(checkpoint, error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        const std::string found = names.empty() ? "nothing" : fmt::format("{}", fmt::join(names, ", "));
        return fmt::format(
            "{}: no safetensors checkpoint (model.safetensors, or model.safetensors.index.json "
            "with its shards); found: {}. A checkpoint in another form (such as "
            "pytorch_model.bin) must be saved as safetensors first.",
            checkpoint.string(), found);
    }

    std::string origin() const {
        return shards_.size() == 1 ? shards_.front().path().string()
                                   : shards_.front().path().parent_path().string();
    }

    std::vector<ML::SafeTensors> shards_;
    std::map<std::string, std::size_t> shardOf_;
};

using TensorList = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

// Counts the tensors done and tells the caller; stops between two tensors when asked.
class ConversionProgress {
public:
    ConversionProgress(const ConversionOptions& options, std::size_t total)
        : options_(options), total_(total) {}
    void step() {
        if (options_.stop.stop_requested()) throw ConversionCancelled();
        ++done_;
        if (options_.progress) options_.progress(double(done_) / double(total_));
    }
    void check() const {
        if (options_.stop.stop_requested()) throw ConversionCancelled();
    }

private:
    const ConversionOptions& options_;
    std::size_t total_;
    std::size_t done_ = 0;
};

std::vector<Tensor> convertTensors(const CheckpointWeights& weights, const TensorList& list, bool half,
                                   ConversionProgress& progress) {
    std::vector<Tensor> tensors;
    for (const auto& [name, shape] : list) {
        progress.check();
        tensors.push_back(makeTensor(name, shape, weights.readFloat32(name, shape), half));
        progress.step();
    }
    return tensors;
}

// The shapes of the runtime's three models, from the checkpoint's configuration files.
struct CheckpointShapes {
    mi::MelHyperparameters mel;
    mi::EncoderHyperparameters encoder;
    mi::DecoderHyperparameters decoder;
};

CheckpointShapes readShapes(const std::filesystem::path& checkpoint, const ConversionOptions& options) {
    CheckpointShapes shapes;
    auto& mel = shapes.mel;
    auto& encoder = shapes.encoder;
    auto& decoder = shapes.decoder;
    const std::filesystem::path configPath = checkpoint / "config.json";
    const Json::Document config = readJson(configPath);

    const int width = configInteger(config, "d_model", configPath);
    mel.melCount = configInteger(config, "num_mel_bins", configPath);

    encoder.melCount = mel.melCount;
    encoder.audioContext = configInteger(config, "max_source_positions", configPath);
    encoder.width = width;
    encoder.heads = configInteger(config, "encoder_attention_heads", configPath);
    encoder.layers = configInteger(config, "encoder_layers", configPath);
    encoder.mlpWidth = configInteger(config, "encoder_ffn_dim", configPath);
    if (encoder.audioContext * 2 != mel.frameCount())
        throw std::runtime_error(fmt::format("{}: {} encoder positions do not fit 30-second windows",
                                             configPath.string(), encoder.audioContext));

    decoder.vocabulary = configInteger(config, "vocab_size", configPath);
    decoder.textContext = configInteger(config, "max_target_positions", configPath);
    decoder.width = width;
    decoder.heads = configInteger(config, "decoder_attention_heads", configPath);
    decoder.layers = configInteger(config, "decoder_layers", configPath);
    decoder.mlpWidth = configInteger(config, "decoder_ffn_dim", configPath);
    decoder.audioContext = encoder.audioContext;
    decoder.audioWidth = width;
    decoder.cacheLength = std::min(options.cacheLength, decoder.textContext);
    const std::filesystem::path generationPath = checkpoint / "generation_config.json";
    if (std::filesystem::exists(generationPath)) {
        const Json::Document generation = readJson(generationPath);
        if (const Json::Value* heads = Json::member(generation, "alignment_heads");
            heads && heads->IsArray()) {
            for (const auto& pair : heads->GetArray())
                if (pair.IsArray() && pair.Size() == 2 && pair[0].IsInt() && pair[1].IsInt()) {
                    const int layer = pair[0].GetInt(), head = pair[1].GetInt();
                    if (layer < 0 || layer >= decoder.layers || head < 0 || head >= decoder.heads)
                        throw std::runtime_error(fmt::format("{}: \"alignment_heads\" names head ({}, {}), "
                                                             "but the decoder has {} layers of {} heads",
                                                             generationPath.string(), layer, head,
                                                             decoder.layers, decoder.heads));
                    decoder.alignmentHeads.emplace_back(layer, head);
                }
        }
    }
    return shapes;
}

std::uint64_t tensorBytes(const TensorList& list, bool half) {
    std::uint64_t bytes = 0;
    for (const auto& [name, shape] : list) {
        std::uint64_t count = 1;
        for (const auto d : shape) count *= std::uint64_t(d);
        bytes += count * (half ? 2 : 4);
    }
    return bytes;
}

} // namespace

std::uint64_t convertedSize(const std::filesystem::path& checkpoint, const ConversionOptions& options) {
    const CheckpointShapes shapes = readShapes(checkpoint, options);
    const std::uint64_t melBytes = std::uint64_t(shapes.mel.melCount) * mi::frequencyBins * 4;
    return melBytes + tensorBytes(mi::encoderTensors(shapes.encoder), options.halfWeights) +
           tensorBytes(mi::decoderTensors(shapes.decoder), options.halfWeights);
}

void convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                       const ConversionOptions& options) {
    const CheckpointWeights weights = CheckpointWeights::open(checkpoint);
    const CheckpointShapes shapes = readShapes(checkpoint, options);
    const auto& mel = shapes.mel;
    const auto& encoder = shapes.encoder;
    const auto& decoder = shapes.decoder;

    const TensorList encoderTensors = mi::encoderTensors(encoder);
    const TensorList decoderTensors = mi::decoderTensors(decoder);
    // One step per tensor, one per weights file written and one for the files copied at the end.
    ConversionProgress progress(options, encoderTensors.size() + decoderTensors.size() + 3);
    progress.check();

    std::filesystem::create_directories(output);
    const std::filesystem::path melFolder = output / "MelSpectrogram.mlmodelc";
    writeManifest(melFolder, "whisper.mel", {{"n_mels", mel.melCount}, {"n_samples", mel.sampleCount}},
                  mi::melDescription(mel));
    writeSafeTensors(melFolder / "weights.safetensors",
                     {makeTensor("mel_filters", {mel.melCount, mi::frequencyBins},
                                 mi::melFilterBank(mel.melCount), false)});

    const std::filesystem::path encoderFolder = output / "AudioEncoder.mlmodelc";
    writeManifest(encoderFolder, "whisper.encoder",
                  {{"n_mels", encoder.melCount},
                   {"n_audio_ctx", encoder.audioContext},
                   {"n_audio_state", encoder.width},
                   {"n_audio_head", encoder.heads},
                   {"n_audio_layer", encoder.layers},
                   {"n_audio_mlp", encoder.mlpWidth}},
                  mi::encoderDescription(encoder));
    writeSafeTensors(encoderFolder / "weights.safetensors",
                     convertTensors(weights, encoderTensors, options.halfWeights, progress));
    progress.step();

    const std::filesystem::path decoderFolder = output / "TextDecoder.mlmodelc";
    std::map<std::string, Hyperparameter> hyperparameters{
        {"n_vocab", decoder.vocabulary},         {"n_text_ctx", decoder.textContext},
        {"n_text_state", decoder.width},         {"n_text_head", decoder.heads},
        {"n_text_layer", decoder.layers},        {"n_text_mlp", decoder.mlpWidth},
        {"n_audio_ctx", decoder.audioContext},   {"n_audio_state", decoder.audioWidth},
        {"kv_cache_length", decoder.cacheLength}};
    if (!decoder.alignmentHeads.empty()) hyperparameters.emplace("alignment_heads", decoder.alignmentHeads);
    writeManifest(decoderFolder, "whisper.decoder", hyperparameters, mi::decoderDescription(decoder));
    writeSafeTensors(decoderFolder / "weights.safetensors",
                     convertTensors(weights, decoderTensors, options.halfWeights, progress));
    progress.step();

    for (const char* file : {"config.json", "generation_config.json", "preprocessor_config.json",
                             "tokenizer.json", "tokenizer_config.json", "vocab.json", "merges.txt",
                             "added_tokens.json", "special_tokens_map.json", "normalizer.json"}) {
        if (std::filesystem::exists(checkpoint / file))
            std::filesystem::copy_file(checkpoint / file, output / file,
                                       std::filesystem::copy_options::overwrite_existing);
    }
    progress.step();
}

} // namespace ML
