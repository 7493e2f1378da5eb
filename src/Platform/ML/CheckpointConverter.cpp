#include "Platform/ML/CheckpointConverter.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Platform/Foundation/Json.h"
#include "Platform/ML/ModelError.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "Platform/ML/SafeTensors.h"
#include "Platform/ML/internal/Whisper.h"

namespace ML {

namespace {

namespace mi = ML::internal;

// config.json and generation_config.json are a few kilobytes; anything near this is not one.
constexpr std::uint64_t maximumConfigBytes = 1u << 20;
// Real checkpoint JSON nests three or four levels deep.
constexpr int maximumJsonNesting = 16;

// The most tensors a checkpoint the runtime can load has: both stacks at their most layers.
std::size_t maximumTensorCount() {
    static const std::size_t count = [] {
        mi::EncoderHyperparameters encoder;
        mi::DecoderHyperparameters decoder;
        encoder.layers = decoder.layers = mi::maximumLayers;
        return mi::encoderTensors(encoder).size() + mi::decoderTensors(decoder).size();
    }();
    return count;
}

Json::Document parseJson(const std::filesystem::path& file, const std::string& text,
                         std::uint64_t maximumBytes);

// A checkpoint's JSON file, bounded in size and nesting before it is parsed; every failure names it.
Json::Document readJson(const std::filesystem::path& file, std::uint64_t maximumBytes) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        throw checkpointError(file.filename(), fmt::format("{}: missing or not a regular file", file.string()));
    const std::uint64_t size = std::filesystem::file_size(file, error);
    if (error) throw checkpointError(file.filename(), fmt::format("{}: cannot read: {}", file.string(), error.message()));
    if (size > maximumBytes) refuseOversizeFile(file, file.filename(), size, maximumBytes);
    std::ifstream in(file, std::ios::binary);
    std::string text(std::size_t(size), '\0');
    if (!in || !in.read(text.data(), std::streamsize(size)))
        throw checkpointError(file.filename(), fmt::format("{}: cannot read", file.string()));
    return parseJson(file, text, maximumBytes);
}

// The same for a text already read; `file` names it.
Json::Document parseJson(const std::filesystem::path& file, const std::string& text,
                         std::uint64_t maximumBytes) {
    if (text.size() > maximumBytes) refuseOversizeFile(file, file.filename(), text.size(), maximumBytes);
    if (Json::nestedDeeperThan(text, maximumJsonNesting))
        throw checkpointError(file.filename(),
                              fmt::format("{}: nests deeper than {} levels", file.string(), maximumJsonNesting));
    Json::Document document;
    try {
        document = Json::parse(text);
    } catch (const Json::ParseError& failure) {
        throw checkpointError(file.filename(),
                              fmt::format("{}: not valid JSON ({})", file.string(), failure.what()));
    }
    if (!document.IsObject())
        throw checkpointError(file.filename(), fmt::format("{}: not a JSON object", file.string()));
    return document;
}

// A value of a checkpoint's JSON as a refusal shows it: NaN and the infinities by name, a long one
// cut short.
std::string shownValue(const Json::Value& value) {
    constexpr std::size_t longest = 60;
    // Written as the reader takes NaN and the infinities; a plain writer stops at them.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteNanAndInfFlag>
        writer(buffer);
    value.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());
    if (text.size() > longest) {
        std::size_t cut = longest;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut; // whole characters
        text = text.substr(0, cut) + "...";
    }
    return text;
}

// config.json names the dimensions its own way; the alignment heads are in generation_config.json.
class ConfigDimensions : public mi::DimensionSource {
public:
    ConfigDimensions(const std::filesystem::path& checkpoint, int cacheLength)
        : configPath_(checkpoint / "config.json"), generationPath_(checkpoint / "generation_config.json"),
          config_(readJson(configPath_, maximumConfigBytes)), cacheLength_(cacheLength) {
        std::error_code error;
        if (std::filesystem::exists(generationPath_, error))
            generation_ = readJson(generationPath_, maximumConfigBytes);
    }
    // From the files' texts; `shownAs` stands for the checkpoint's folder in refusals.
    ConfigDimensions(const std::filesystem::path& shownAs, const std::string& config,
                     const std::optional<std::string>& generation, int cacheLength)
        : configPath_(shownAs / "config.json"), generationPath_(shownAs / "generation_config.json"),
          config_(parseJson(configPath_, config, maximumConfigBytes)), cacheLength_(cacheLength) {
        if (generation) generation_ = parseJson(generationPath_, *generation, maximumConfigBytes);
    }

