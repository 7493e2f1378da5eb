/*
 * Builds a table of damaged checkpoints and measures how much memory the process takes while one
 * is handled. The small functions at the top do no damage themselves: each returns a closure that
 * later edits a checkpoint folder in place, and the table pairs such closures with the words
 * expected in the refusal. The closures expect the files of an intact checkpoint, so each case
 * needs a folder of its own. The expected words quote numbers that follow from the damage and from
 * hostileCheckpointOptions(), so these must change together. ResidentGrowth stands apart and reads
 * the kernel's figures under /proc/self.
 */
#include "ModelTools/HostileCheckpoints.h"

#include <malloc.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "Platform/Foundation/Json.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "Platform/ML/SafeTensors.h"

namespace ModelTools {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty text.
std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Sets one member of a checkpoint JSON file to the JSON value `value`.
std::function<void(const fs::path&)> setMember(std::string file, std::string key, std::string value) {
    // Captures by value, because the closure runs long after the parameters of this call are gone.
    return [=](const fs::path& folder) {
        Json::Document document = Json::parse(fileText(folder / file));
        Json::Document parsed = Json::parse(value);
        // A JSON value must live in the allocator of the document that holds it, hence the deep
        // copy out of the separately parsed one.
        Json::Value copy(parsed, document.GetAllocator());
        // AddMember does not look for an existing key, so without the removal the object would
        // hold the key twice.
        document.RemoveMember(key.c_str());
        document.AddMember(Json::Value(key.c_str(), document.GetAllocator()), copy, document.GetAllocator());
        writeText(folder / file, Json::stringify(document));
    };
}

// The same with a value the writer does not write (NaN, Infinity), as its literal text.
std::function<void(const fs::path&)> setMemberLiteral(std::string file, std::string key,
                                                      std::string literal) {
    return [=](const fs::path& folder) {
        Json::Document document = Json::parse(fileText(folder / file));
        document.RemoveMember(key.c_str());
        std::string text = Json::stringify(document);
        // Position 1 is just behind the opening brace: {"a":1} becomes {"d_model": NaN, "a":1}.
        // The comma is left out when the removal emptied the object.
        text.insert(1, "\"" + key + "\": " + literal + (document.MemberCount() ? ", " : ""));
        writeText(folder / file, text);
    };
}

std::function<void(const fs::path&)> replaceFile(std::string file, std::string text) {
    return [=](const fs::path& folder) { writeText(folder / file, text); };
}

// A file of `bytes` that is otherwise a valid, empty JSON object.
std::function<void(const fs::path&)> oversize(std::string file, std::size_t bytes) {
    // The braces add two bytes to the blanks: 2 MiB is 2097152, and the file has the 2097154 bytes
    // that the table expects in the message.
    return [=](const fs::path& folder) { writeText(folder / file, "{" + std::string(bytes, ' ') + "}"); };
}

// The weights as sharded checkpoints have them: an index and no model.safetensors.
std::function<void(const fs::path&)> indexOnly(std::function<void(const fs::path&)> writeIndex) {
    return [=](const fs::path& folder) {
        // The rename comes first, since indexWithout opens the shard under its new name.
        fs::rename(folder / "model.safetensors", folder / "model-00001-of-00001.safetensors");
        writeIndex(folder);
    };
}

// An index that lists every tensor of the one shard but `missing`.
std::function<void(const fs::path&)> indexWithout(std::string missing) {
    return [=](const fs::path& folder) {
        const auto shard = ML::SafeTensors::open(folder / "model-00001-of-00001.safetensors");
        std::string map;
        for (const auto& [tensor, info] : shard.tensors())
            if (tensor != missing)
                map += (map.empty() ? "\"" : ", \"") + tensor + "\": \"model-00001-of-00001.safetensors\"";
        // Only the index leaves the tensor out; the shard still holds it.
        writeText(folder / "model.safetensors.index.json", "{\"weight_map\": {" + map + "}}");
    };
}

// Every value of the tensor `name` set to `value`.
std::function<void(const fs::path&)> fillTensor(std::string name, float value) {
    return [=](const fs::path& folder) {
        std::vector<ML::Tensor> tensors;
        std::map<std::string, std::string> metadata;
        {
            // The block ends the reader's life before the same file is written again; the tensors
            // and metadata have been copied out by then.
            const auto weights = ML::SafeTensors::open(folder / "model.safetensors");
            metadata = weights.metadata();
            for (const auto& [tensor, info] : weights.tensors()) {
                std::vector<float> values = weights.readFloat32(tensor, info.shape);
                if (tensor == name) std::fill(values.begin(), values.end(), value);
                // All tensors are collected, not just the changed one, because the file is written
                // anew as a whole.
                tensors.push_back(ML::makeTensor(tensor, info.shape, values, false));
            }
        }
        ML::writeSafeTensors(folder / "model.safetensors", tensors, metadata);
    };
}

// model.safetensors with its header changed (and padded with `padding` blanks), the data as it was.
std::function<void(const fs::path&)> editHeader(std::function<void(Json::Document&)> change,
                                                 std::size_t padding = 0, std::string replacement = {}) {
    return [=](const fs::path& folder) {
        const std::string bytes = fileText(folder / "model.safetensors");
        std::uint64_t length = 0;
        // A safetensors file starts with the header's length as eight little-endian bytes, so the
        // loop goes from the highest byte down: 10 02 00 ... gives 0x210, which is 528.
        for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[std::size_t(i)]);
        std::string header = bytes.substr(8, std::size_t(length));
        // With a replacement, neither change nor padding is used, so change may then be an empty
        // function.
        if (replacement.empty()) {
            Json::Document document = Json::parse(header);
            change(document);
            header = Json::stringify(document) + std::string(padding, ' ');
        } else {
            header = replacement;
        }
        std::string out(8, '\0');
        // The new length counts the padding too, as the data begins right where the header ends.
        for (int i = 0; i < 8; ++i) out[std::size_t(i)] = char((header.size() >> (8 * i)) & 0xff);
        // The data is found with the old length. The data_offsets in the header count from the
        // start of the data, so they stay right when the header grows or shrinks.
        writeText(folder / "model.safetensors", out + header + bytes.substr(8 + std::size_t(length)));
    };
}

} // namespace

