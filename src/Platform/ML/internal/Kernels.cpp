#include "Platform/ML/internal/Kernels.h"

#include <cblas.h>
#include <cpuid.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace ML::internal {

void useSingleThreadedBlas() {
    if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
    // Teams shrink while the machine is busy: a thread that waits for a processor holds up
    // every barrier of the many short parallel steps of a prediction.
    omp_set_dynamic(1);
}

namespace {

// Splits [0, total) into `parts` nearly equal blocks; block i is [begin, end).
inline void block(int total, int parts, int i, int& begin, int& end) {
    const int size = total / parts, extra = total % parts;
    begin = i * size + std::min(i, extra);
    end = begin + size + (i < extra ? 1 : 0);
}

// Below this many multiply-adds a product is not worth spreading.
constexpr double parallelThreshold = 1 << 18;

} // namespace

void matmulTransposed(const float* a, const float* b, float* c, int m, int n, int k, int threads,
                      bool accumulate, int lda, int ldb, int ldc) {
    if (m == 0 || n == 0) return;
    lda = lda < 0 ? k : lda;
    ldb = ldb < 0 ? k : ldb;
    ldc = ldc < 0 ? n : ldc;
    const float beta = accumulate ? 1.0f : 0.0f;
    if (threads <= 1 || double(m) * n * k < parallelThreshold) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    const bool byRows = m >= n;
    const int parts = std::min(threads, byRows ? m : n);
#pragma omp parallel for num_threads(parts) schedule(static, 1)
    for (int i = 0; i < parts; ++i) {
        int begin, end;
        block(byRows ? m : n, parts, i, begin, end);
        if (byRows)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, end - begin, n, k, 1.0f,
                        a + std::size_t(begin) * lda, lda, b, ldb, beta, c + std::size_t(begin) * ldc, ldc);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, end - begin, k, 1.0f, a, lda,
                        b + std::size_t(begin) * ldb, ldb, beta, c + begin, ldc);
    }
}

void matmul(const float* a, const float* b, float* c, int m, int n, int k, int threads, int lda, int ldb,
            int ldc) {
    if (m == 0 || n == 0) return;
    lda = lda < 0 ? k : lda;
    ldb = ldb < 0 ? n : ldb;
    ldc = ldc < 0 ? n : ldc;
    if (threads <= 1 || double(m) * n * k < parallelThreshold) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
        return;
    }
    const bool byRows = m >= n;
    const int parts = std::min(threads, byRows ? m : n);
#pragma omp parallel for num_threads(parts) schedule(static, 1)
    for (int i = 0; i < parts; ++i) {
        int begin, end;
        block(byRows ? m : n, parts, i, begin, end);
        if (byRows)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, end - begin, n, k, 1.0f,
                        a + std::size_t(begin) * lda, lda, b, ldb, 0.0f, c + std::size_t(begin) * ldc, ldc);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, end - begin, k, 1.0f, a, lda, b + begin,
                        ldb, 0.0f, c + begin, ldc);
    }
}

void matvec(const float* w, const float* x, float* y, int n, int k, int threads, bool accumulate) {
    if (n == 0) return;
    const float beta = accumulate ? 1.0f : 0.0f;
    if (threads <= 1 || double(n) * k < parallelThreshold) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, w, k, x, 1, beta, y, 1);
        return;
    }
    const int parts = std::min(threads, n);
#pragma omp parallel for num_threads(parts) schedule(static, 1)
    for (int i = 0; i < parts; ++i) {
        int begin, end;
        block(n, parts, i, begin, end);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, end - begin, k, 1.0f, w + std::size_t(begin) * k, k, x, 1,
                    beta, y + begin, 1);
    }
}

void addBias(float* x, const float* bias, int rows, int width, int threads) {
#pragma omp parallel for num_threads(threads) if (std::size_t(rows) * width > 65536)
    for (int r = 0; r < rows; ++r) {
        float* row = x + std::size_t(r) * width;
#pragma omp simd
        for (int i = 0; i < width; ++i) row[i] += bias[i];
    }
}