    int integer(mi::Dimension which, int minimum, int maximum, std::optional<int>) const override {
        // The cache is the conversion's choice, fitted to the text context.
        if (which == mi::Dimension::cacheLength) {
            if (cacheLength_ < minimum)
                throw checkpointError({}, fmt::format("a cache of {} positions is too short", cacheLength_));
            return std::min(cacheLength_, maximum);
        }
        const char* key = name(which);
        const Json::Value* value = Json::member(config_, key);
        if (!value)
            throw checkpointError(configPath_.filename(),
                                  fmt::format("{}: \"{}\" is missing", configPath_.string(), key));
        if (!value->IsInt() || value->GetInt() < minimum || value->GetInt() > maximum)
            throw checkpointError(configPath_.filename(),
                                  fmt::format("{}: \"{}\" is {}; it must be an integer in [{}, {}]",
                                              configPath_.string(), key, shownValue(*value), minimum,
                                              maximum));
        return value->GetInt();
    }

    std::vector<std::pair<int, int>> alignmentHeads() const override {
        std::vector<std::pair<int, int>> heads;
        if (!generation_) return heads;
        const Json::Value* list = Json::member(*generation_, "alignment_heads");
        if (!list) return heads;
        const auto refused = [&] {
            refuse(mi::Dimension::alignmentHeads,
                   fmt::format("{} is not a list of [layer, head] pairs of integers", shownValue(*list)));
        };
        if (!list->IsArray()) refused();
        for (const auto& pair : list->GetArray()) {
            if (!pair.IsArray() || pair.Size() != 2 || !pair[0].IsInt() || !pair[1].IsInt()) refused();
            heads.emplace_back(pair[0].GetInt(), pair[1].GetInt());
        }
        return heads;
    }

    [[noreturn]] void refuse(mi::Dimension which, const std::string& reason) const override {
        const std::filesystem::path& file =
            which == mi::Dimension::alignmentHeads ? generationPath_ : configPath_;
        throw checkpointError(file.filename(), fmt::format("{}: \"{}\": {}", file.string(), name(which), reason));
    }

private:
    static const char* name(mi::Dimension which) {
        switch (which) {
        case mi::Dimension::melCount: return "num_mel_bins";
        case mi::Dimension::audioContext: return "max_source_positions";
        case mi::Dimension::audioWidth:
        case mi::Dimension::textWidth: return "d_model";
        case mi::Dimension::audioHeads: return "encoder_attention_heads";
        case mi::Dimension::audioLayers: return "encoder_layers";
        case mi::Dimension::audioMlp: return "encoder_ffn_dim";
        case mi::Dimension::vocabulary: return "vocab_size";
        case mi::Dimension::textContext: return "max_target_positions";
        case mi::Dimension::textHeads: return "decoder_attention_heads";
        case mi::Dimension::textLayers: return "decoder_layers";
        case mi::Dimension::textMlp: return "decoder_ffn_dim";
        case mi::Dimension::cacheLength: return "kv_cache_length";
        case mi::Dimension::alignmentHeads: return "alignment_heads";
        }
        return "?";
    }

    std::filesystem::path configPath_;
    std::filesystem::path generationPath_;
    Json::Document config_;
    std::optional<Json::Document> generation_;
    int cacheLength_;
};

