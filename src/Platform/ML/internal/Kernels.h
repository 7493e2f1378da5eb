#pragma once

// The numeric building blocks of the Whisper kinds: fp32 throughout, matrix products through
// OpenBLAS, the element-wise steps as loops the compiler vectorizes, spread over OpenMP threads.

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
void layerNorm(const float* in, float* out, const float* gain, const float* bias, int rows, int width, int threads);
// Exact-form GELU, x * (1 + erf(x / sqrt 2)) / 2, in place.
void gelu(float* x, std::size_t count, int threads);
// Row-wise softmax in place.
void softmaxRows(float* x, int rows, int width, int threads);
// e^x with about 2 ulp error for x in the float range, vectorizable.
float fastExp(float x);

// A feature array's values as fp32 in row-major order, whatever its strides or float type.
std::vector<float> toFloat32(const MultiArray& array);
// Writes fp32 values (row-major) into a new Float16 array of the given shape.
MultiArray toFloat16(const float* values, std::vector<int> shape);

} // namespace ML::internal

namespace ML::internal {

// n halves to floats (F16C when the processor has it).
void halfToFloat(const Platform::Float16* in, float* out, std::size_t n);

} // namespace ML::internal
