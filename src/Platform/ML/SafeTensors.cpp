/*
 * Reads tensors from a safetensors file: an 8-byte header length, a JSON header, then the raw
 * data. open() checks the lengths against the file size, reads the header and has parseHeader()
 * validate each tensor's type, shape and byte range; it keeps the descriptor but loads no tensor
 * data. The read methods look a tensor up by name and fetch its bytes on demand, relying on the
 * ranges parseHeader() accepted. Offsets in the header count from the end of the header, so each
 * tensor read adds dataStart_.
 */
#include "Platform/ML/SafeTensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "Platform/Foundation/Float16.h"
#include "Platform/Foundation/Json.h"
#include "Platform/ML/ModelError.h"

namespace ML {

static_assert(std::endian::native == std::endian::little, "tensor data is read in place as little-endian");

namespace {

// Every failure names the tensor file it is about (its path is where the message starts).
ModelError loadError(const std::string& origin, std::string message) {
    return ModelError(ModelErrorKind::loadFailed, std::move(message), std::filesystem::path(origin));
}

// A header is an object of tensor objects holding arrays; anything nested deeper is refused before
// it is parsed, so a run of brackets cannot build millions of values.
constexpr int maximumHeaderNesting = 3;

// For a type not listed here parseHeader() rejects the whole file, even if that tensor would never
// be read. On false, type is unchanged.
bool parseDataType(std::string_view text, TensorDataType& type) {
    if (text == "F16")
        type = TensorDataType::Float16;
    else if (text == "BF16")
        type = TensorDataType::BFloat16;
    else if (text == "F32")
        type = TensorDataType::Float32;
    else if (text == "I32")
        type = TensorDataType::Int32;
    else
        return false;
    return true;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

} // namespace

// parseHeader() multiplies by this size to match a tensor's byte range to its shape. A new data
// type needs an entry here, in tensorDataTypeName() and in parseDataType() alike.
std::size_t elementSize(TensorDataType type) {
    switch (type) {
    case TensorDataType::Float16:
    case TensorDataType::BFloat16:
        return 2;
    case TensorDataType::Float32:
    case TensorDataType::Int32:
        return 4;
    }
    return 4;
}

std::string_view tensorDataTypeName(TensorDataType type) {
    switch (type) {
    case TensorDataType::Float16:
        return "F16";
    case TensorDataType::BFloat16:
        return "BF16";
    case TensorDataType::Float32:
        return "F32";
    case TensorDataType::Int32:
        return "I32";
    }
    return "?";
}

// Multiplies without an overflow check; for infos from parseHeader() the product has been checked
// there. An empty shape gives 1, a zero dimension 0.
std::uint64_t TensorInfo::count() const {
    std::uint64_t n = 1;
    for (auto d : shape) n *= std::uint64_t(d);
    return n;
}

// Ties the descriptor to the object's lifetime, so a throw in the middle of open() still closes
// it. A negative value means there is nothing to close.
struct SafeTensors::File {
    int descriptor = -1;
    ~File() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

// Accepts the header as a whole or throws; dataSize is the number of bytes after the header. With
// a null metadata the entries are still checked but dropped. When a later tensor fails, entries
// already stored in metadata stay there, so callers must not use them after a throw.
std::map<std::string, TensorInfo> SafeTensors::parseHeader(std::string_view header, std::uint64_t dataSize,
                                                           const std::string& origin,
                                                           std::map<std::string, std::string>* metadata) {
    if (Json::nestedDeeperThan(header, maximumHeaderNesting))
        throw loadError(origin,
                        fmt::format("{}: the tensor header nests deeper than a tensor header does", origin));
    Json::Document document;
    try {
        document = Json::parse(header);
    } catch (const Json::ParseError& error) {
        throw loadError(origin,
                        fmt::format("{}: the tensor header is not valid JSON ({})", origin, error.what()));
    }
    if (!document.IsObject())
        throw loadError(origin, fmt::format("{}: the tensor header is not a JSON object", origin));
    std::map<std::string, TensorInfo> tensors;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const std::string name(member->name.GetString(), member->name.GetStringLength());
        const Json::Value& entry = member->value;
        // This reserved name describes the file and not a tensor. A key repeated inside it keeps
        // its last value, unlike a repeated tensor name, which throws.
        if (name == "__metadata__") {
            if (!entry.IsObject())
                throw loadError(origin, fmt::format("{}: __metadata__ is not an object", origin));
            for (auto item = entry.MemberBegin(); item != entry.MemberEnd(); ++item) {
                if (!item->value.IsString())
                    throw loadError(origin, fmt::format("{}: __metadata__ values must be strings", origin));
                if (metadata)
                    (*metadata)[std::string(item->name.GetString(), item->name.GetStringLength())] =
                        std::string(item->value.GetString(), item->value.GetStringLength());
            }
            continue;
        }
        if (!entry.IsObject())
            throw loadError(origin, fmt::format("{}: tensor \"{}\" is not an object", origin, name));
        const Json::Value* dtype = Json::member(entry, "dtype");
        const Json::Value* shape = Json::member(entry, "shape");
        const Json::Value* offsets = Json::member(entry, "data_offsets");
        TensorInfo info;
        if (!dtype || !dtype->IsString() ||
            !parseDataType(std::string_view(dtype->GetString(), dtype->GetStringLength()), info.dataType))
            throw loadError(origin, fmt::format("{}: tensor \"{}\" has no supported dtype", origin, name));
        if (!shape || !shape->IsArray())
            throw loadError(origin, fmt::format("{}: tensor \"{}\" has no shape", origin, name));
        if (shape->Size() > 8)
            throw loadError(origin, fmt::format("{}: tensor \"{}\" has too many dimensions", origin, name));
        std::uint64_t count = 1;
        bool overflow = false;
        for (const auto& dimension : shape->GetArray()) {
            if (!dimension.IsUint64() ||
                dimension.GetUint64() > std::uint64_t(std::numeric_limits<int>::max()))
                throw loadError(origin,
                                fmt::format("{}: tensor \"{}\" has an invalid dimension", origin, name));
            const std::uint64_t d = dimension.GetUint64();
            // The division tests whether count * d would pass 2^64 - 1. Unsigned wrap-around is
            // well defined, so the loop may go on and the flag decides afterwards. Three
            // dimensions of 2147483647 set it at the third, where count is near 2^62 and the
            // quotient near 2^33.
            if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) overflow = true;
            count *= d;
            info.shape.push_back(std::int64_t(d));
        }
        if (overflow || count > std::numeric_limits<std::uint64_t>::max() / elementSize(info.dataType))
            throw loadError(origin, fmt::format("{}: tensor \"{}\" is too large", origin, name));
        if (!offsets || !offsets->IsArray() || offsets->Size() != 2 || !(*offsets)[0].IsUint64() ||
            !(*offsets)[1].IsUint64())
            throw loadError(origin, fmt::format("{}: tensor \"{}\" has no data_offsets pair", origin, name));
        info.begin = (*offsets)[0].GetUint64();
        info.end = (*offsets)[1].GetUint64();
        // Testing the order of the two offsets as well as the upper bound keeps end - begin from
        // wrapping below.
        if (info.begin > info.end || info.end > dataSize)
            throw loadError(origin,
                            fmt::format("{}: tensor \"{}\" lies outside the data ({}..{} of {} bytes)",
                                        origin, name, info.begin, info.end, dataSize));
        // Ties shape and range together: F16 with shape [2, 3] needs 6 * 2 = 12 bytes, so offsets
        // 100 and 112 pass while 100 and 124 do not. The read methods depend on this, since they
        // size buffers by count() but may read end - begin bytes.
        if (info.end - info.begin != count * elementSize(info.dataType))
            throw loadError(origin,
                            fmt::format("{}: tensor \"{}\" of shape {} and type {} does not hold {} bytes",
                                        origin, name, shapeText(info.shape),
                                        tensorDataTypeName(info.dataType), info.end - info.begin));
        if (!tensors.emplace(name, std::move(info)).second)
            throw loadError(origin, fmt::format("{}: tensor \"{}\" appears twice", origin, name));
    }
    // Two tensors over the same bytes are no checkpoint a training run saves.
    std::vector<std::pair<const std::string*, const TensorInfo*>> byOffset;
    // Empty tensors are left out: they cover no bytes, yet one that begins inside another's range
    // would look like an overlap. The pointers stay valid because the map is not changed any more.
    for (const auto& [name, info] : tensors)
        if (info.end > info.begin) byOffset.emplace_back(&name, &info);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const auto& a, const auto& b) { return a.second->begin < b.second->begin; });
    // After sorting by begin, comparing neighbours is enough: if none overlap, the ends rise too,
    // so no range reaches past the next one. Ranges 0..8 and 8..12 pass, 0..8 and 4..12 throw.
    // Gaps between tensors are allowed.
    for (std::size_t k = 1; k < byOffset.size(); ++k)
        if (byOffset[k].second->begin < byOffset[k - 1].second->end)
            throw loadError(
                origin,
                fmt::format("{}: tensors \"{}\" and \"{}\" overlap in the data ({}..{} and {}..{})", origin,
                            *byOffset[k - 1].first, *byOffset[k].first, byOffset[k - 1].second->begin,
                            byOffset[k - 1].second->end, byOffset[k].second->begin, byOffset[k].second->end));
    return tensors;
}

