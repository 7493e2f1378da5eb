/*
 * Implements a typed n-dimensional array whose elements live in a reference-counted, zero-filled
 * block that copies share. A constructor checks shape and strides, works out how many elements the
 * strides can reach and allocates that many; the block is not resized afterwards. Index access
 * goes through offset(), which turns an index into an element offset, and then value() or
 * setValue(), which convert between double and the element type. fill() and copy() walk the shape
 * through the strides, so padding between rows is neither written nor copied. Nothing here locks
 * the elements.
 */
#include "Platform/ML/MultiArray.h"

#include "Platform/ML/internal/PageBuffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace ML {

namespace {

// Starts at 1 because storageIdentifier() returns 0 for an array without storage. Relaxed order is
// enough, as only uniqueness matters and no other data is published through the counter.
std::atomic<std::uint64_t> nextStorageIdentifier{1};

// Arrays from this size on get pages of their own (see Storage).
constexpr std::size_t storageAlignment = 64, largeStorage = std::size_t(256) << 10;

ModelError invalid(std::string message) {
    return ModelError(ModelErrorKind::invalidArgument, std::move(message));
}

// Divides before it multiplies, so an overflow is caught before it happens. An empty shape gives
// 1, the single element of a scalar; a zero dimension gives 0, and the dimensions after it are
// still checked for being negative.
std::size_t checkedProduct(const std::vector<int>& shape) {
    std::size_t count = 1;
    for (int dimension : shape) {
        if (dimension < 0) throw invalid(fmt::format("Multi-array dimension {} is negative", dimension));
        if (dimension != 0 && count > std::numeric_limits<std::size_t>::max() / std::size_t(dimension))
            throw invalid("Multi-array size overflows");
        count *= std::size_t(dimension);
    }
    return count;
}

} // namespace

struct MultiArray::Storage {
    void* bytes = nullptr;
    void* mapping = nullptr; // large storage: pages of its own
    std::size_t mappedBytes = 0;
    std::uint64_t identifier = nextStorageIdentifier.fetch_add(1, std::memory_order_relaxed);

    explicit Storage(std::size_t size) {
        // aligned_alloc wants a multiple of the alignment, so 100 bytes become 128. Sizes that
        // round to 262144 bytes or more, such as 65536 Float32 elements, take the mapped path.
        const std::size_t rounded = (size + storageAlignment - 1) / storageAlignment * storageAlignment;
        // A window's arrays (its audio, mel, encoder output, decoder caches) are fresh memory each
        // time once freed memory has gone back to the system, and zeroing it page by page took
        // longer than using it on a virtual machine: 40-60 ms for small's four decoder caches, up
        // to 7 ms for a window's 1.9 MB of audio, up to 17 ms for tiny's caches and alignment
        // weights of 0.7 MB each. Mapped pages come as zeros: huge pages in one fault each where
        // the array fills one, else small pages faulted in with one call, some ten times faster.
        // Smaller arrays, such as a decoder step's, reuse the heap's memory.
        if (rounded >= largeStorage) {
            bytes = internal::mapPages(rounded, mappedBytes, mapping, /*usedWhole=*/true);
            return;
        }
        // Zero bytes still get one 64-byte block, so an array created without elements has a
        // non-null data pointer.
        bytes = std::aligned_alloc(storageAlignment, rounded == 0 ? storageAlignment : rounded);
        if (!bytes) throw std::bad_alloc();
        std::memset(bytes, 0, rounded == 0 ? storageAlignment : rounded);
    }
    ~Storage() {
        // A mapping has to go back through unmapPages with its mapped length, a heap block through
        // free; a non-null mapping tells the two apart.
        if (mapping) {
            internal::unmapPages(mapping, mappedBytes);
        } else {
            std::free(bytes);
        }
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
};

std::size_t elementSize(MultiArrayDataType type) {
    switch (type) {
    case MultiArrayDataType::Float16:
        return 2;
    case MultiArrayDataType::Float32:
        return 4;
    case MultiArrayDataType::Float64:
        return 8;
    case MultiArrayDataType::Int32:
        return 4;
    }
    // Reached only by a value cast from outside the enumeration. The constructor calls this before
    // it sizes anything, so such a type yields no array.
    throw invalid(fmt::format("Unknown multi-array data type 0x{:x}", int(type)));
}

std::string_view dataTypeName(MultiArrayDataType type) {
    switch (type) {
    case MultiArrayDataType::Float16:
        return "Float16";
    case MultiArrayDataType::Float32:
        return "Float32";
    case MultiArrayDataType::Float64:
        return "Float64";
    case MultiArrayDataType::Int32:
        return "Int32";
    }
    return "Unknown";
}

// Works from the last dimension back: {2, 3, 4} gives {12, 4, 1}. The stride is tested before it
// is narrowed to int, and since both factors then fit an int, the long long product cannot
// overflow.
std::vector<int> rowMajorStrides(const std::vector<int>& shape) {
    std::vector<int> strides(shape.size(), 1);
    long long stride = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (stride > std::numeric_limits<int>::max()) throw invalid("Multi-array stride overflows");
        strides[k] = int(stride);
        // A dimension of zero counts as 1, so the strides before it stay non-zero. A negative one
        // does too, and is refused later by checkedProduct().
        stride *= std::max(shape[k], 1);
    }
    return strides;
}