void layerNorm(const float* in, float* out, const float* gain, const float* bias, int rows, int width,
               int threads) {
#pragma omp parallel for num_threads(threads) if (std::size_t(rows) * width > 65536)
    for (int r = 0; r < rows; ++r) {
        const float* x = in + std::size_t(r) * width;
        float* y = out + std::size_t(r) * width;
        double sum = 0;
        for (int i = 0; i < width; ++i) sum += x[i];
        const float mean = float(sum / width);
        double squares = 0;
        for (int i = 0; i < width; ++i) squares += double(x[i] - mean) * double(x[i] - mean);
        const float scale = float(1.0 / std::sqrt(squares / width + 1e-5));
#pragma omp simd
        for (int i = 0; i < width; ++i) y[i] = (x[i] - mean) * scale * gain[i] + bias[i];
    }
}

namespace {

__attribute__((always_inline)) inline float erfApprox(float x) {
    // Abramowitz and Stegun 7.1.26: absolute error below 1.5e-7.
    const float a = std::fabs(x);
    const float sign = std::copysign(1.0f, x);
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    const float y = t * (0.254829592f +
                         t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
    return sign * (1.0f - y * fastExp(-a * a));
}

} // namespace

namespace {

void geluSpanPortable(float* x, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + erfApprox(x[i] * 0.70710678118654752f));
}

void softmaxRowPortable(float* row, int width) {
    float maximum = -INFINITY;
    for (int i = 0; i < width; ++i) maximum = std::max(maximum, row[i]);
    float sum = 0;
    for (int i = 0; i < width; ++i) {
        row[i] = fastExp(row[i] - maximum);
        sum += row[i];
    }
    const float inverse = 1.0f / sum;
    for (int i = 0; i < width; ++i) row[i] *= inverse;
}

// The same with AVX2 and FMA: the exponential dominates both loops, and the compiler does not
// vectorize it by itself.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 n =
        _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145751953125f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.428606765330187e-06f), r);
    __m256 p = _mm256_set1_ps(0.0013887860f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0083334520f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.041666645f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.16666667163f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    const __m256i bits =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

__attribute__((target("avx2,fma"))) void geluSpanAvx2(float* x, std::ptrdiff_t n) {
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    std::ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f));
        const __m256 a = _mm256_andnot_ps(signMask, z);
        const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f),
                                       _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
        __m256 y = _mm256_set1_ps(1.061405429f);
        y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(-1.453152027f));
        y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(1.421413741f));
        y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(-0.284496736f));
        y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(0.254829592f));
        y = _mm256_mul_ps(y, t);
        const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
        const __m256 erfAbs = _mm256_fnmadd_ps(y, e, _mm256_set1_ps(1.0f));
        const __m256 erf = _mm256_or_ps(erfAbs, _mm256_and_ps(signMask, z));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v),
                                              _mm256_add_ps(_mm256_set1_ps(1.0f), erf)));
    }
    geluSpanPortable(x + i, n - i);
}

__attribute__((target("avx2,fma"))) void softmaxRowAvx2(float* row, int width) {
    int i = 0;
    __m256 maxima = _mm256_set1_ps(-INFINITY);
    for (; i + 8 <= width; i += 8) maxima = _mm256_max_ps(maxima, _mm256_loadu_ps(row + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, maxima);
    float maximum = -INFINITY;
    for (float lane : lanes) maximum = std::max(maximum, lane);
    for (; i < width; ++i) maximum = std::max(maximum, row[i]);
    __m256 sums = _mm256_setzero_ps();
    const __m256 shift = _mm256_set1_ps(maximum);
    for (i = 0; i + 8 <= width; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), shift));
        _mm256_storeu_ps(row + i, e);
        sums = _mm256_add_ps(sums, e);
    }
    _mm256_store_ps(lanes, sums);
    float sum = 0;
    for (float lane : lanes) sum += lane;
    for (; i < width; ++i) {
        row[i] = fastExp(row[i] - maximum);
        sum += row[i];
    }
    const __m256 inverse = _mm256_set1_ps(1.0f / sum);
    for (i = 0; i + 8 <= width; i += 8)
        _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inverse));
    for (; i < width; ++i) row[i] *= 1.0f / sum;
}

