#pragma once

#include <cstdint>
#include <vector>

#include "Platform/ML/MultiArray.h"

namespace ZuvudiDedi {

// Tensors live in host memory here, so a tensor is a multi-array and every conversion is a plain
// copy on the calling thread. Results are flat, in row-major order of the shape, whatever the
// tensor's strides. A scalar type other than those listed throws ML::ModelError
// ("Unsupported scalar type: <name>").
using Tensor = ML::MultiArray;

// Int32 tensors, sign-extended.
std::vector<std::int64_t> toIntArray(const Tensor& tensor);
// Float32 (as is), Float16 (exact widening) and Int32 (nearest float) tensors.
std::vector<float> toFloatArray(const Tensor& tensor);
// A multi-array of its own storage with the tensor's shape and scalar type (Float32, Float16,
// Int32).
ML::MultiArray toMLMultiArray(const Tensor& tensor);

// The blocking forms; with host-memory tensors they are the same conversions.
inline std::vector<std::int64_t> asIntArray(const Tensor& tensor) {
    return toIntArray(tensor);
}
inline std::vector<float> asFloatArray(const Tensor& tensor) {
    return toFloatArray(tensor);
}
inline ML::MultiArray asMLMultiArray(const Tensor& tensor) {
    return toMLMultiArray(tensor);
}

} // namespace ZuvudiDedi