MultiArray::MultiArray() = default;

// The shape is copied, not moved, because rowMajorStrides() reads it too and the order in which
// the arguments are evaluated is unspecified.
MultiArray::MultiArray(std::vector<int> shape, MultiArrayDataType dataType)
    : MultiArray(shape, dataType, rowMajorStrides(shape)) {}

MultiArray::MultiArray(std::vector<int> shape, MultiArrayDataType dataType, std::vector<int> strides)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
    const std::size_t size = elementSize(dataType);
    if (strides_.size() != shape_.size())
        throw invalid(
            fmt::format("Multi-array has {} strides for {} dimensions", strides_.size(), shape_.size()));
    count_ = checkedProduct(shape_);
    // The offset is the sum of (dimension - 1) * stride. Shape {2, 3} with strides {4, 1} reaches
    // 4 + 2 = 6, so the storage holds 7 elements while count() is 6.
    std::size_t last = 0; // largest reachable offset
    for (std::size_t k = 0; k < shape_.size(); ++k) {
        if (strides_[k] < 0) throw invalid(fmt::format("Multi-array stride {} is negative", strides_[k]));
        if (shape_[k] == 0) continue;
        const std::size_t reach = std::size_t(shape_[k] - 1) * std::size_t(strides_[k]);
        if (reach / std::size_t(shape_[k]) > std::numeric_limits<std::size_t>::max() / 2)
            throw invalid("Multi-array size overflows");
        last += reach;
    }
    storageCount_ = count_ == 0 ? 0 : last + 1;
    if (storageCount_ > std::numeric_limits<std::size_t>::max() / size)
        throw invalid("Multi-array size overflows");
    storage_ = std::make_shared<Storage>(storageCount_ * size);
    data_ = storage_->bytes;
}

bool MultiArray::isContiguous() const noexcept {
    long long stride = 1;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        // A dimension of size 1 may have any stride, since its index is always 0 and the stride
        // never moves anything.
        if (shape_[k] != 1 && strides_[k] != stride) return false;
        stride *= shape_[k];
    }
    return true;
}

void MultiArray::checkType(MultiArrayDataType wanted) const {
    if (wanted != dataType_)
        throw invalid(fmt::format("Multi-array holds {} elements, not {}", dataTypeName(dataType_),
                                  dataTypeName(wanted)));
}

// Each index is checked against its own dimension, so one past the end of a row cannot slip into
// the next row.
std::size_t MultiArray::offset(std::span<const int> index) const {
    if (index.size() != shape_.size())
        throw invalid(
            fmt::format("Index of rank {} for a multi-array of rank {}", index.size(), shape_.size()));
    std::size_t result = 0;
    for (std::size_t k = 0; k < index.size(); ++k) {
        if (index[k] < 0 || index[k] >= shape_[k])
            throw invalid(fmt::format("Index {} is outside dimension {} of size {}", index[k], k, shape_[k]));
        result += std::size_t(index[k]) * std::size_t(strides_[k]);
    }
    return result;
}

// The offset is bounded by the storage and not by the shape, so padding elements can be read too.
// The supported types all convert to double exactly.
double MultiArray::value(std::size_t elementOffset) const {
    if (elementOffset >= storageCount_)
        throw invalid(
            fmt::format("Element offset {} is outside a storage of {}", elementOffset, storageCount_));
    switch (dataType_) {
    case MultiArrayDataType::Float16:
        return float(static_cast<const Platform::Float16*>(data_)[elementOffset]);
    case MultiArrayDataType::Float32:
        return static_cast<const float*>(data_)[elementOffset];
    case MultiArrayDataType::Float64:
        return static_cast<const double*>(data_)[elementOffset];
    case MultiArrayDataType::Int32:
        return static_cast<const std::int32_t*>(data_)[elementOffset];
    }
    return 0;
}