namespace {

// Fills the buffer completely or throws. pread takes the offset as an argument and leaves the
// descriptor's own position alone, so reads through one descriptor do not disturb each other. A
// size of 0 touches neither the buffer nor the file.
void readFully(int descriptor, void* buffer, std::uint64_t size, std::uint64_t offset,
               const std::string& origin) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // One request asks for at most 1 GiB, and the loop carries on from wherever a read stops,
        // so short reads need no special case.
        const std::size_t chunk = std::size_t(std::min<std::uint64_t>(size, 1u << 30));
        const ssize_t got = ::pread(descriptor, out, chunk, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            throw loadError(origin, fmt::format("{}: read failed: {}", origin, std::strerror(errno)));
        // Zero means end of file, for instance when the file was cut short after open() took its
        // size. Without this test the loop would never end.
        if (got == 0) throw loadError(origin, fmt::format("{}: the file ended early", origin));
        out += got;
        offset += std::uint64_t(got);
        size -= std::uint64_t(got);
    }
}

} // namespace

SafeTensors SafeTensors::open(const std::filesystem::path& file, std::uint64_t maximumHeaderLength) {
    SafeTensors result;
    result.path_ = file;
    const std::string origin = file.string();
    auto handle = std::make_shared<File>();
    // Non-blocking, so a FIFO planted in a model folder cannot stall the open.
    handle->descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle->descriptor < 0)
        throw loadError(origin, fmt::format("{}: cannot open: {}", origin, std::strerror(errno)));
    struct stat status {};
    // Asks the open descriptor and not the path, so the check and the size hold for the very file
    // that is read later.
    if (::fstat(handle->descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        throw loadError(origin, fmt::format("{}: not a regular file", origin));
    const std::uint64_t fileSize = std::uint64_t(status.st_size);
    if (fileSize < 8) throw loadError(origin, fmt::format("{}: too short for a tensor file", origin));
    unsigned char lengthBytes[8];
    readFully(handle->descriptor, lengthBytes, 8, 0, origin);
    std::uint64_t headerLength = 0;
    // The lowest byte comes first in the file, so the loop starts at the highest: the hex bytes 10
    // 01 00 00 00 00 00 00 give 0x110, which is 272.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | lengthBytes[i];
    // Compared with fileSize - 8, which cannot wrap after the size test above, whereas 8 +
    // headerLength could for a length near 2^64.
    if (headerLength > fileSize - 8)
        throw loadError(origin, fmt::format("{}: header length {} does not fit the file of {} bytes", origin,
                                            headerLength, fileSize));
    // The caller's own bound, because in a very large file the test above would let a very large
    // header through. Both tests have to come before the allocation below.
    if (headerLength > maximumHeaderLength)
        throw loadError(origin,
                        fmt::format("{}: header length {} is more than the {} bytes its tensors can need",
                                    origin, headerLength, maximumHeaderLength));
    std::string header(std::size_t(headerLength), '\0');
    readFully(handle->descriptor, header.data(), headerLength, 8, origin);
    // With a 272-byte header in a 1000-byte file the data starts at 280, and parseHeader() gets
    // 720 as the limit for offsets.
    result.dataStart_ = 8 + headerLength;
    result.tensors_ = parseHeader(header, fileSize - result.dataStart_, origin, &result.metadata_);
    result.file_ = std::move(handle);
    return result;
}

// Returns null for an unknown name. The pointer leads into this object's map, so it must not
// outlive the object.
const TensorInfo* SafeTensors::find(const std::string& name) const {
    auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : &found->second;
}

std::vector<float> SafeTensors::readFloat32(const std::string& name,
                                            const std::vector<std::int64_t>& shape) const {
    // Checked before the allocation, so a hostile shape in a manifest cannot size it.
    const TensorInfo* info = find(name);
    if (!info)
        throw loadError(path_.string(), fmt::format("{}: tensor \"{}\" is missing", path_.string(), name));
    // The match is exact, rank included: [1, 384] is not accepted for [384]. Once it holds,
    // count() is backed by bytes in the file, so the allocation is at most twice the tensor's
    // stored size.
    if (info->shape != shape)
        throw loadError(path_.string(),
                        fmt::format("{}: tensor \"{}\" has shape {}, expected {}", path_.string(), name,
                                    shapeText(info->shape), shapeText(shape)));
    std::vector<float> values(info->count());
    readFloat32(name, shape, values.data());
    return values;
}

// out must have room for the product of shape. It is filled piece by piece, so after a failed read
// it may be partly written.
void SafeTensors::readFloat32(const std::string& name, const std::vector<std::int64_t>& shape,
                              float* out) const {
    const std::string origin = path_.string();
    const TensorInfo* info = find(name);
    if (!info) throw loadError(origin, fmt::format("{}: tensor \"{}\" is missing", origin, name));
    if (info->shape != shape)
        throw loadError(origin, fmt::format("{}: tensor \"{}\" has shape {}, expected {}", origin, name,
                                            shapeText(info->shape), shapeText(shape)));
    const std::uint64_t count = info->count();
    const std::uint64_t bytes = info->end - info->begin;
    switch (info->dataType) {
    case TensorDataType::Float32:
        readFully(file_->descriptor, out, bytes, dataStart_ + info->begin, origin);
        return;
    case TensorDataType::Float16:
    case TensorDataType::BFloat16: {
        // Converted in slices so a large tensor needs no second full-size buffer.
        constexpr std::uint64_t slice = 1u << 20;
        // The buffer takes at most 2 MiB. A tensor of 2500000 elements goes through as 1048576,
        // 1048576 and 402848; an empty one skips the loop.
        std::vector<std::uint16_t> buffer(std::size_t(std::min(count, slice)));
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t n = std::min(slice, count - done);
            readFully(file_->descriptor, buffer.data(), n * 2, dataStart_ + info->begin + done * 2, origin);
            if (info->dataType == TensorDataType::Float16) {
                for (std::uint64_t i = 0; i < n; ++i) out[done + i] = Platform::Float16::toFloat(buffer[i]);
            } else {
                // A BF16 value is the upper half of a 32-bit float, so a shift restores it
                // exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
                for (std::uint64_t i = 0; i < n; ++i)
                    out[done + i] = std::bit_cast<float>(std::uint32_t(buffer[i]) << 16);
            }
            done += n;
        }
        return;
    }
    case TensorDataType::Int32:
        break;
    }
    throw loadError(origin, fmt::format("{}: tensor \"{}\" is of type {}, not a float type", origin, name,
                                        tensorDataTypeName(info->dataType)));
}

