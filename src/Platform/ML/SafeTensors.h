#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Float16.h"

namespace ML {

enum class TensorDataType { Float16, BFloat16, Float32, Int32 };

std::size_t elementSize(TensorDataType type);
std::string_view tensorDataTypeName(TensorDataType type); // "F16", "BF16", "F32", "I32"

struct TensorInfo {
    TensorDataType dataType = TensorDataType::Float32;
    std::vector<std::int64_t> shape;
    std::uint64_t begin = 0; // byte offsets into the data section, end exclusive
    std::uint64_t end = 0;
    std::uint64_t count() const;
};

// A safetensors container: an 8-byte little-endian header length, a JSON header mapping each
// tensor name to {dtype, shape, data_offsets}, then the raw little-endian data. Every length,
// offset, shape and type is checked when the header is read, before any data is touched; tensors
// may not share bytes; a header that does not fit the file throws ModelError(loadFailed).
class SafeTensors {
public:
    // A header beyond this is not a weights file but an attempt to make us allocate: far above what
    // the runtime's largest models need (some thousand tensors of about 150 bytes each).
    static constexpr std::uint64_t defaultMaximumHeaderLength = 16u << 20;

    // Opens a file and reads its header; the data is read on demand. A caller that knows how many
    // tensors the file holds passes a tighter bound for the header.
    static SafeTensors open(const std::filesystem::path& file,
                            std::uint64_t maximumHeaderLength = defaultMaximumHeaderLength);

    // Parses and checks a header against a data section of `dataSize` bytes. `origin` names the
    // file in error messages.
    static std::map<std::string, TensorInfo>
    parseHeader(std::string_view header, std::uint64_t dataSize, const std::string& origin,
                std::map<std::string, std::string>* metadata = nullptr);

    const std::map<std::string, TensorInfo>& tensors() const noexcept { return tensors_; }
    const std::map<std::string, std::string>& metadata() const noexcept { return metadata_; }
    const TensorInfo* find(const std::string& name) const;
    const std::filesystem::path& path() const noexcept { return path_; }
    // The bytes of the JSON header.
    std::uint64_t headerLength() const noexcept { return dataStart_ - 8; }

    // The tensor `name` as float32 values, converted from F16, BF16 or F32. Throws
    // ModelError(loadFailed) when it is missing, of another shape, not a float type, or the
    // file cannot be read.
    std::vector<float> readFloat32(const std::string& name, const std::vector<std::int64_t>& shape) const;
    // The same into caller memory of exactly the tensor's element count.
    void readFloat32(const std::string& name, const std::vector<std::int64_t>& shape, float* out) const;
    // An F16 tensor as stored, into caller memory of exactly its element count. Throws
    // ModelError(loadFailed) as readFloat32 does, and for any other type.
    void readFloat16(const std::string& name, const std::vector<std::int64_t>& shape,
                     Platform::Float16* out) const;
    // Raw bytes of a tensor as stored.
    std::vector<unsigned char> readBytes(const std::string& name) const;

private:
    struct File;
    std::filesystem::path path_;
    std::shared_ptr<File> file_;
    std::uint64_t dataStart_ = 0;
    std::map<std::string, TensorInfo> tensors_;
    std::map<std::string, std::string> metadata_;
};

} // namespace ML