// The table relies on these values: a width of 64 cannot be divided by 3 heads, and two decoder
// layers make layer 2 the first that does not exist.
TestModelOptions hostileCheckpointOptions() {
    TestModelOptions options;
    options.halfWeights = false;
    options.audioWidth = options.textWidth = 64;
    options.audioHeads = options.textHeads = 2;
    options.audioLayers = options.textLayers = 2;
    options.vocabulary = 512;
    options.textContext = 64;
    options.cacheLength = 32;
    // Head 0 of layer 1, the last of the two decoder layers.
    options.alignmentHeads = {{1, 0}};
    return options;
}

// Each row gives the name, the damage, the file at fault and the parts of the message; the closing
// true marks the files refused for their size. The ranges quoted, such as [1, 128] for decoder
// layers, are the converter's limits, so a change there must be repeated here.
std::vector<HostileCheckpoint> hostileCheckpoints() {
    const std::string bias = "model.decoder.layers.0.fc2.bias";
    const std::string norm = "model.decoder.layers.0.final_layer_norm.bias";
    // The arrays are opened and never closed, yet the refusal expected is about the nesting, so
    // the depth has to be noticed before the end of the text is.
    std::string deepArrays(200000, '[');
    std::vector<HostileCheckpoint> cases = {
        {"a million encoder layers", setMember("config.json", "encoder_layers", "1000000"),
         "config.json", {"\"encoder_layers\" is 1000000", "[0, 128]"}},
        {"10^8 decoder layers", setMember("config.json", "decoder_layers", "100000000"),
         "config.json", {"\"decoder_layers\"", "[1, 128]"}},
        {"129 decoder layers", setMember("config.json", "decoder_layers", "129"),
         "config.json", {"\"decoder_layers\" is 129", "[1, 128]"}},
        {"2 500 000 mel bins", setMember("config.json", "num_mel_bins", "2500000"),
         "config.json", {"\"num_mel_bins\"", "[1, 512]"}},
        {"2^31-1 mel bins", setMember("config.json", "num_mel_bins", "2147483647"),
         "config.json", {"\"num_mel_bins\"", "[1, 512]"}},
        {"mel bins beyond an integer", setMember("config.json", "num_mel_bins", "1e300"),
         "config.json", {"\"num_mel_bins\"", "[1, 512]"}},
        {"heads that do not divide the width", setMember("config.json", "decoder_attention_heads", "3"),
         "config.json", {"\"decoder_attention_heads\"", "width 64 is not a multiple of the 3 heads"}},
        {"a vocabulary of 2^30", setMember("config.json", "vocab_size", "1073741824"),
         "config.json", {"\"vocab_size\""}},
        {"a billion text positions", setMember("config.json", "max_target_positions", "1000000000"),
         "config.json", {"\"max_target_positions\""}},
        {"a width of a string", setMember("config.json", "d_model", "\"64\""),
         "config.json", {"\"d_model\" is \"64\"; it must be an integer"}},
        {"a width of NaN", setMemberLiteral("config.json", "d_model", "NaN"),
         "config.json", {"\"d_model\" is NaN; it must be an integer"}},
        {"config.json that is not JSON", replaceFile("config.json", "{,}"),
         "config.json", {"not valid JSON"}},
        {"config.json that is a list", replaceFile("config.json", "[]"), "config.json", {"not a JSON object"}},
        {"config.json of 2 MiB", oversize("config.json", 2u << 20),
         "config.json", {"2097154 bytes is more than the 1048576 bytes"}, true},
        {"config.json nested 200 000 deep", replaceFile("config.json", deepArrays),
         "config.json", {"nests deeper"}},
        {"generation_config.json that is not JSON", replaceFile("generation_config.json", "{\"alignment_heads\": "),
         "generation_config.json", {"not valid JSON"}},
        {"generation_config.json of 2 MiB", oversize("generation_config.json", 2u << 20),
         "generation_config.json", {"2097154 bytes is more than the 1048576 bytes"}, true},
        {"a tokenizer.json larger than the runtime reads",
         [](const fs::path& folder) {
             // One byte over the limit: 128 MiB is 134217728, and the file becomes 134217729 bytes
             // long. Growing it this way keeps the old content and fills the rest with zeros.
             fs::resize_file(folder / "tokenizer.json", (std::uint64_t(128) << 20) + 1);
         },
         "tokenizer.json", {"134217729 bytes is more than the 134217728 bytes"}, true},
        {"alignment heads of strings", setMember("generation_config.json", "alignment_heads", "[[0, \"1\"]]"),
         "generation_config.json", {"\"alignment_heads\": [[0,\"1\"]] is not a list", "pairs of integers"}},
        {"alignment heads that are no list", setMember("generation_config.json", "alignment_heads", "\"all\""),
         "generation_config.json", {"\"alignment_heads\"", "pairs of integers"}},
        {"alignment heads of three numbers", setMember("generation_config.json", "alignment_heads", "[[1, 0, 0]]"),
         "generation_config.json", {"\"alignment_heads\"", "pairs of integers"}},
        {"an alignment head beyond the decoder", setMember("generation_config.json", "alignment_heads", "[[2, 0]]"),
         "generation_config.json", {"\"alignment_heads\"", "alignment head (2, 0) does not exist"}},
        {"a shard index that is not JSON",
         indexOnly(replaceFile("model.safetensors.index.json", "{\"weight_map\": {")),
         "model.safetensors.index.json", {"not valid JSON"}},
        {"a shard index of 8 MiB", indexOnly(oversize("model.safetensors.index.json", 8u << 20)),
         "model.safetensors.index.json", {"8388610 bytes is more than the"}, true},
        {"a shard index that misses a tensor", indexOnly(indexWithout(bias)),
         "model.safetensors.index.json",
         {"model.safetensors.index.json: tensor \"" + bias + "\" is missing"}},
        {"a tensor of NaN", fillTensor(bias, std::numeric_limits<float>::quiet_NaN()),
         "model.safetensors", {"\"" + bias + "\" holds NaN"}},
        {"a tensor of infinities", fillTensor(bias, -std::numeric_limits<float>::infinity()),
         "model.safetensors", {"\"" + bias + "\" holds an infinite value"}},
        {"two tensors over the same bytes",
         editHeader([=](Json::Document& header) {
             // The offsets are copied first because assigning a JSON value moves it, which would
             // leave the first tensor without its own. Both biases are as long as the decoder's
             // width, so the shared range fits either shape and only the overlap is left to
             // refuse.
             Json::Value offsets(header[bias.c_str()]["data_offsets"], header.GetAllocator());
             header[norm.c_str()]["data_offsets"] = offsets;
         }),
         "model.safetensors", {"overlap"}},
        {"a tensor header padded to 4 MiB", editHeader([](Json::Document&) {}, 4u << 20),
         "model.safetensors", {"bytes its tensors can need"}},
        {"a tensor header of nested arrays", editHeader({}, 0, "{\"a\": " + std::string(100000, '[')),
         "model.safetensors", {"nests deeper"}},
    };
    return cases;
}

namespace {

// Reads a line such as "VmRSS:   1234 kB": stoll skips the blanks and stops at the unit, and 1234
// kB become 1263616 bytes. Answers 0 when the file or the field is absent.
std::int64_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    return 0;
}

} // namespace

ResidentGrowth::ResidentGrowth() {
    ::malloc_trim(0);
    // Taken after malloc_trim has handed free heap pages back to the kernel; if they still counted
    // here, later allocations could reuse them and the growth would look smaller.
    before_ = statusBytes("VmRSS");
    // Writing 5 sets the peak, VmHWM, back to the present resident size. The temporary stream
    // closes at the end of the statement, so the write has happened before the peak is read below.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The peak may stand up to 8 MiB above the start, as memory can move between the two readings.
    // With a start of 100 MiB, an old peak of 300 MiB that was not set back makes the figure
    // unusable.
    measurable_ = before_ > 0 && statusBytes("VmHWM") < before_ + (std::int64_t(8) << 20);
}

std::int64_t ResidentGrowth::bytes() const {
    // The peak counts, not the present size, so memory that was taken and freed again in between
    // is still seen.
    return statusBytes("VmHWM") - before_;
}

} // namespace ModelTools
