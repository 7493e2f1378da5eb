#pragma once

// The numeric building blocks of the Whisper kinds: fp32 throughout, matrix products through
// OpenBLAS, the element-wise steps as loops the compiler vectorizes, spread over OpenMP threads.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Foundation/Float16.h"
#include "Platform/ML/MultiArray.h"

namespace ML::internal {

// Every product runs single-threaded inside OpenBLAS and is split over OpenMP threads here, so
// one thread pool serves both the products and the element-wise steps (two pools spinning
// against each other cost more than either saves). Called at the start of each prediction.
void useSingleThreadedBlas();

// Row-major C[m x n] = A[m x k] * B^T (B is [n x k], the layout of a linear layer's weight)
// (+ C when accumulate), over `threads` threads.
void matmulTransposed(const float* a, const float* b, float* c, int m, int n, int k, int threads,
                      bool accumulate = false, int lda = -1, int ldb = -1, int ldc = -1);
// Row-major C[m x n] = A[m x k] * B[k x n].
void matmul(const float* a, const float* b, float* c, int m, int n, int k, int threads, int lda = -1,
            int ldb = -1, int ldc = -1);
// y[n] = W[n x k] x[k] (+ y when accumulate).
void matvec(const float* w, const float* x, float* y, int n, int k, int threads, bool accumulate = false);

// Adds a bias row to each of `rows` rows of width `width`.
void addBias(float* x, const float* bias, int rows, int width, int threads);
// Row-wise layer normalisation (eps 1e-5) with gain and bias, out may equal in.
void layerNorm(const float* in, float* out, const float* gain, const float* bias, int rows, int width,
               int threads);
// Exact-form GELU, x * (1 + erf(x / sqrt 2)) / 2, in place.
void gelu(float* x, std::size_t count, int threads);
// Row-wise softmax in place.
void softmaxRows(float* x, int rows, int width, int threads);
// e^x within a few ulp over the float range; branch-free and inline so that loops over it
// vectorize. Arguments below -87 give about 1.6e-38 rather than denormals or 0.
__attribute__((always_inline)) inline float fastExp(float x) {
    x = x < -87.0f ? -87.0f : x; // ternaries, not fmin/fmax, so the compiler can use vector min/max
    x = x > 88.0f ? 88.0f : x;
    const float y = x * 1.44269504088896341f + 0.5f;
    const float truncated = float(std::int32_t(y)); // floor by hand: floorf stays a call here
    const float n = truncated > y ? truncated - 1.0f : truncated;
    const float r = x - n * 0.693145751953125f - n * 1.428606765330187e-06f;
    const float p =
        1.0f + r * (1.0f + r * (0.5f + r * (0.16666667163f +
                                            r * (0.041666645f + r * (0.0083334520f + r * 0.0013887860f)))));
    const std::int32_t bits = (std::int32_t(n) + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

// A feature array's values as fp32 in row-major order, whatever its strides or float type.
std::vector<float> toFloat32(const MultiArray& array);
// Writes fp32 values (row-major) into a new Float16 array of the given shape.
MultiArray toFloat16(const float* values, std::vector<int> shape);

} // namespace ML::internal

namespace ML::internal {

// n halves to floats (F16C when the processor has it).
void halfToFloat(const Platform::Float16* in, float* out, std::size_t n);

} // namespace ML::internal
