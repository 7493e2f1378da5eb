/*
 * Checks that weights survive a write and a read, and that damaged input ends in ML::ModelError,
 * mostly with the kind loadFailed. The helpers withLength, file and write build raw bytes, so a
 * test can state a header the writer would not produce. The tests that break something first make
 * a valid file or folder or check one at the end, to show that the failure comes from the damage.
 * They move from the tensor file alone up to a model folder with its manifest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "Platform/ML/SafeTensors.h"
#include "TestModels.h"

namespace {

namespace fs = std::filesystem;

// Puts the 8-byte little-endian length in front of the header. The length is a separate argument
// so that a case can state a false one. A length of 300 becomes the bytes 0x2c, 0x01 and six
// zeros.
std::string withLength(const std::string& header, std::uint64_t length) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[std::size_t(i)] = char((length >> (8 * i)) & 0xff);
    return bytes + header;
}

// States the true header length and appends dataBytes of filler, so a case built with it is wrong
// only in its header text or in how much data follows.
std::string file(const std::string& header, std::size_t dataBytes) {
    return withLength(header, header.size()) + std::string(dataBytes, '\x01');
}

// Replaces any earlier content, and the temporary stream closes before returning, so the caller
// can open the file at once.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(SafeTensors, ReadsWhatTheWriterWroteInEitherPrecision) {
    MLTest::TemporaryFolder folder("safetensors");
    // Chosen for the half format: 0.1 has to be rounded, 65504 is the largest finite value, and
    // 3.0e-5 lies below the smallest normal one, about 6.1e-5.
    const std::vector<float> values{1.0f, -2.5f, 0.1f, 65504.0f, 3.0e-5f, 0.0f};
    // The last argument of makeTensor selects half precision: "a.weight" must come back bit for
    // bit, "b" only as its halves widened again.
    ML::writeSafeTensors(
        folder.path() / "w.safetensors",
        {ML::makeTensor("a.weight", {2, 3}, values, false), ML::makeTensor("b", {6}, values, true)},
        {{"format", "pt"}});
    const auto tensors = ML::SafeTensors::open(folder.path() / "w.safetensors");
    EXPECT_EQ(tensors.metadata().at("format"), "pt");
    EXPECT_EQ(tensors.readFloat32("a.weight", {2, 3}), values);
    const auto half = tensors.readFloat32("b", {6});
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(half[i], float(Platform::Float16(values[i])));
    // The same six elements under another shape are refused, so a matching count is not enough.
    EXPECT_THROW(tensors.readFloat32("a.weight", {3, 2}), ML::ModelError);
    EXPECT_THROW(tensors.readFloat32("missing", {1}), ML::ModelError);
}

// Weights are read from the open file, not mapped: a file cut short after its header was read
// gives a load error naming it for every kind of read, and one replaced by another file is still
// read as the file that was opened.
TEST(SafeTensors, FilesCutShortOrReplacedAfterOpeningAreReadSafely) {
    MLTest::TemporaryFolder folder("truncated");
    const fs::path path = folder.path() / "w.safetensors";
    std::vector<float> values(4096);
    // Multiples of 1/8 up to 12, and up to 24 when doubled below, are exact in half precision, so
    // rounding plays no part in the result.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i % 97) / 8.0f;
    const auto writeWeights = [&](float scale) {
        std::vector<float> scaled = values;
        for (float& v : scaled) v *= scale;
        ML::writeSafeTensors(path, {ML::makeTensor("half", {64, 64}, scaled, true),
                                    ML::makeTensor("full", {64, 64}, scaled, false)});
    };
    writeWeights(1.0f);
    const auto cut = ML::SafeTensors::open(path);
    // The data takes 8192 bytes as halves and 16384 as floats, so an eighth of the file is a
    // little over 3 KB. The header survives, and the data of both tensors is incomplete.
    fs::resize_file(path, fs::file_size(path) / 8); // within the first tensor
    std::vector<Platform::Float16> halves(values.size());
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"fp32 of fp32",
         [&] {
             cut.readFloat32("full", {64, 64});
         }},
        {"fp32 of fp16",
         [&] {
             cut.readFloat32("half", {64, 64});
         }},
        {"fp16",
         [&] {
             // This read fills the caller's buffer, which must have room for all 64 * 64 values.
             cut.readFloat16("half", {64, 64}, halves.data());
         }},
        {"bytes", [&] { cut.readBytes("full"); }},
    };
    // Caught by hand instead of with EXPECT_THROW, because the kind and the path in the message
    // are checked too.
    for (const auto& [what, read] : reads) {
        try {
            read();
            ADD_FAILURE() << what << ": read past the end of the file";
        } catch (const ML::ModelError& error) {
            EXPECT_EQ(error.kind(), ML::ModelErrorKind::loadFailed) << what;
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        }
    }

    writeWeights(1.0f);
    const auto opened = ML::SafeTensors::open(path);
    // Removing the name first makes the next write create a new file. The opened one lives on
    // under its descriptor, so the values read below are those of scale 1, not 2.
    fs::remove(path);
    writeWeights(2.0f);
    EXPECT_EQ(opened.readFloat32("full", {64, 64}), values);
}

// Each file is wrong in one way; every one must fail with a load error before any data is read.
TEST(SafeTensors, HostileFilesGiveLoadErrors) {
    // The valid pattern the cases vary: 2 x 2 floats of 4 bytes fill the 16 bytes from 0 to 16.
    const std::string good = R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Several of these sit right at a limit. Adding the 8 prefix bytes to a length of 2^64 - 1
    // would wrap around to 7. The range 8 to 24 has the right size for its shape but ends past the
    // 16 bytes present. The overflowing shape has about 2^124 elements. In the duplicate case both
    // entries are valid alone, and only the repeated name is wrong.
    const Case cases[] = {
        {"empty", ""},
        {"short length", std::string(5, '\0')},
        {"length beyond the file", withLength(good, 1u << 20)},
        {"length of 2^64 - 1", withLength(good, ~std::uint64_t(0))},
        {"data cut short", file(good, 15)},
        {"not JSON", file("{\"t\":", 16)},
        {"not an object", file("[1, 2]", 16)},
        {"unknown dtype", file(R"({"t":{"dtype":"F8","shape":[2,2],"data_offsets":[0,16]}})", 16)},
        {"negative dimension", file(R"({"t":{"dtype":"F32","shape":[-2,2],"data_offsets":[0,16]}})", 16)},
        {"fractional dimension", file(R"({"t":{"dtype":"F32","shape":[2.5,2],"data_offsets":[0,16]}})", 16)},
        {"shape and bytes disagree",
         file(R"({"t":{"dtype":"F32","shape":[2,3],"data_offsets":[0,16]}})", 16)},
        {"offsets reversed", file(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[16,0]}})", 16)},
        {"end beyond the data", file(R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[8,24]}})", 16)},
        {"overflowing shape",
         file(
             R"({"t":{"dtype":"F32","shape":[2147483647,2147483647,2147483647,2147483647],"data_offsets":[0,16]}})",
             16)},
        {"offsets missing", file(R"({"t":{"dtype":"F32","shape":[2,2]}})", 16)},
        {"metadata not strings",
         file(R"({"__metadata__":{"a":1},"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})", 16)},
        {"duplicate name",
         file(
             R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"t":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
             16)},
    };
    MLTest::TemporaryFolder folder("hostile");
    for (const Case& c : cases) {
        write(folder.path() / "w.safetensors", c.bytes);
        try {
            ML::SafeTensors::open(folder.path() / "w.safetensors");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ML::ModelError& error) {
            EXPECT_EQ(error.kind(), ML::ModelErrorKind::loadFailed) << c.what;
        }
    }
    // The unchanged pattern must open; otherwise the cases above could be failing for a reason
    // they share.
    write(folder.path() / "w.safetensors", file(good, 16));
    EXPECT_NO_THROW(ML::SafeTensors::open(folder.path() / "w.safetensors"));
    // Not regular files: a folder, and a FIFO that would block a plain open.
    EXPECT_THROW(ML::SafeTensors::open(folder.path()), ML::ModelError);
    // An ASSERT, because if the FIFO were not created the open below would throw for a missing
    // file and prove nothing. Opening a FIFO for reading normally waits for a writer, and this one
    // has none.
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(ML::SafeTensors::open(folder.path() / "fifo"), ML::ModelError);
}

// Folders whose weights or manifest do not fit the kind.
TEST(SafeTensors, ModelFoldersThatDoNotFitTheirKindGiveLoadErrors) {
    MLTest::TemporaryFolder folder("bad-folders");
    ModelTools::TestModelOptions options;
    options.sampleCount = 3200;
    options.textLayers = 1;
    options.alignmentHeads = {};
    // The manifest edits below search for the texts this value produces, such as "n_vocab": 100,
    // so the two must change together.
    options.vocabulary = 100;
    const fs::path decoder = folder.path() / "TextDecoder.mlmodelc";
    ModelTools::writeDecoderModel(decoder, options);
    // Shows that the folder loads as written, before anything is damaged.
    ASSERT_NO_THROW(ML::Model::load(decoder));

    auto expectLoadError = [&](const char* what) {
        try {
            ML::Model::load(decoder);
            ADD_FAILURE() << what << ": loaded";
        } catch (const ML::ModelError& error) {
            EXPECT_EQ(error.kind(), ML::ModelErrorKind::loadFailed) << what;
        }
    };
    // Read once and kept as the starting point. Each edit begins from this text, so faults do not
    // pile up from one case to the next.
    const std::string manifest = [&] {
        std::ifstream in(decoder / "model.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = manifest;
        const auto at = text.find(from);
        // If the text is not found the manifest is left as it was, and the case would not test its
        // fault; this reports it.
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        write(decoder / "model.json", text);
    };
    replaced("\"n_text_state\": 64", "\"n_text_state\": 32");
    expectLoadError("width that does not fit the feature table");
    replaced("\"n_vocab\": 100", "\"n_vocab\": 2000000000");
    expectLoadError("vocabulary beyond the range");
    // The last dimension of the logits is the vocabulary size, so 101 disagrees with the 100
    // stated elsewhere in the same manifest.
    replaced("\"shape\": [1, 1, 100]", "\"shape\": [1, 1, 101]");
    expectLoadError("logits shape off by one");
    // The decoder has a single layer, number 0, so a head in layer 3 points at nothing.
    replaced("\"kv_cache_length\": 224", "\"kv_cache_length\": 224, \"alignment_heads\": [[3, 0]]");
    expectLoadError("alignment head of a missing layer");
    // Put the good manifest back, so that the weights are the only thing wrong from here on.
    write(decoder / "model.json", manifest);

    // Weights: one tensor missing, then one of the wrong shape.
    const auto weights = ML::SafeTensors::open(decoder / "weights.safetensors");
    // The tensors are copied into memory as raw bytes before the file they came from is written
    // again.
    std::vector<ML::Tensor> tensors;
    for (const auto& [name, info] : weights.tensors()) {
        if (name == "model.decoder.layers.0.fc1.bias") continue;
        tensors.push_back({name, info.dataType, info.shape, weights.readBytes(name)});
    }
    ML::writeSafeTensors(decoder / "weights.safetensors", tensors);
    expectLoadError("missing tensor");
    // One element short: the feed-forward layer is four times the width of 64, which makes 256.
    // The name is present again, so this reaches the shape check and not the missing tensor.
    tensors.push_back(
        ML::makeTensor("model.decoder.layers.0.fc1.bias", {255}, std::vector<float>(255), true));
    ML::writeSafeTensors(decoder / "weights.safetensors", tensors);
    expectLoadError("tensor of the wrong shape");
    fs::remove(decoder / "weights.safetensors");
    expectLoadError("no weights file");
}

} // namespace
