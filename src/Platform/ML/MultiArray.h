#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Float16.h"
#include "Platform/ML/ModelError.h"

namespace ML {

// Element types, with the platform's data-type codes as raw values.
enum class MultiArrayDataType : int {
    Float16 = 0x10010,
    Float32 = 0x10020,
    Float64 = 0x10040,
    Int32 = 0x20020,
};

std::size_t elementSize(MultiArrayDataType type);
std::string_view dataTypeName(MultiArrayDataType type); // "Float16", "Float32", "Float64", "Int32"

template <class T> struct MultiArrayElement;
template <> struct MultiArrayElement<Platform::Float16> {
    static constexpr MultiArrayDataType type = MultiArrayDataType::Float16;
};
template <> struct MultiArrayElement<float> {
    static constexpr MultiArrayDataType type = MultiArrayDataType::Float32;
};
template <> struct MultiArrayElement<double> {
    static constexpr MultiArrayDataType type = MultiArrayDataType::Float64;
};
template <> struct MultiArrayElement<std::int32_t> {
    static constexpr MultiArrayDataType type = MultiArrayDataType::Int32;
};

// A typed n-dimensional array over shared storage. Copies of a MultiArray share their elements
// (as references to the platform's array object do): a write through one is seen by all.
// Storage is 64-byte aligned and zero-filled when created. Strides are in elements; arrays made
// from a shape alone are row-major (last dimension fastest).
class MultiArray {
public:
    // An empty array: no shape, no elements, Float32.
    MultiArray();

    // A zero-filled row-major array. Throws ModelError(invalidArgument) for a negative dimension
    // or a size that overflows.
    MultiArray(std::vector<int> shape, MultiArrayDataType dataType);

    // A zero-filled array laid out with the given strides (as many as dimensions, none negative);
    // the storage covers the largest offset the strides reach.
    MultiArray(std::vector<int> shape, MultiArrayDataType dataType, std::vector<int> strides);

    const std::vector<int>& shape() const noexcept { return shape_; }
    const std::vector<int>& strides() const noexcept { return strides_; }
    MultiArrayDataType dataType() const noexcept { return dataType_; }

    // Number of elements: the product of the shape (1 for an empty shape of a created array,
    // 0 for a default-constructed one).
    std::size_t count() const noexcept { return count_; }
    // Number of elements the storage holds (count() for row-major arrays).
    std::size_t storageCount() const noexcept { return storageCount_; }

    // True when the strides are the row-major strides of the shape.
    bool isContiguous() const noexcept;

    // The first element; the storage is shared, so writes through it are seen by every copy.
    void* dataPointer() const noexcept { return data_; }

    // Typed view of the storage. Throws ModelError(invalidArgument) when T is not the array's
    // element type.
    template <class T> T* data() const {
        checkType(MultiArrayElement<T>::type);
        return static_cast<T*>(data_);
    }
    template <class T> std::span<T> span() const { return {data<T>(), storageCount_}; }

    // Element offset of an index: the sum of index[k] * strides[k]. Throws ModelError
    // (invalidArgument) when the index has the wrong rank or lies outside the shape.
    std::size_t offset(std::span<const int> index) const;
    std::size_t offset(std::initializer_list<int> index) const {
        return offset(std::span<const int>(index.begin(), index.size()));
    }

    // Element access as double at an element offset into the storage (the platform's number
    // subscript). Throws ModelError(invalidArgument) when the offset is outside the storage.
    double value(std::size_t elementOffset) const;
    void setValue(std::size_t elementOffset, double value) const;
    // The same by index.
    double value(std::initializer_list<int> index) const { return value(offset(index)); }
    void setValue(std::initializer_list<int> index, double v) const { setValue(offset(index), v); }

    // Sets every element of the shape (through the strides) to `value`, converted to the
    // element type (half values round to nearest even, Int32 values truncate toward zero).
    void fill(double value) const;

    // A new array with its own storage holding the same values, row-major.
    MultiArray copy() const;

    // Identifies the storage: equal for copies of one array, never reused for another storage.
    std::uint64_t storageIdentifier() const noexcept;

    // True when both share one storage.
    bool sharesStorage(const MultiArray& other) const noexcept { return storage_ == other.storage_; }

private:
    struct Storage;
    void checkType(MultiArrayDataType wanted) const;

    std::shared_ptr<Storage> storage_;
    void* data_ = nullptr;
    std::vector<int> shape_;
    std::vector<int> strides_;
    MultiArrayDataType dataType_ = MultiArrayDataType::Float32;
    std::size_t count_ = 0;
    std::size_t storageCount_ = 0;
};

// Row-major strides of a shape.
std::vector<int> rowMajorStrides(const std::vector<int>& shape);

} // namespace ML