// The checkpoint's tensors: one model.safetensors, or shards listed by model.safetensors.index.json.
class CheckpointWeights {
public:
    // `tensors`: how many the conversion reads, which bounds the listings: the index, and the
    // tensor headers of all weights files together (shards cannot multiply it).
    static CheckpointWeights open(const std::filesystem::path& checkpoint, std::size_t tensors) {
        CheckpointWeights weights;
        const std::uint64_t bound = weightsListingLimit(tensors);
        const std::filesystem::path single = checkpoint / "model.safetensors";
        const std::filesystem::path index = checkpoint / "model.safetensors.index.json";
        if (std::filesystem::is_regular_file(single)) {
            weights.listing_ = single;
            weights.shards_.push_back(openShard(single, bound));
            for (const auto& [name, info] : weights.shards_.back().tensors()) weights.shardOf_[name] = 0;
            return weights;
        }
        requirePresent(checkpoint);

        weights.listing_ = index;
        const Json::Document document = readJson(index, bound);
        std::uint64_t headers = 0; // the header bytes of the shards opened so far
        const Json::Value* map = Json::member(document, "weight_map");
        if (!map || !map->IsObject() || map->MemberCount() == 0)
            throw checkpointError(index.filename(),
                                  fmt::format("{}: \"weight_map\" is missing or empty", index.string()));
        // Every shard stays open while the tensors are read: too many are refused before any is.
        std::set<std::string> shardNames;
        for (const auto& member : map->GetObject())
            if (member.value.IsString())
                shardNames.emplace(member.value.GetString(), member.value.GetStringLength());
        if (shardNames.size() > maximumShardCount) refuseShardCount(checkpoint.string(), shardNames.size());
        std::map<std::string, std::size_t> shardIndex;
        for (const auto& member : map->GetObject()) {
            const std::string tensor(member.name.GetString(), member.name.GetStringLength());
            if (!member.value.IsString())
                throw checkpointError(index.filename(),
                                      fmt::format("{}: the shard of \"{}\" is {}, not a file name",
                                                  index.string(), tensor, shownValue(member.value)));
            const std::string file(member.value.GetString(), member.value.GetStringLength());
            // Shards lie beside the index; a name that leads anywhere else is refused.
            const std::filesystem::path relative(file);
            if (file.empty() || relative.has_parent_path() || relative.is_absolute() || file == "." ||
                file == "..")
                throw checkpointError(index.filename(), fmt::format(
                    "{}: shard \"{}\" is not a file in the checkpoint folder", index.string(), file));
            auto [found, added] = shardIndex.emplace(file, weights.shards_.size());
            if (added) {
                const std::filesystem::path shard = checkpoint / relative;
                if (!std::filesystem::is_regular_file(shard))
                    throw checkpointError(
                        index.filename(), fmt::format("{}: shard {} is missing", index.string(), shard.string()));
                const std::uint64_t length = headerLength(shard);
                if (length > bound - headers)
                    throw checkpointError(
                        shard.filename(),
                        fmt::format(
                            "{}: header length {} is more than the {} bytes left of the {} that the tensor "
                            "headers of all shards together can need ({} shards before it took {})",
                            shard.string(), length, bound - headers, bound, weights.shards_.size(), headers));
                weights.shards_.push_back(openShard(shard, bound - headers));
                headers += weights.shards_.back().headerLength();
            }
            const ML::SafeTensors& shard = weights.shards_[found->second];
            if (!shard.find(tensor))
                throw checkpointError(index.filename(),
                                      fmt::format("{}: tensor \"{}\" is not in {}", index.string(), tensor,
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
            if (found == shardOf_.end()) continue;
            const ML::SafeTensors& shard = shards_[found->second];
            std::vector<float> values = inShard(shard.path(), [&] { return shard.readFloat32(candidate, shape); });
            const auto bad = std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
            if (bad != values.end())
                throw checkpointError(shard.path().filename(),
                                      fmt::format("{}: tensor \"{}\" holds {} at element {}", shard.path().string(),
                                                  candidate, std::isnan(*bad) ? "NaN" : "an infinite value",
                                                  bad - values.begin()));
            return values;
        }
        throw checkpointError(listing_.filename(),
                              fmt::format("{}: tensor \"{}\" is missing", listing_.string(), name));
    }

    // A tensor's listing entry, by either name; nothing when no weights file lists it.
    const TensorInfo* find(const std::string& name) const {
        const std::string bare = name.rfind("model.", 0) == 0 ? name.substr(6) : name;
        for (const std::string& candidate : {name, bare})
            if (const auto found = shardOf_.find(candidate); found != shardOf_.end())
                return shards_[found->second].find(candidate);
        return nullptr;
    }

    // Whether the folder has weights at all, told before anything else is read.
    static void requirePresent(const std::filesystem::path& checkpoint) {
        if (!std::filesystem::is_regular_file(checkpoint / "model.safetensors") &&
            !std::filesystem::is_regular_file(checkpoint / "model.safetensors.index.json"))
            throw checkpointError({}, noCheckpoint(checkpoint));
    }

private:
    // What a weights file says against itself (a broken header, a tensor of another shape) refuses
    // the checkpoint, naming that file.
    template <class Read>
    static auto inShard(const std::filesystem::path& file, Read&& read) -> decltype(read()) {
        try {
            return read();
        } catch (const ModelError& failure) {
            if (failure.kind() != ModelErrorKind::loadFailed) throw;
            throw checkpointError(file.filename(), failure.what());
        }
    }

    static ML::SafeTensors openShard(const std::filesystem::path& file, std::uint64_t bound) {
        return inShard(file, [&] { return ML::SafeTensors::open(file, bound); });
    }

    // The length a weights file gives its header, read from its first 8 bytes alone (0 where there
    // are none: opening it then says what is wrong).
    static std::uint64_t headerLength(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        unsigned char bytes[8] = {};
        if (!in.read(reinterpret_cast<char*>(bytes), 8)) return 0;
        std::uint64_t length = 0;
        for (int i = 7; i >= 0; --i) length = (length << 8) | bytes[i];
        return length;
    }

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

    std::vector<ML::SafeTensors> shards_;
    std::map<std::string, std::size_t> shardOf_;
    std::filesystem::path listing_; // the file that lists the tensors: the weights file or the shard index
};

constexpr const char* tokenEmbeddingName = "model.decoder.embed_tokens.weight";

// The token embeddings the weights hold: what the decoder's logits will be, whatever config.json
// says. Nothing when the weights do not list them as a matrix.
std::optional<std::int64_t> embeddedTokens(const CheckpointWeights& weights) {
    const TensorInfo* embedding = weights.find(tokenEmbeddingName);
    if (!embedding || embedding->shape.size() != 2) return std::nullopt;
    return embedding->shape[0];
}

// config.json's vocab_size that the weights contradict is config.json's fault: named there, not as
// a tensor of another shape.
void requireVocabularyOfWeights(const std::filesystem::path& checkpoint, const CheckpointWeights& weights,
                                int vocabulary) {
    const auto tokens = embeddedTokens(weights);
    if (!tokens || *tokens == vocabulary) return;
    throw checkpointError("config.json",
                          fmt::format("{}: \"vocab_size\" is {}, but the weights hold {} token embeddings ({})",
                                      (checkpoint / "config.json").string(), vocabulary, *tokens,
                                      tokenEmbeddingName));
}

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

// Whether every value keeps a finite half-precision value: beyond 65504 (rounded, from 65520 on) it
// would turn infinite, and a model that meets infinity computes NaN.
bool fitsHalf(const std::vector<float>& values) {
    constexpr float firstBeyond = 65520.0f;
    return std::all_of(values.begin(), values.end(), [](float v) { return std::fabs(v) < firstBeyond; });
}

std::vector<Tensor> convertTensors(const CheckpointWeights& weights, const TensorList& list, bool half,
                                   ConversionProgress& progress) {
    std::vector<Tensor> tensors;
    for (const auto& [name, shape] : list) {
        progress.check();
        const std::vector<float> values = weights.readFloat32(name, shape);
        // The runtime reads each tensor in its own precision: one that half precision cannot hold
        // stays in single precision, the others keep their half size.
        tensors.push_back(makeTensor(name, shape, values, half && fitsHalf(values)));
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

// The dimensions are checked, with the runtime's own limits, before anything is sized from them.
CheckpointShapes readShapes(const ConfigDimensions& source) {
    CheckpointShapes shapes;
    shapes.encoder = mi::encoderHyperparameters(source);
    shapes.mel.melCount = shapes.encoder.melCount;
    if (shapes.encoder.audioContext * 2 != shapes.mel.frameCount())
        source.refuse(mi::Dimension::audioContext,
                      fmt::format("{} encoder positions do not fit 30-second windows ({} positions)",
                                  shapes.encoder.audioContext, shapes.mel.frameCount() / 2));
    shapes.decoder = mi::decoderHyperparameters(source);
    if (shapes.decoder.width != shapes.encoder.width)
        source.refuse(mi::Dimension::textWidth, "the encoder and the decoder differ in width");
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

// The bytes of the converted models' weights.
std::uint64_t weightBytes(const CheckpointShapes& shapes, const ConversionOptions& options) {
    const std::uint64_t melBytes = std::uint64_t(shapes.mel.melCount) * mi::frequencyBins * 4;
    return melBytes + tensorBytes(mi::encoderTensors(shapes.encoder), options.halfWeights) +
           tensorBytes(mi::decoderTensors(shapes.decoder), options.halfWeights);
}

// What the checkpoint's weights files say against them (a broken header, a tensor of another shape)
// is a refused checkpoint too; running out of memory is told with the checkpoint's name.
template <class Work> auto checkpointFailures(const std::filesystem::path& checkpoint, Work&& work) {
    try {
        return work();
    } catch (const ModelError& failure) {
        if (failure.kind() == ModelErrorKind::loadFailed)
            throw checkpointError(failure.file().filename(), failure.what());
        throw;
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(
            fmt::format("{}: not enough memory to convert this checkpoint", checkpoint.string()));
    }
}

// The configuration and tokenizer files the conversion copies, each within its bound, so the runtime
// reads what the conversion writes.
void checkCopiedFiles(const std::filesystem::path& checkpoint) {
    for (const char* name : checkpointConfigFiles) {
        std::error_code error;
        const std::filesystem::path file = checkpoint / name;
        const std::uint64_t size = std::filesystem::file_size(file, error);
        const std::uint64_t limit = checkpointFileLimit(name);
        if (!error && size > limit) refuseOversizeFile(file, name, size, limit);
    }
}

void convert(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
             const ConversionOptions& options) {
    CheckpointWeights::requirePresent(checkpoint);
    const CheckpointShapes shapes = readShapes(ConfigDimensions(checkpoint, options.cacheLength));
    checkCopiedFiles(checkpoint);
    const auto& mel = shapes.mel;
    const auto& encoder = shapes.encoder;
    const auto& decoder = shapes.decoder;

    const TensorList encoderTensors = mi::encoderTensors(encoder);
    const TensorList decoderTensors = mi::decoderTensors(decoder);
    const CheckpointWeights weights =
        CheckpointWeights::open(checkpoint, encoderTensors.size() + decoderTensors.size());
    requireVocabularyOfWeights(checkpoint, weights, decoder.vocabulary);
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

    for (const char* file : checkpointConfigFiles) {
        if (std::filesystem::exists(checkpoint / file))
            std::filesystem::copy_file(checkpoint / file, output / file,
                                       std::filesystem::copy_options::overwrite_existing);
    }
    progress.step();
}

} // namespace

std::uint64_t weightsListingLimit(std::size_t tensors) {
    return (64u << 10) + std::uint64_t(tensors) * 1024;
}

std::uint64_t checkpointFileLimit(std::string_view file) {
    if (const std::uint64_t parsed = checkpointJsonLimit(file)) return parsed;
    for (const char* name : checkpointConfigFiles)
        if (file == name) return configurationFileLimit;
    return 0;
}

void refuseOversizeFile(const std::filesystem::path& shown, const std::filesystem::path& file,
                        std::uint64_t bytes, std::uint64_t limit) {
    throw checkpointError(file, fmt::format("{}: {} bytes is more than the {} bytes such a file may have",
                                            shown.string(), bytes, limit));
}

void refuseShardCount(const std::string& shown, std::size_t shards) {
    throw checkpointError(
        "model.safetensors.index.json",
        fmt::format("{}: the weights are split into {} shards, more than the {} a checkpoint "
                    "may have; save it in fewer, larger shards",
                    shown, shards, maximumShardCount));
}

std::uint64_t checkpointJsonLimit(std::string_view file) {
    if (file == "config.json" || file == "generation_config.json") return maximumConfigBytes;
    if (file == "model.safetensors.index.json") return weightsListingLimit(maximumTensorCount());
    return 0;
}

std::uint64_t convertedSize(const std::filesystem::path& checkpoint, const ConversionOptions& options) {
    return checkpointFailures(checkpoint, [&] {
        return weightBytes(readShapes(ConfigDimensions(checkpoint, options.cacheLength)), options);
    });
}

std::uint64_t convertedSize(const std::filesystem::path& shownAs, const std::string& config,
                            const std::optional<std::string>& generationConfig,
                            const ConversionOptions& options) {
    return checkpointFailures(shownAs, [&] {
        return weightBytes(
            readShapes(ConfigDimensions(shownAs, config, generationConfig, options.cacheLength)), options);
    });
}

int checkpointVocabulary(const std::filesystem::path& checkpoint) {
    return checkpointFailures(checkpoint, [&] {
        return readShapes(ConfigDimensions(checkpoint, ConversionOptions().cacheLength)).decoder.vocabulary;
    });
}

std::optional<std::int64_t> checkpointEmbeddedTokens(const std::filesystem::path& checkpoint) {
    try {
        CheckpointWeights::requirePresent(checkpoint);
        return embeddedTokens(CheckpointWeights::open(checkpoint, maximumTensorCount()));
    } catch (const std::exception&) {
        return std::nullopt; // the conversion says what is wrong with them
    }
}

void convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                       const ConversionOptions& options) {
    checkpointFailures(checkpoint, [&] { convert(checkpoint, output, options); });
}

} // namespace ML