bool hasAvx2Fma() {
    static const bool supported = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_FMA) || !(c & bit_OSXSAVE) || !(c & bit_AVX))
            return false;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        return (b & bit_AVX2) != 0;
    }();
    return supported;
}

void geluSpan(float* x, std::ptrdiff_t n) {
    hasAvx2Fma() ? geluSpanAvx2(x, n) : geluSpanPortable(x, n);
}
void softmaxRow(float* row, int width) {
    hasAvx2Fma() ? softmaxRowAvx2(row, width) : softmaxRowPortable(row, width);
}

} // namespace

void gelu(float* x, std::size_t count, int threads) {
    constexpr std::ptrdiff_t chunk = 16384;
    const std::ptrdiff_t n = std::ptrdiff_t(count);
    const std::ptrdiff_t chunks = (n + chunk - 1) / chunk;
#pragma omp parallel for num_threads(threads) if (count > 65536)
    for (std::ptrdiff_t c = 0; c < chunks; ++c) geluSpan(x + c * chunk, std::min(chunk, n - c * chunk));
}

void softmaxRows(float* x, int rows, int width, int threads) {
#pragma omp parallel for num_threads(threads) if (std::size_t(rows) * width > 65536)
    for (int r = 0; r < rows; ++r) softmaxRow(x + std::size_t(r) * width, width);
}

std::vector<float> toFloat32(const MultiArray& array) {
    std::vector<float> out(array.count());
    if (array.count() == 0) return out;
    const std::vector<int>& shape = array.shape();
    const std::vector<int>& strides = array.strides();
    auto read = [&](auto* data) {
        if (array.isContiguous()) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(data[i]);
            return;
        }
        std::vector<int> index(shape.size(), 0);
        for (std::size_t n = 0; n < out.size(); ++n) {
            std::size_t offset = 0;
            for (std::size_t k = 0; k < shape.size(); ++k)
                offset += std::size_t(index[k]) * std::size_t(strides[k]);
            out[n] = float(data[offset]);
            for (std::size_t k = shape.size(); k-- > 0;) {
                if (++index[k] < shape[k]) break;
                index[k] = 0;
            }
        }
    };
    switch (array.dataType()) {
    case MultiArrayDataType::Float16:
        read(array.data<Platform::Float16>());
        break;
    case MultiArrayDataType::Float32:
        read(array.data<float>());
        break;
    case MultiArrayDataType::Float64:
        read(array.data<double>());
        break;
    case MultiArrayDataType::Int32:
        read(array.data<std::int32_t>());
        break;
    }
    return out;
}

MultiArray toFloat16(const float* values, std::vector<int> shape) {
    MultiArray array(std::move(shape), MultiArrayDataType::Float16);
    auto* out = array.data<Platform::Float16>();
    for (std::size_t i = 0; i < array.count(); ++i) out[i] = Platform::Float16(values[i]);
    return array;
}

} // namespace ML::internal

namespace ML::internal {

namespace {

__attribute__((target("avx,f16c"))) void halfToFloatF16C(const Platform::Float16* in, float* out,
                                                         std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(halves));
    }
    for (; i < n; ++i) out[i] = float(in[i]);
}

bool hasF16C() {
    static const bool supported = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        return (c & bit_F16C) != 0 && (c & bit_AVX) != 0 && (c & bit_OSXSAVE) != 0;
    }();
    return supported;
}

} // namespace

void halfToFloat(const Platform::Float16* in, float* out, std::size_t n) {
    if (hasF16C()) {
        halfToFloatF16C(in, out, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = float(in[i]);
}

} // namespace ML::internal