void SafeTensors::readFloat16(const std::string& name, const std::vector<std::int64_t>& shape,
                              Platform::Float16* out) const {
    const std::string origin = path_.string();
    const TensorInfo* info = find(name);
    if (!info) throw loadError(origin, fmt::format("{}: tensor \"{}\" is missing", origin, name));
    if (info->shape != shape)
        throw loadError(origin, fmt::format("{}: tensor \"{}\" has shape {}, expected {}", origin, name,
                                            shapeText(info->shape), shapeText(shape)));
    // BF16 is as wide as F16 but splits its bits differently, so reading it here would give wrong
    // numbers without an error. F32 is not narrowed either; readFloat32() accepts all three float
    // types.
    if (info->dataType != TensorDataType::Float16)
        throw loadError(origin, fmt::format("{}: tensor \"{}\" is of type {}, not F16", origin, name,
                                            tensorDataTypeName(info->dataType)));
    static_assert(std::endian::native == std::endian::little, "tensor data is little-endian");
    readFully(file_->descriptor, out, info->end - info->begin, dataStart_ + info->begin, origin);
}

// Hands out the stored bytes with no shape or type check, so it also serves I32 tensors, which
// readFloat32() and readFloat16() refuse. Callers have to take the type and shape from find().
std::vector<unsigned char> SafeTensors::readBytes(const std::string& name) const {
    const TensorInfo* info = find(name);
    if (!info)
        throw loadError(path_.string(), fmt::format("{}: tensor \"{}\" is missing", path_.string(), name));
    std::vector<unsigned char> bytes(info->end - info->begin);
    readFully(file_->descriptor, bytes.data(), bytes.size(), dataStart_ + info->begin, path_.string());
    return bytes;
}

} // namespace ML