namespace {

// Converting a double outside the int range is undefined behaviour, so large values saturate, and
// NaN, which is unequal to itself, becomes 0. In between the fraction is dropped: 2.9 gives 2 and
// -2.9 gives -2.
std::int32_t toInt32(double value) {
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(value);
}

} // namespace

// This can be const because it changes the shared storage and not the array object.
void MultiArray::setValue(std::size_t elementOffset, double value) const {
    if (elementOffset >= storageCount_)
        throw invalid(
            fmt::format("Element offset {} is outside a storage of {}", elementOffset, storageCount_));
    switch (dataType_) {
    case MultiArrayDataType::Float16:
        static_cast<Platform::Float16*>(data_)[elementOffset] = Platform::Float16(float(value));
        break;
    case MultiArrayDataType::Float32:
        static_cast<float*>(data_)[elementOffset] = float(value);
        break;
    case MultiArrayDataType::Float64:
        static_cast<double*>(data_)[elementOffset] = value;
        break;
    case MultiArrayDataType::Int32:
        static_cast<std::int32_t*>(data_)[elementOffset] = toInt32(value);
        break;
    }
}

namespace {

// Writes one run along the last dimension per step and counts the leading indexes up like an
// odometer. Shape {2, 3} with strides {4, 1} writes offsets 0, 1, 2, then 4, 5, 6; offset 3 is
// padding and keeps its value.
template <class T>
void fillStrided(T* data, const std::vector<int>& shape, const std::vector<int>& strides, T value) {
    if (shape.empty()) {
        data[0] = value;
        return;
    }
    std::vector<int> index(shape.size(), 0);
    // The loop below writes before it tests the leading indexes, so a shape with an empty
    // dimension has to leave here.
    for (int dimension : shape)
        if (dimension == 0) return;
    const std::size_t last = shape.size() - 1;
    for (;;) {
        std::size_t base = 0;
        for (std::size_t k = 0; k < last; ++k) base += std::size_t(index[k]) * std::size_t(strides[k]);
        for (int i = 0; i < shape[last]; ++i)
            data[base + std::size_t(i) * std::size_t(strides[last])] = value;
        std::size_t k = last;
        for (;;) {
            // With no leading dimension left to advance, the last run has been written; for a
            // rank-1 array that is so after the first run.
            if (k == 0) return;
            --k;
            if (++index[k] < shape[k]) break;
            index[k] = 0;
        }
    }
}

} // namespace

void MultiArray::fill(double value) const {
    // A default-constructed array has an empty shape like a scalar but no storage, so
    // fillStrided() would write through a null pointer.
    if (!data_) return;
    switch (dataType_) {
    case MultiArrayDataType::Float16:
        fillStrided(static_cast<Platform::Float16*>(data_), shape_, strides_,
                    Platform::Float16(float(value)));
        break;
    case MultiArrayDataType::Float32:
        fillStrided(static_cast<float*>(data_), shape_, strides_, float(value));
        break;
    case MultiArrayDataType::Float64:
        fillStrided(static_cast<double*>(data_), shape_, strides_, value);
        break;
    case MultiArrayDataType::Int32:
        fillStrided(static_cast<std::int32_t*>(data_), shape_, strides_, toInt32(value));
        break;
    }
}

MultiArray MultiArray::copy() const {
    if (!storage_) return MultiArray();
    MultiArray result(shape_, dataType_);
    const std::size_t size = elementSize(dataType_);
    // Contiguous elements sit in count_ consecutive slots in the order the result uses, so one
    // block copy is enough.
    if (isContiguous()) {
        std::memcpy(result.data_, data_, count_ * size);
        return result;
    }
    if (count_ == 0) return result;
    std::vector<int> index(shape_.size(), 0);
    auto* out = static_cast<unsigned char*>(result.data_);
    const auto* in = static_cast<const unsigned char*>(data_);
    // n is the position in the row-major result and index the matching place in the source. With
    // shape {2, 3} and strides {4, 1}, n = 3 has index {1, 0} and reads source element 4. Elements
    // move as raw bytes, so no value is converted.
    for (std::size_t n = 0; n < count_; ++n) {
        std::size_t source = 0;
        for (std::size_t k = 0; k < shape_.size(); ++k)
            source += std::size_t(index[k]) * std::size_t(strides_[k]);
        std::memcpy(out + n * size, in + source * size, size);
        for (std::size_t k = shape_.size(); k-- > 0;) {
            if (++index[k] < shape_[k]) break;
            index[k] = 0;
        }
    }
    return result;
}

std::uint64_t MultiArray::storageIdentifier() const noexcept {
    return storage_ ? storage_->identifier : 0;
}

} // namespace ML
