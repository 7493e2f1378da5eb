#pragma once

// Writing model folders of the runtime's format: model.json and weights.safetensors.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/ML/ModelDescription.h"
#include "Platform/ML/SafeTensors.h"

namespace ML {

struct Tensor {
    std::string name;
    ML::TensorDataType dataType = ML::TensorDataType::Float32;
    std::vector<std::int64_t> shape;
    std::vector<unsigned char> bytes; // little-endian, exactly count * element size
};

// fp32 values stored as F32 or (rounded to nearest even) F16.
Tensor makeTensor(std::string name, std::vector<std::int64_t> shape, const std::vector<float>& values,
                  bool half);

// Writes a safetensors file with the tensors in the given order.
void writeSafeTensors(const std::filesystem::path& file, const std::vector<Tensor>& tensors,
                      const std::map<std::string, std::string>& metadata = {});

// A hyperparameter value: an integer, a string, a list of integers or a list of integer pairs.
struct Hyperparameter {
    enum class Kind { integer, string, integers, pairs, json } kind = Kind::integer;
    long long integer = 0;
    std::string text;
    std::vector<int> integers;
    std::vector<std::pair<int, int>> pairs;
    Hyperparameter(long long value) : integer(value) {}                                            // NOLINT
    Hyperparameter(int value) : integer(value) {}                                                  // NOLINT
    Hyperparameter(std::string value) : kind(Kind::string), text(std::move(value)) {}              // NOLINT
    Hyperparameter(std::vector<int> values) : kind(Kind::integers), integers(std::move(values)) {} // NOLINT
    Hyperparameter(std::vector<std::pair<int, int>> values)
        : kind(Kind::pairs), pairs(std::move(values)) {} // NOLINT
    // A JSON value written as it stands.
    static Hyperparameter rawJson(std::string json) {
        Hyperparameter value{std::move(json)};
        value.kind = Kind::json;
        return value;
    }
};

// Writes `<folder>/model.json` for a kind with the given hyperparameters and feature table.
void writeManifest(const std::filesystem::path& folder, const std::string& kind,
                   const std::map<std::string, Hyperparameter>& hyperparameters,
                   const ML::ModelDescription& description);

} // namespace ML
