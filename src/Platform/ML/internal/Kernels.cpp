/*
 * Computes the numeric work of a model: matrix products, matrix-vector products, attention, layer
 * norm, GELU, softmax and conversions between fp16 and fp32. The matrix-vector, GELU, softmax and
 * conversion entry points read one process-wide instruction level at each call and pass the work
 * to an AVX-512, AVX2 or portable version, while the sgemm products go to OpenBLAS in tiles. The
 * attention, packed-weight and fp16 tile kernels have an AVX-512 form alone, so a caller asks
 * hasAttentionKernel or hasProductKernel first. Their inputs are prepared beforehand:
 * packKeysTransposed runs before attentionRows, and PackedPanels::ready before productTile reads
 * those panels. Threads share the level, the output arrays, of which they write separate parts,
 * and the per-panel states of PackedPanels.
 */
#include "Platform/ML/internal/Kernels.h"
#include "Platform/ML/internal/Intrinsics.h"

#include <cblas.h>
#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace ML::internal {

namespace {

// What the processor and the operating system offer, read once.
InstructionSet detectInstructionSet() {
    // Each step needs the one before it: xgetbv is an illegal instruction unless OSXSAVE is set,
    // and its answer decides whether the AVX bits of cpuid may be believed. A processor can have
    // AVX-512 while the system does not save the registers, and then their contents would be lost
    // at a thread switch.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return InstructionSet::portable;
    const bool osSaves = (c & bit_OSXSAVE) != 0;
    const bool base = (c & bit_AVX) && (c & bit_FMA) && (c & bit_F16C);
    if (!osSaves || !base) return InstructionSet::portable;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    const bool vectorState = (low & 0x6) == 0x6; // SSE and AVX registers saved
    const bool wideState = (low & 0xe0) == 0xe0; // opmask and the upper ZMM registers
    if (!vectorState || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return InstructionSet::portable;
    if (!(b & bit_AVX2)) return InstructionSet::portable;
    // AVX-512 needs both the processor's bit and the saved wide registers; a machine that lacks
    // either one still gets AVX2, which has been established by now.
    return wideState && (b & bit_AVX512F) ? InstructionSet::avx512 : InstructionSet::avx2;
}

// Relies on the enumerators rising with capability, portable below avx2 below avx512. The
// comparison in uses() rests on the same order.
InstructionSet lower(InstructionSet a, InstructionSet b) {
    return int(a) < int(b) ? a : b;
}

// The level in use: the processor's, lowered by PARLANDIO_INSTRUCTION_SET when that names a lower
// one, or by limitInstructionSet.
std::atomic<int>& levelInUse() {
    // Initialised once, at the first call from whichever thread comes first, so a later change of
    // the environment variable has no effect.
    static std::atomic<int> level = [] {
        InstructionSet chosen = supportedInstructionSet();
        // A name that matches no level leaves the detected one in place. On an AVX-512 machine
        // "avx2" gives avx2; on an AVX2 machine "avx512" also gives avx2, since lower() never
        // raises the level.
        if (const char* name = std::getenv("PARLANDIO_INSTRUCTION_SET"))
            for (InstructionSet candidate :
                 {InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512})
                if (std::strcmp(name, instructionSetName(candidate)) == 0) chosen = lower(chosen, candidate);
        return int(chosen);
    }();
    return level;
}

// True for the level in use and for those below it, so a caller that tells the levels apart has to
// ask for avx512 before avx2. Relaxed order is enough because the number guards no other data.
bool uses(InstructionSet level) {
    return levelInUse().load(std::memory_order_relaxed) >= int(level);
}

// Below this many multiply-adds a product is not worth spreading.
constexpr double parallelThreshold = 1 << 18;

// Runs product(r0, r1, c0, c1) on the tiles of an m x n product, the whole product in one tile
// without a team. The tiles follow from the shape alone, so the same sgemm calls run whatever the
// team's size: an sgemm kernel's edge paths can round differently from its main one, so
// splitting the rows among the threads would change the bytes with the thread count.
template <class Product> void tiled(ComputeTeam* team, int m, int n, Product&& product) {
    // OpenBLAS would otherwise split a call among threads of its own, by sub-shapes of its choosing.
    if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
    // A product without a team is a single sgemm call, so its last bits may differ from those of
    // the same product cut into tiles.
    if (!team) {
        product(0, m, 0, n);
        return;
    }
    int rowTiles, columnTiles;
    productTiles(m, n, rowTiles, columnTiles);
    // Task i counts the tiles along the rows of the grid: with 3 column tiles, task 4 is row tile
    // 1 and column tile 1. The tiles write separate parts of the output, so the threads need no
    // lock.
    team->forEach(rowTiles * columnTiles, [&](int i, int) {
        int r0, r1, c0, c1;
        block(m, rowTiles, i / columnTiles, r0, r1);
        block(n, columnTiles, i % columnTiles, c0, c1);
        product(r0, r1, c0, c1);
    });
}

} // namespace

// Picks the grid for tiled() from m and n alone. It starts with as few tiles as keep each side at
// 384 or below, then cuts the longer side further until there are 24 tiles or no side is above
// 128. For m = 1000 and n = 100 it starts at 3 x 1 with 334 rows a tile and ends at 8 x 1 with
// 125. An empty side still counts as one tile.
void productTiles(int m, int n, int& rowTiles, int& columnTiles) {
    constexpr int largest = 384, smallest = 128, enough = 24;
    rowTiles = std::max(1, (m + largest - 1) / largest);
    columnTiles = std::max(1, (n + largest - 1) / largest);
    while (rowTiles * columnTiles < enough) {
        const int rows = (m + rowTiles - 1) / rowTiles, columns = (n + columnTiles - 1) / columnTiles;
        if (std::max(rows, columns) <= smallest) break;
        if (rows >= columns)
            ++rowTiles;
        else
            ++columnTiles;
    }
}

InstructionSet supportedInstructionSet() {
    static const InstructionSet detected = detectInstructionSet();
    return detected;
}

InstructionSet instructionSet() {
    return InstructionSet(levelInUse().load(std::memory_order_relaxed));
}

// Clamps to what the processor supports, not to the level now in use, so a later call can raise
// the level again, even above what the environment variable asked for. Kernels read the level at
// each dispatch, so a change also reaches predictions that are already running. The return value
// is the level that took effect.
InstructionSet limitInstructionSet(InstructionSet level) {
    const InstructionSet chosen = lower(level, supportedInstructionSet());
    levelInUse().store(int(chosen), std::memory_order_relaxed);
    return chosen;
}

// levelInUse compares the environment variable with these strings, so a changed spelling here also
// changes which values it accepts.
const char* instructionSetName(InstructionSet level) {
    switch (level) {
    case InstructionSet::avx512:
        return "avx512";
    case InstructionSet::avx2:
        return "avx2";
    case InstructionSet::portable:
        break;
    }
    return "portable";
}

// C = A B^T, or C += A B^T with accumulate, where A is m x k and B is n x k. A negative stride
// means tightly stored rows: k for A and B, n for C.
void matmulTransposed(const float* a, const float* b, float* c, int m, int n, int k, ComputeTeam* team,
                      bool accumulate, int lda, int ldb, int ldc) {
    if (m == 0 || n == 0) return;
    lda = lda < 0 ? k : lda;
    ldb = ldb < 0 ? k : ldb;
    ldc = ldc < 0 ? n : ldc;
    // Column c0 of the result belongs to row c0 of b, so a tile's b starts c0 whole rows down. The
    // offsets are computed as size_t, since row times stride can exceed an int in a large matrix.
    tiled(team, m, n, [&](int r0, int r1, int c0, int c1) {
        sgemmTile(a + std::size_t(r0) * lda, lda, b + std::size_t(c0) * ldb, ldb,
                  c + std::size_t(r0) * ldc + c0, ldc, r1 - r0, c1 - c0, k, accumulate);
    });
}

// C = A B with B stored as k x n, so its tight stride is n and not k as in matmulTransposed. C is
// overwritten.
void matmul(const float* a, const float* b, float* c, int m, int n, int k, ComputeTeam* team, int lda,
            int ldb, int ldc) {
    if (m == 0 || n == 0) return;
    lda = lda < 0 ? k : lda;
    ldb = ldb < 0 ? n : ldb;
    ldc = ldc < 0 ? n : ldc;
    // B is not transposed here, so a column tile starts at b + c0 within the first row and takes
    // part of all k rows.
    tiled(team, m, n, [&](int r0, int r1, int c0, int c1) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, r1 - r0, c1 - c0, k, 1.0f,
                    a + std::size_t(r0) * lda, lda, b + c0, ldb, 0.0f, c + std::size_t(r0) * ldc + c0, ldc);
    });
}

// One single-threaded piece of A B^T. With a beta of 0, BLAS does not read c, so it may be
// uninitialised; with accumulate beta is 1 and c must already hold the values to add to.
void sgemmTile(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k,
               bool accumulate) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, lda, b, ldb,
                accumulate ? 1.0f : 0.0f, c, ldc);
}

// MARK: - Matrix-vector kernels
//
// A row's dot product (matvec) is computed the same way for every row of a given length, and a
// column of a transposed product always as one running fused multiply-add over the rows, in its
// vector lane or in the tail alike, so no split of rows or columns changes a value.

namespace {

// Adds the products one at a time in column order. The vector versions sum in lanes and fuse
// multiply and add, so the last bits can differ between levels.
template <class T> float dotPortable(const T* w, const float* x, int k) {
    float sum = 0;
    for (int i = 0; i < k; ++i) sum += float(w[i]) * x[i];
    return sum;
}

// stride is the distance between rows in elements of T, and may be larger than columns when the
// matrix is part of a wider one.
template <class T>
void matvecPortable(const T* a, std::size_t stride, int rows, int columns, const float* x, float* y,
                    bool accumulate) {
    for (int r = 0; r < rows; ++r) {
        const float sum = dotPortable(a + std::size_t(r) * stride, x, columns);
        y[r] = accumulate ? y[r] + sum : sum;
    }
}

// Walks the matrix in memory order, adding each row times its x to all of y. The running sums live
// in y itself, so y has to be cleared first and must not overlap x.
void halfMatvecTransposedPortable(const Platform::Float16* a, std::size_t stride, int rows, int columns,
                                  const float* x, float* y) {
    std::fill_n(y, columns, 0.0f);
    for (int r = 0; r < rows; ++r) {
        const Platform::Float16* row = a + std::size_t(r) * stride;
        for (int c = 0; c < columns; ++c) y[c] += x[r] * float(row[c]);
    }
}

// Folds 8 lanes to 4, 2 and 1: lanes 0 to 3 are added to 4 to 7, then the upper pair to the lower,
// then the last two. The fixed order of additions keeps a row's sum the same at every call.
__attribute__((target("avx2,fma,f16c"))) inline float sum8(__m256 v) {
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(quarter, _mm_movehdup_ps(quarter)));
}

// The two load8 overloads let one kernel template serve fp16 and fp32 weights. Both use unaligned
// loads, so a row may start anywhere.
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const Platform::Float16* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const float* p) {
    return _mm256_loadu_ps(p);
}

// The columns [c, columns) a vector does not fill, each as its lane would compute it.
__attribute__((target("avx2,fma,f16c"))) void transposedTail(const Platform::Float16* a, std::size_t stride,
                                                             int rows, int c, int columns, const float* x,
                                                             float* y) {
    // std::fma rounds once, as the vector instruction does; a separate multiply and add could give
    // these columns other last bits than a wider matrix would. With 45 columns the AVX2 caller
    // does 32 and then 8 in vectors and leaves columns 40 to 44 to this loop.
    for (; c < columns; ++c) {
        float s = 0;
        for (int r = 0; r < rows; ++r) s = std::fma(float(a[std::size_t(r) * stride + c]), x[r], s);
        y[c] = s;
    }
}

// One row at a time: the rows follow each other in memory, so the hardware prefetcher sees one
// stream (four rows side by side read at well under half the speed).
template <class T>
__attribute__((target("avx2,fma,f16c"))) void
matvecAvx2(const T* a, std::size_t stride, int rows, int columns, const float* x, float* y, bool accumulate) {
    for (int r = 0; r < rows; ++r) {
        const T* w = a + std::size_t(r) * stride;
        // Four separate sums let the processor overlap the multiply-adds; with a single one, each
        // would wait for the result of the last.
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        int i = 0;
        for (; i + 32 <= columns; i += 32) {
            s0 = _mm256_fmadd_ps(load8(w + i), _mm256_loadu_ps(x + i), s0);
            s1 = _mm256_fmadd_ps(load8(w + i + 8), _mm256_loadu_ps(x + i + 8), s1);
            s2 = _mm256_fmadd_ps(load8(w + i + 16), _mm256_loadu_ps(x + i + 16), s2);
            s3 = _mm256_fmadd_ps(load8(w + i + 24), _mm256_loadu_ps(x + i + 24), s3);
        }
        // What is left goes on in s0 by eights and then, after the lanes are added up, one by one.
        // A row of 77 columns takes 64 in the wide loop, 8 here and 5 as scalars. How a column is
        // handled depends on the row length alone.
        for (; i + 8 <= columns; i += 8) s0 = _mm256_fmadd_ps(load8(w + i), _mm256_loadu_ps(x + i), s0);
        float sum = sum8(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
        for (; i < columns; ++i) sum = std::fma(float(w[i]), x[i], sum);
        y[r] = accumulate ? y[r] + sum : sum;
    }
}

__attribute__((target("avx2,fma,f16c"))) void halfMatvecTransposedAvx2(const Platform::Float16* a,
                                                                       std::size_t stride, int rows,
                                                                       int columns, const float* x,
                                                                       float* y) {
    // Holds 32 columns in registers down all the rows and stores them once at the end, so y needs
    // no clearing and zero rows give zeros. Each column is one chain of multiply-adds from row 0
    // on.
    int c = 0;
    for (; c + 32 <= columns; c += 32) {
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int r = 0; r < rows; ++r) {
            const Platform::Float16* row = a + std::size_t(r) * stride + c;
            const __m256 weight = _mm256_set1_ps(x[r]);
            s0 = _mm256_fmadd_ps(load8(row), weight, s0);
            s1 = _mm256_fmadd_ps(load8(row + 8), weight, s1);
            s2 = _mm256_fmadd_ps(load8(row + 16), weight, s2);
            s3 = _mm256_fmadd_ps(load8(row + 24), weight, s3);
        }
        _mm256_storeu_ps(y + c, s0);
        _mm256_storeu_ps(y + c + 8, s1);
        _mm256_storeu_ps(y + c + 16, s2);
        _mm256_storeu_ps(y + c + 24, s3);
    }
    for (; c + 8 <= columns; c += 8) {
        __m256 s = _mm256_setzero_ps();
        for (int r = 0; r < rows; ++r)
            s = _mm256_fmadd_ps(load8(a + std::size_t(r) * stride + c), _mm256_set1_ps(x[r]), s);
        _mm256_storeu_ps(y + c, s);
    }
    transposedTail(a, stride, rows, c, columns, x, y);
}

__attribute__((target("avx512f,avx2,fma,f16c"))) inline __m512 load16(const Platform::Float16* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

__attribute__((target("avx512f,avx2,fma,f16c"))) inline __m512 load16(const float* p) {
    return _mm512_loadu_ps(p);
}

// The AVX2 scheme at twice the width: 100 columns go as 64, two vectors of 16 and 4 scalars. The
// lanes group the terms differently than with 8, so the two levels can differ in the last bits of
// a sum, while repeated calls at one level agree.
template <class T>
__attribute__((target("avx512f,avx2,fma,f16c"))) void matvecAvx512(const T* a, std::size_t stride, int rows,
                                                                   int columns, const float* x, float* y,
                                                                   bool accumulate) {
    for (int r = 0; r < rows; ++r) {
        const T* w = a + std::size_t(r) * stride;
        __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        int i = 0;
        for (; i + 64 <= columns; i += 64) {
            s0 = _mm512_fmadd_ps(load16(w + i), _mm512_loadu_ps(x + i), s0);
            s1 = _mm512_fmadd_ps(load16(w + i + 16), _mm512_loadu_ps(x + i + 16), s1);
            s2 = _mm512_fmadd_ps(load16(w + i + 32), _mm512_loadu_ps(x + i + 32), s2);
            s3 = _mm512_fmadd_ps(load16(w + i + 48), _mm512_loadu_ps(x + i + 48), s3);
        }
        for (; i + 16 <= columns; i += 16) s0 = _mm512_fmadd_ps(load16(w + i), _mm512_loadu_ps(x + i), s0);
        float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
        for (; i < columns; ++i) sum = std::fma(float(w[i]), x[i], sum);
        y[r] = accumulate ? y[r] + sum : sum;
    }
}

__attribute__((target("avx512f,avx2,fma,f16c"))) void halfMatvecTransposedAvx512(const Platform::Float16* a,
                                                                                 std::size_t stride, int rows,
                                                                                 int columns, const float* x,
                                                                                 float* y) {
    // A column is the same chain of fused multiply-adds over the rows as in the AVX2 version,
    // whatever the vector width. Unlike the row products, the transposed ones therefore give equal
    // values at both vector levels.
    int c = 0;
    for (; c + 64 <= columns; c += 64) {
        __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int r = 0; r < rows; ++r) {
            const Platform::Float16* row = a + std::size_t(r) * stride + c;
            const __m512 weight = _mm512_set1_ps(x[r]);
            s0 = _mm512_fmadd_ps(load16(row), weight, s0);
            s1 = _mm512_fmadd_ps(load16(row + 16), weight, s1);
            s2 = _mm512_fmadd_ps(load16(row + 32), weight, s2);
            s3 = _mm512_fmadd_ps(load16(row + 48), weight, s3);
        }
        _mm512_storeu_ps(y + c, s0);
        _mm512_storeu_ps(y + c + 16, s1);
        _mm512_storeu_ps(y + c + 32, s2);
        _mm512_storeu_ps(y + c + 48, s3);
    }
    for (; c + 16 <= columns; c += 16) {
        __m512 s = _mm512_setzero_ps();
        for (int r = 0; r < rows; ++r)
            s = _mm512_fmadd_ps(load16(a + std::size_t(r) * stride + c), _mm512_set1_ps(x[r]), s);
        _mm512_storeu_ps(y + c, s);
    }
    transposedTail(a, stride, rows, c, columns, x, y);
}

template <class T>
void anyMatvec(const T* a, std::size_t stride, int rows, int columns, const float* x, float* y,
               bool accumulate) {
    if (uses(InstructionSet::avx512))
        matvecAvx512(a, stride, rows, columns, x, y, accumulate);
    else if (uses(InstructionSet::avx2))
        matvecAvx2(a, stride, rows, columns, x, y, accumulate);
    else
        matvecPortable(a, stride, rows, columns, x, y, accumulate);
}

} // namespace

void halfMatvec(const Platform::Float16* a, std::size_t stride, int rows, int columns, const float* x,
                float* y, bool accumulate) {
    anyMatvec(a, stride, rows, columns, x, y, accumulate);
}

// Always overwrites y; unlike halfMatvec it has no accumulate.
void halfMatvecTransposed(const Platform::Float16* a, std::size_t stride, int rows, int columns,
                          const float* x, float* y) {
    if (uses(InstructionSet::avx512))
        halfMatvecTransposedAvx512(a, stride, rows, columns, x, y);
    else if (uses(InstructionSet::avx2))
        halfMatvecTransposedAvx2(a, stride, rows, columns, x, y);
    else
        halfMatvecTransposedPortable(a, stride, rows, columns, x, y);
}

// Computes rows [begin, end) of the product. y is the start of the whole output and is written
// from y + begin, so threads with separate ranges can pass the same pointer. The matrix rows are
// taken as tightly stored, k apart.
void matvecRows(const Weights& w, int k, int begin, int end, const float* x, float* y, bool accumulate) {
    if (begin >= end) return;
    // Our own kernel for fp32 weights too: sgemv's result for a row may depend on where the range
    // starts.
    if (w.isHalf())
        anyMatvec(w.half.data() + std::size_t(begin) * k, std::size_t(k), end - begin, k, x, y + begin,
                  accumulate);
    else
        anyMatvec(w.full.data() + std::size_t(begin) * k, std::size_t(k), end - begin, k, x, y + begin,
                  accumulate);
}

// Rows are handed out in groups of 16, the floats of a 64-byte cache line, and there are never
// more blocks than groups, so none is empty. With n = 1000, k = 512 and 8 threads there are 63
// groups and 32 blocks. The size is multiplied as double because n * k could overflow an int.
int rowBlocks(int n, int k, const ComputeTeam& team) {
    const int lines = (n + 15) / 16;
    if (team.size() <= 1 || double(n) * k < parallelThreshold) return 1;
    return std::min(lines, 4 * team.size());
}

// Cuts whole groups of 16 rows, so with a line-aligned y no two threads write to the same cache
// line. The last group may be partial and is clipped: for n = 40 the third group would end at 48
// and ends at 40.
void rowBlock(int n, int blocks, int i, int& begin, int& end) {
    block((n + 15) / 16, blocks, i, begin, end);
    begin = std::min(n, begin * 16);
    end = std::min(n, end * 16);
}

// A row's value does not depend on the block it falls in, so the team's size changes the speed but
// not the result.
void matvec(ComputeTeam& team, const Weights& w, const float* x, float* y, int n, int k, bool accumulate) {
    if (n == 0) return;
    const int blocks = rowBlocks(n, k, team);
    team.forEach(blocks, [&](int i, int) {
        int begin, end;
        rowBlock(n, blocks, i, begin, end);
        matvecRows(w, k, begin, end, x, y, accumulate);
    });
}

// begin and count are in single values of the flat weight array, not in rows.
void Weights::toFloat(std::size_t begin, std::size_t count, float* out) const {
    if (isHalf())
        halfToFloat(half.data() + begin, out, count);
    else
        std::copy_n(full.data() + begin, count, out);
}

// MARK: - Element-wise steps

void layerNormRow(const float* x, float* y, const float* gain, const float* bias, int width) {
    // The sums run in double, so a long row loses little to rounding. Mean and scale are both
    // complete before the first write to y, so y may be x itself.
    double sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < width; ++i) sum += x[i];
    const float mean = float(sum / width);
    double squares = 0;
#pragma omp simd reduction(+ : squares)
    for (int i = 0; i < width; ++i) squares += double(x[i] - mean) * double(x[i] - mean);
    // The 1e-5 under the root keeps a constant row finite: its squares are 0, the scale becomes
    // about 316, and the zero differences times that leave just the bias.
    const float scale = float(1.0 / std::sqrt(squares / width + 1e-5));
#pragma omp simd
    for (int i = 0; i < width; ++i) y[i] = (x[i] - mean) * scale * gain[i] + bias[i];
}

namespace {

__attribute__((always_inline)) inline float erfApprox(float x) {
    // Abramowitz and Stegun 7.1.26: absolute error below 1.5e-7.
    const float a = std::fabs(x);
    // The formula holds for x at or above zero. erf is odd, so it is evaluated at |x| and the sign
    // is put back at the end.
    const float sign = std::copysign(1.0f, x);
    // At x = 0, t is 1 and the coefficients add up to 0.999999999, so the result is zero to within
    // rounding.
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    const float y = t * (0.254829592f +
                         t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
    return sign * (1.0f - y * fastExp(-a * a));
}

} // namespace

namespace {

// x times the normal distribution's cumulative function, written with erf(x / sqrt(2)); 0.7071 is
// 1 / sqrt(2). Large positive values come back nearly unchanged and large negative ones go to
// zero.
void geluSpanPortable(float* x, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + erfApprox(x[i] * 0.70710678118654752f));
}

// Subtracting the maximum first makes the largest exponential 1, so nothing overflows and the sum
// is not zero. The row 1000, 999 becomes 1 and 0.368 with sum 1.368, then 0.731 and 0.269. maximum
// and sum are handed back because maximum + log(sum) is the log of the sum of the original
// exponentials.
void softmaxRowPortable(float* row, int width, float& maximum, float& sum) {
    maximum = -INFINITY;
    for (int i = 0; i < width; ++i) maximum = std::max(maximum, row[i]);
    sum = 0;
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
    // The bounds keep the exponent built below valid: x = -87 gives n = -126 and a biased exponent
    // of 1, and x = 88 gives n = 127 and 254, the last finite one. Beyond them the shift would
    // produce infinities or garbage. Very negative inputs thus end at about 1.6e-38, not at 0.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    // Splits x into n * ln 2 + r with n the nearest whole number, so |r| stays near or below 0.35,
    // where a short polynomial is accurate.
    const __m256 n =
        _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
    // ln 2 is subtracted in two parts. The first has few enough bits that n times it is exact, and
    // the second brings in the remaining digits; a single constant would leave r with a rounding
    // error that grows with n.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145751953125f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.428606765330187e-06f), r);
    __m256 p = _mm256_set1_ps(0.0013887860f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0083334520f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.041666645f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.16666667163f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    // Builds 2^n directly in the exponent field of a float: n = 3 gives 130 shifted by 23 bits,
    // which reads as 8.0. Multiplying by it scales the polynomial's e^r to e^x.
    const __m256i bits =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

__attribute__((target("avx2,fma"))) inline __m256 gelu8(__m256 v) {
    const __m256 signMask = _mm256_set1_ps(-0.0f);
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
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(_mm256_set1_ps(1.0f), erf));
}

// The last few values go through the same vector code as the others, so a value's result does not
// depend on where the span it came in starts.
__attribute__((target("avx2,fma"))) void geluSpanAvx2(float* x, std::ptrdiff_t n) {
    std::ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, gelu8(_mm256_loadu_ps(x + i)));
    if (i == n) return;
    // The rest is copied into a padded buffer, since a full vector load at x + i would run past
    // the span. For n = 19 the last 3 values go in with five zeros, and only 3 results are copied
    // back.
    alignas(32) float lanes[8] = {};
    std::copy(x + i, x + n, lanes);
    _mm256_store_ps(lanes, gelu8(_mm256_load_ps(lanes)));
    std::copy_n(lanes, n - i, x + i);
}

__attribute__((target("avx2,fma"))) void softmaxRowAvx2(float* row, int width, float& maximum, float& sum) {
    int i = 0;
    __m256 maxima = _mm256_set1_ps(-INFINITY);
    for (; i + 8 <= width; i += 8) maxima = _mm256_max_ps(maxima, _mm256_loadu_ps(row + i));
    // With fewer than 8 values the vector loop has not run and the lanes still hold minus
    // infinity, which leaves the maximum to the scalar loop below.
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, maxima);
    maximum = -INFINITY;
    for (float lane : lanes) maximum = std::max(maximum, lane);
    for (; i < width; ++i) maximum = std::max(maximum, row[i]);
    __m256 sums = _mm256_setzero_ps();
    const __m256 shift = _mm256_set1_ps(maximum);
    // The maximum has to be known for the whole row, tail included, before the first value is
    // replaced, since the exponentials are written over the inputs.
    for (i = 0; i + 8 <= width; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), shift));
        _mm256_storeu_ps(row + i, e);
        sums = _mm256_add_ps(sums, e);
    }
    _mm256_store_ps(lanes, sums);
    sum = 0;
    for (float lane : lanes) sum += lane;
    // i continues where the vector loop stopped: a row of 20 has its last 4 values done here with
    // the scalar fastExp, and they join the same sum before anything is divided by it.
    for (; i < width; ++i) {
        row[i] = fastExp(row[i] - maximum);
        sum += row[i];
    }
    const __m256 inverse = _mm256_set1_ps(1.0f / sum);
    for (i = 0; i + 8 <= width; i += 8)
        _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inverse));
    for (; i < width; ++i) row[i] *= 1.0f / sum;
}

// exp8 at sixteen lanes, with the same constants and bounds. roundscale with no fraction bits and
// rounding toward minus infinity is a floor.
__attribute__((target("avx512f,avx2,fma"))) inline __m512 exp16(__m512 x) {
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(88.0f));
    const __m512 n =
        _mm512_roundscale_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), _mm512_set1_ps(0.5f)),
                             _MM_FROUND_TO_NEG_INF);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187e-06f), r);
    __m512 p = _mm512_set1_ps(0.0013887860f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.0083334520f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.041666645f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.16666667163f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    const __m512i bits =
        _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(p, _mm512_castsi512_ps(bits));
}

// The same sixteen at a time; the row's last values go through the vector code under a mask.
__attribute__((target("avx512f,avx2,fma"))) void softmaxRowAvx512(float* row, int width, float& maximum,
                                                                  float& sum) {
    // For width 35 the mask is 0b111 and whole is 32. For a multiple of 16 the mask is 0, and the
    // masked load of the maximum then touches no memory, so it is harmless at the end of the row.
    const auto tail = __mmask16((1u << (width % 16)) - 1);
    const int whole = width - width % 16;
    __m512 maxima = _mm512_set1_ps(-INFINITY);
    for (int i = 0; i < whole; i += 16) maxima = _mm512_max_ps(maxima, _mm512_loadu_ps(row + i));
    maxima = _mm512_mask_max_ps(maxima, tail, maxima, _mm512_maskz_loadu_ps(tail, row + whole));
    maximum = _mm512_reduce_max_ps(maxima);
    const __m512 shift = _mm512_set1_ps(maximum);
    __m512 sums = _mm512_setzero_ps();
    for (int i = 0; i < whole; i += 16) {
        const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + i), shift));
        _mm512_storeu_ps(row + i, e);
        sums = _mm512_add_ps(sums, e);
    }
    if (tail) {
        const __m512 e = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + whole), shift));
        _mm512_mask_storeu_ps(row + whole, tail, e);
        sums = _mm512_mask_add_ps(sums, tail, sums, e);
    }
    sum = _mm512_reduce_add_ps(sums);
    const __m512 inverse = _mm512_set1_ps(1.0f / sum);
    for (int i = 0; i < whole; i += 16)
        _mm512_storeu_ps(row + i, _mm512_mul_ps(_mm512_loadu_ps(row + i), inverse));
    if (tail)
        _mm512_mask_storeu_ps(row + whole, tail,
                              _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, row + whole), inverse));
}

} // namespace

// The AVX-512 level uses the AVX2 version too, so GELU gives the same values at both.
void geluSpan(float* x, std::ptrdiff_t n) {
    uses(InstructionSet::avx2) ? geluSpanAvx2(x, n) : geluSpanPortable(x, n);
}

void softmaxRow(float* row, int width, float& maximum, float& sum) {
    if (uses(InstructionSet::avx512))
        softmaxRowAvx512(row, width, maximum, sum);
    else if (uses(InstructionSet::avx2))
        softmaxRowAvx2(row, width, maximum, sum);
    else
        softmaxRowPortable(row, width, maximum, sum);
}

void softmaxRow(float* row, int width) {
    float maximum, sum;
    softmaxRow(row, width, maximum, sum);
}

std::vector<float> toFloat32(const MultiArray& array) {
    std::vector<float> out(array.count());
    toFloat32(array, out.data());
    return out;
}

// Writes the array's values densely in row-major order, whatever its strides, and needs room for
// count() floats.
void toFloat32(const MultiArray& array, float* out) {
    const std::size_t count = array.count();
    if (count == 0) return;
    const std::vector<int>& shape = array.shape();
    const std::vector<int>& strides = array.strides();
    auto read = [&](auto* data) {
        if (array.isContiguous()) {
            for (std::size_t i = 0; i < count; ++i) out[i] = float(data[i]);
            return;
        }
        // Steps a multi-dimensional index like an odometer. With shape {2, 3} and strides {4, 1},
        // output 4 has index {1, 1} and is read from offset 5.
        std::vector<int> index(shape.size(), 0);
        for (std::size_t n = 0; n < count; ++n) {
            std::size_t offset = 0;
            for (std::size_t k = 0; k < shape.size(); ++k)
                offset += std::size_t(index[k]) * std::size_t(strides[k]);
            out[n] = float(data[offset]);
            // The last dimension moves fastest: {0, 2} runs over in the last place, which returns
            // to 0 and carries, giving {1, 0}.
            for (std::size_t k = shape.size(); k-- > 0;) {
                if (++index[k] < shape[k]) break;
                index[k] = 0;
            }
        }
    };
    // Float64 values and Int32 values beyond 2^24 are rounded to the nearest float. A type not
    // listed would leave out unwritten.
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
}

// values must hold as many floats as the shape has elements, in row-major order, since they are
// converted straight through into the new array's storage.
MultiArray toFloat16(const float* values, std::vector<int> shape) {
    MultiArray array(std::move(shape), MultiArrayDataType::Float16);
    floatToHalf(values, array.data<Platform::Float16>(), array.count());
    return array;
}

} // namespace ML::internal

namespace ML::internal {

namespace {

__attribute__((target("avx2,fma,f16c"))) void halfToFloatF16C(const Platform::Float16* in, float* out,
                                                              std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, load8(in + i));
    for (; i < n; ++i) out[i] = float(in[i]);
}

// Rounds to the nearest half, ties to even. The largest finite half is 65504; from 65520 on,
// values become infinity.
__attribute__((target("avx2,fma,f16c"))) void floatToHalfF16C(const float* in, Platform::Float16* out,
                                                              std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i) out[i] = Platform::Float16(in[i]);
}

} // namespace

// Asking for the avx2 level is enough for the F16C instructions, because detectInstructionSet
// grants that level only where F16C is present. Widening is exact, so both paths give the same
// floats.
void halfToFloat(const Platform::Float16* in, float* out, std::size_t n) {
    if (uses(InstructionSet::avx2)) {
        halfToFloatF16C(in, out, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = float(in[i]);
}

void floatToHalf(const float* in, Platform::Float16* out, std::size_t n) {
    if (uses(InstructionSet::avx2)) {
        floatToHalfF16C(in, out, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = Platform::Float16(in[i]);
}

} // namespace ML::internal

// MARK: - The 48-wide micro-kernel
//
// The attention's scores and the products with packed weights both run on it: rows of A against
// 48 columns of B, each value one running fused multiply-add over the depth.

namespace ML::internal {

namespace {

// C[r][0, 48) = sum over p of A[r][p] B[p][0, 48) for rows r in [0, R), A's row r at a + r * lda,
// B's row p at b + p * ldb, C's row r at c + r * ldc; 24 accumulators for 8 rows. Masked: only
// the columns under m0, m1, m2 (16 each) are stored, and with `load` the sums start from what C
// holds there; otherwise all 48 are stored and C is not read.
template <int R, bool Masked>
__attribute__((target("avx512f,avx2,fma"))) void
panel48(const float* a, int lda, const float* b, int ldb, int depth, float* c, int ldc, bool load = false,
        __mmask16 m0 = 0xffff, __mmask16 m1 = 0xffff, __mmask16 m2 = 0xffff) {
    // R is a compile-time constant so that the row loops unroll and the sums stay in registers: 8
    // rows need 24 sums, 3 vectors of B and 1 broadcast value, 28 of the 32 registers.
    __m512 sum[R][3];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        float* row = c + std::size_t(r) * ldc;
        // Masked-off columns are neither read here nor written at the end, so a row of C may stop
        // right after its last real column.
        if (Masked && load) {
            sum[r][0] = _mm512_maskz_loadu_ps(m0, row);
            sum[r][1] = _mm512_maskz_loadu_ps(m1, row + 16);
            sum[r][2] = _mm512_maskz_loadu_ps(m2, row + 32);
        } else {
            sum[r][0] = sum[r][1] = sum[r][2] = _mm512_setzero_ps();
        }
    }
    for (int p = 0; p < depth; ++p) {
        const float* w = b + std::size_t(p) * ldb;
        // B is loaded in full even under masks, so its rows must have all 48 columns present; the
        // packing routines pad with zeros for this.
        const __m512 w0 = _mm512_loadu_ps(w), w1 = _mm512_loadu_ps(w + 16), w2 = _mm512_loadu_ps(w + 32);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[std::size_t(r) * lda + p]);
            sum[r][0] = _mm512_fmadd_ps(x, w0, sum[r][0]);
            sum[r][1] = _mm512_fmadd_ps(x, w1, sum[r][1]);
            sum[r][2] = _mm512_fmadd_ps(x, w2, sum[r][2]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        float* row = c + std::size_t(r) * ldc;
        if (Masked) {
            _mm512_mask_storeu_ps(row, m0, sum[r][0]);
            _mm512_mask_storeu_ps(row + 16, m1, sum[r][1]);
            _mm512_mask_storeu_ps(row + 32, m2, sum[r][2]);
        } else {
            _mm512_storeu_ps(row, sum[r][0]);
            _mm512_storeu_ps(row + 16, sum[r][1]);
            _mm512_storeu_ps(row + 32, sum[r][2]);
        }
    }
}

} // namespace

} // namespace ML::internal

// MARK: - Attention
//
// Scores in panels of 48 keys for up to 8 query rows (24 accumulators), then each row's softmax,
// then the weighted values for up to 6 rows and 64 columns at a time. The keys are transposed once
// per head, so no query block packs them again, and the scores of a block of rows stay in the
// second-level cache between the two products.

namespace ML::internal {

namespace {

// Six value rows of four vectors need 24 sums, 4 loaded values and 1 weight, 29 of the 32
// registers; a seventh row would not fit.
constexpr int keyPanel = 48, scoreRowCount = 8, valueRowCount = 6;
static_assert(keyPanel == 48, "a panel of keys is what panel48 computes");

// Columns [0, 16 V) of the output, the last vector under `last`.
template <int R, int V>
__attribute__((target("avx512f,avx2,fma"))) void valuePanel(const float* p, int stride, const float* values,
                                                            int ldv, int count, __mmask16 last, float* out,
                                                            int ldo) {
    __m512 sum[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) sum[r][v] = _mm512_setzero_ps();
    // Walks the values once, adding each row j to all R outputs under that output's weight for j.
    // Just the last vector is masked, which keeps the load from running past the last column.
    for (int j = 0; j < count; ++j) {
        const float* row = values + std::size_t(j) * ldv;
        __m512 value[V];
#pragma GCC unroll 4
        for (int v = 0; v < V - 1; ++v) value[v] = _mm512_loadu_ps(row + 16 * v);
        value[V - 1] = _mm512_maskz_loadu_ps(last, row + 16 * (V - 1));
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 weight = _mm512_set1_ps(p[std::size_t(r) * stride + j]);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) sum[r][v] = _mm512_fmadd_ps(weight, value[v], sum[r][v]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        float* row = out + std::size_t(r) * ldo;
#pragma GCC unroll 4
        for (int v = 0; v < V - 1; ++v) _mm512_storeu_ps(row + 16 * v, sum[r][v]);
        _mm512_mask_storeu_ps(row + 16 * (V - 1), last, sum[r][V - 1]);
    }
}

// Turns a column count of 1 to 64 into a vector count and a mask for the last one: 40 columns are
// 3 vectors with mask 0xff. A multiple of 16 needs the full mask, as its remainder of 0 would
// otherwise mask everything out. More than 64 columns would be cut to 64, so attentionRows passes
// at most that.
template <int R>
void valueRows(const float* p, int stride, const float* values, int ldv, int count, int columns, float* out,
               int ldo) {
    const int vectors = (columns + 15) / 16;
    const auto last = __mmask16(columns % 16 ? (1u << (columns % 16)) - 1 : 0xffffu);
    switch (vectors) {
    case 1:
        return valuePanel<R, 1>(p, stride, values, ldv, count, last, out, ldo);
    case 2:
        return valuePanel<R, 2>(p, stride, values, ldv, count, last, out, ldo);
    case 3:
        return valuePanel<R, 3>(p, stride, values, ldv, count, last, out, ldo);
    default:
        return valuePanel<R, 4>(p, stride, values, ldv, count, last, out, ldo);
    }
}

// Turns the run-time row count into a template argument: the fold tests each R + 1 and runs the
// one that matches, so 5 rows call panel48<5, false>. A count outside the sequence does nothing.
template <int... R>
void scoreRowsOf(std::integer_sequence<int, R...>, int rows, const float* q, int ldq, const float* keysT,
                 int stride, int width, float* scores) {
    ((rows == R + 1 ? panel48<R + 1, false>(q, ldq, keysT, stride, width, scores, stride) : void()), ...);
}

template <int... R>
void valueRowsOf(std::integer_sequence<int, R...>, int rows, const float* p, int stride, const float* values,
                 int ldv, int count, int columns, float* out, int ldo) {
    ((rows == R + 1 ? valueRows<R + 1>(p, stride, values, ldv, count, columns, out, ldo) : void()), ...);
}

} // namespace

// attentionRows goes straight to AVX-512 code without a check of its own, so it may be called only
// when this is true.
bool hasAttentionKernel() {
    return uses(InstructionSet::avx512);
}

// Rounds the key count up to whole panels: 50 keys take 96 and 48 take 48. It is the row length of
// both the transposed keys and the scores, so buffers must be sized with it and not with the key
// count.
int attentionKeyStride(int keys) {
    return (keys + keyPanel - 1) / keyPanel * keyPanel;
}

// Stores channel c of key j at keysT[c * stride + j], which needs width * stride floats. Places
// past the last key are zeroed because panel48 reads whole panels. The stride is a multiple of 16,
// so the squares never run over it.
void packKeysTransposed(const float* keys, int ldk, int count, int width, float* keysT) {
    const int stride = attentionKeyStride(count);
    constexpr int square = 16; // a square of keys and channels stays in the first-level cache
    for (int j0 = 0; j0 < stride; j0 += square)
        for (int c0 = 0; c0 < width; c0 += square)
            for (int c = c0; c < std::min(width, c0 + square); ++c)
                for (int j = j0; j < j0 + square; ++j)
                    keysT[std::size_t(c) * stride + j] = j < count ? keys[std::size_t(j) * ldk + c] : 0.0f;
}

// Computes softmax(Q K^T) V for a block of query rows, overwriting out. No scale or mask is
// applied, so any scaling must already be in q or the keys. scores is working space of rows *
// attentionKeyStride(count) floats and holds the softmax weights afterwards.
void attentionRows(const float* q, int ldq, const float* keysT, const float* values, int ldv, int count,
                   int width, int rows, float* scores, float* out, int ldo) {
    const int stride = attentionKeyStride(count);
    // Panel by panel of keys, so a panel's transposed keys stay in the first-level cache for all
    // the rows.
    for (int j0 = 0; j0 < stride; j0 += keyPanel)
        for (int r0 = 0; r0 < rows; r0 += scoreRowCount)
            scoreRowsOf(std::make_integer_sequence<int, scoreRowCount>(), std::min(scoreRowCount, rows - r0),
                        q + std::size_t(r0) * ldq, ldq, keysT + j0, stride, width,
                        scores + std::size_t(r0) * stride + j0);
    // The softmax covers count keys, not the stride, so the padded columns get no share of the
    // weight. Its results replace the scores and serve as the weights of the next product.
    for (int r = 0; r < rows; ++r) {
        float maximum, sum;
        softmaxRowAvx512(scores + std::size_t(r) * stride, count, maximum, sum);
    }
    // Takes the channels 64 at a time and the rows by six: 14 rows run as 6, 6 and 2.
    for (int c0 = 0; c0 < width; c0 += 64)
        for (int r0 = 0; r0 < rows; r0 += valueRowCount)
            valueRowsOf(std::make_integer_sequence<int, valueRowCount>(), std::min(valueRowCount, rows - r0),
                        scores + std::size_t(r0) * stride, stride, values + c0, ldv, count,
                        std::min(64, width - c0), out + std::size_t(r0) * ldo + c0, ldo);
}

} // namespace ML::internal

// MARK: - Products with packed weights
//
// C = A W^T in blocks of 8 rows by one panel of 48 columns (24 accumulators), the weights widened
// and packed once per product as [panel][depth][48] and A read in place. The depth goes in slices
// of 128, so a slice of a panel (24 KB) stays in the first-level cache for all the row groups of a
// tile; every value goes on as one running fused multiply-add over the whole depth, however the
// rows, columns and slices are cut.

namespace ML::internal {

namespace {

constexpr int depthSlice = 128;
static_assert(productPanelWidth == 48, "a weight panel is what panel48 computes");

template <int... R>
void productRowsOf(std::integer_sequence<int, R...>, int rows, const float* a, int lda, const float* b,
                   int depth, float* c, int ldc, bool load, __mmask16 m0, __mmask16 m1, __mmask16 m2) {
    ((rows == R + 1 ? panel48<R + 1, true>(a, lda, b, productPanelWidth, depth, c, ldc, load, m0, m1, m2)
                    : void()),
     ...);
}

// The bits for one of a panel's three vectors. With 20 columns left the calls pass 20, 4 and -12
// and get 0xffff, 0xf and 0. The early answers also keep the shift small, since the count may be
// far above 32, where the shift would be undefined.
__mmask16 columnMask(int columns) {
    return columns >= 16 ? __mmask16(0xffff) : columns <= 0 ? __mmask16(0) : __mmask16((1u << columns) - 1);
}

} // namespace

bool hasProductKernel() {
    return uses(InstructionSet::avx512);
}

// Floats of scratch a product needs. With the kernel it is whole padded panels: n = 100 and k = 64
// give 3 * 48 * 64 = 9216. Without it, fp16 weights need n * k floats and fp32 weights need none.
std::size_t productScratchCount(const Weights& w, int n, int k) {
    if (hasProductKernel()) return std::size_t(productPanels(n)) * productPanelWidth * k;
    return w.isHalf() ? std::size_t(n) * k : 0;
}

int productPanels(int n) {
    return (n + productPanelWidth - 1) / productPanelWidth;
}

void packWeightPanel(const Weights& w, int n, int k, int panel, float* packed) {
    packWeightPanel(w, WeightBlock{k}, n, k, panel, packed);
}

// Prepares the packing without doing any. A panel's state is 0 while unclaimed, 1 while a thread
// packs it and 2 once it can be read.
PackedPanels::PackedPanels(const Weights& w, WeightBlock part, int n, int k, ProductScratch& scratch)
    : w_(w), part_(part), n_(n), k_(k), panels_(productPanels(n)), scratch_(scratch),
      packed_(scratch.room(productScratchCount(w, n, k))),
      state_(new std::atomic<unsigned char>[std::size_t(std::max(1, panels_))]) {
    // When the scratch still has this same block packed from an earlier product, all panels start
    // as ready and the look-ahead counter starts at the end, so no thread packs again. This has to
    // be asked before holds is cleared below.
    const bool held = scratch.holdsBlock(w, part) && scratch.packed;
    for (int p = 0; p < panels_; ++p) state_[p].store(held ? 2 : 0, std::memory_order_relaxed);
    ahead_.store(held ? panels_ : 0, std::memory_order_relaxed);
    // Until every panel is packed, scratch holds none of it.
    scratch.holds = nullptr;
}

// Packs the panels that no tile asked for and waits for those in progress, because the scratch is
// then marked as holding the complete block for the next product. These are plain writes, so the
// threads using this object must be done with it first.
PackedPanels::~PackedPanels() {
    ready(0, panels_);
    scratch_.holds = &w_;
    scratch_.heldRow0 = part_.row0;
    scratch_.heldColumn0 = part_.column0;
    scratch_.packed = true;
}

// True for exactly one thread per panel, which then has to call pack, as others may be waiting for
// it. The plain load first spares a panel that is already taken the costlier exchange.
bool PackedPanels::claim(int panel) {
    unsigned char expected = 0;
    return state_[panel].load(std::memory_order_relaxed) == 0 &&
           state_[panel].compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void PackedPanels::pack(int panel) {
    packWeightPanel(w_, part_, n_, k_, panel, packed_);
    // The release store pairs with the acquire load in ready: a thread that sees 2 also sees the
    // packed floats.
    state_[panel].store(2, std::memory_order_release);
}

// Returns once panels [first, end) can be read. It first packs those nobody has claimed, and waits
// for the others only afterwards, so threads whose ranges overlap divide the packing between them.
void PackedPanels::ready(int first, int end) {
    for (int p = first; p < end; ++p)
        if (claim(p)) pack(p);
    for (int p = first; p < end; ++p) {
        int idle = 0;
        while (state_[p].load(std::memory_order_acquire) != 2) {
            // Another thread is packing it: pack one further on, or wait.
            int next = ahead_.load(std::memory_order_relaxed);
            // Takes the next panel number from the shared counter. The exchange may fail, and the
            // claim too if a tile has packed that panel already; either way the loop looks at its
            // own panel again before trying another.
            if (next < panels_) {
                if (ahead_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed) && claim(next))
                    pack(next);
            } else if (++idle > 64) {
                // After 64 short pauses it gives up the processor, so that a packing thread which
                // has lost its core can get one.
                std::this_thread::yield();
            } else {
                _mm_pause();
            }
        }
    }
    // Where the look-ahead starts: past the panels every tile so far has made ready.
    int seen = ahead_.load(std::memory_order_relaxed);
    // Raises the counter to end but never lowers it. A failed exchange reloads seen, and the loop
    // stops when another thread has already moved further.
    while (seen < end && !ahead_.compare_exchange_weak(seen, end)) {
    }
}

namespace {

// Eight rows of eight floats turned in registers: r[i][j] becomes r[j][i].
__attribute__((target("avx2,fma,f16c"))) inline void turn8(__m256 r[8]) {
    // Works in three steps, because AVX shuffles stay within 128-bit halves. With rows a, b, c and
    // so on, t[0] begins a0 b0 a1 b1, then r[0] begins a0 b0 c0 d0, and the last step joins that
    // with e0 f0 g0 h0 from r[4].
    __m256 t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        r[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    // 0x20 joins the two lower halves, which hold columns 0 to 3, and 0x31 the two upper ones,
    // which hold columns 4 to 7.
    for (int i = 0; i < 4; ++i) {
        t[i] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x20);
        t[i + 4] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x31);
    }
    for (int i = 0; i < 8; ++i) r[i] = t[i];
}

// Columns [j0, j0 + 8) of a panel: eight weight rows (at `rows`, `stride` apart) read along the
// depth and turned eight by eight into the panel's depth rows.
template <class T>
__attribute__((target("avx2,fma,f16c"))) void packColumns8(const T* rows, std::size_t stride, int k,
                                                           float* out) {
    // Reading eight weight rows at once gives whole vectors for the output, which is spaced 48
    // floats per depth step. For k = 20, the first 16 steps are turned in registers and the last 4
    // copied singly.
    int p = 0;
    for (; p + 8 <= k; p += 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = load8(rows + i * stride + p);
        turn8(r);
        for (int i = 0; i < 8; ++i) _mm256_storeu_ps(out + std::size_t(p + i) * productPanelWidth, r[i]);
    }
    for (; p < k; ++p)
        for (int i = 0; i < 8; ++i) out[std::size_t(p) * productPanelWidth + i] = float(rows[i * stride + p]);
}

// With 45 columns, AVX2 packs 40 by eights, the loop below copies the other 5, and 3 columns of
// zeros fill the panel. At the portable level j stays 0 and the loop does them all.
template <class T> void packPanel(const T* rows, std::size_t stride, int columns, int k, float* out) {
    int j = 0;
    if (uses(InstructionSet::avx2))
        for (; j + 8 <= columns; j += 8) packColumns8(rows + j * stride, stride, k, out + j);
    for (int p = 0; p < k; ++p) {
        float* row = out + std::size_t(p) * productPanelWidth;
        for (int c = j; c < columns; ++c) row[c] = float(rows[c * stride + p]);
        for (int c = columns; c < productPanelWidth; ++c) row[c] = 0.0f;
    }
}

} // namespace

// Each panel has its own k * 48 floats in packed, so threads may pack different panels at the same
// time. panel must be below productPanels(n); the last one may have fewer than 48 columns.
void packWeightPanel(const Weights& w, WeightBlock part, int n, int k, int panel, float* packed) {
    float* out = packed + std::size_t(panel) * k * productPanelWidth;
    const int first = panel * productPanelWidth, columns = std::min(productPanelWidth, n - first);
    const std::size_t at = std::size_t(part.row0 + first) * part.stride + part.column0;
    if (w.isHalf())
        packPanel(w.half.data() + at, std::size_t(part.stride), columns, k, out);
    else
        packPanel(w.full.data() + at, std::size_t(part.stride), columns, k, out);
}

// Computes panels [firstPanel, endPanel) of the product for the given rows. c points at column 0
// of the product, not at the first panel, and the panels named must have been packed.
void productTile(const float* a, int lda, const float* packed, int k, float* c, int ldc, int rows,
                 int firstPanel, int endPanel, int n, bool accumulate) {
    // With no depth the loop below never runs, so the zeros are written here. With accumulate,
    // adding an empty sum leaves c as it is.
    if (k == 0 && !accumulate) { // an empty sum
        const int first = firstPanel * productPanelWidth, end = std::min(n, endPanel * productPanelWidth);
        for (int r = 0; r < rows; ++r)
            std::fill(c + std::size_t(r) * ldc + first, c + std::size_t(r) * ldc + end, 0.0f);
    }
    for (int p0 = 0; p0 < k; p0 += depthSlice) {
        const int depth = std::min(depthSlice, k - p0);
        // The first slice starts from zero unless the caller accumulates, and later ones pick up
        // the partial sums left in c. k = 300 runs as slices of 128, 128 and 44, of which the last
        // two always load.
        const bool load = accumulate || p0 > 0;
        for (int panel = firstPanel; panel < endPanel; ++panel) {
            const int first = panel * productPanelWidth, columns = n - first;
            // Skips whole panels and then the depth already done: panel 2 with k = 300 and p0 =
            // 128 starts at (600 + 128) * 48 = 34944.
            const float* b = packed + (std::size_t(panel) * k + p0) * productPanelWidth;
            for (int r0 = 0; r0 < rows; r0 += 8)
                productRowsOf(std::make_integer_sequence<int, 8>(), std::min(8, rows - r0),
                              a + std::size_t(r0) * lda + p0, lda, b, depth,
                              c + std::size_t(r0) * ldc + first, ldc, load, columnMask(columns),
                              columnMask(columns - 16), columnMask(columns - 32));
        }
    }
}

} // namespace ML::internal

// MARK: - Products with an fp16 matrix read in place

namespace ML::internal {

// Multiplies halfTileRows rows of k floats by an fp16 matrix of k rows, ldx apart, and overwrites
// tile. It reads 48 values from each row of x without masks, so they must all exist. There is no
// check of the level here; the caller must know that AVX-512 is available.
__attribute__((target("avx512f,avx2,fma,f16c"))) void
halfProductTile(const float* rows, int k, const Platform::Float16* x, std::size_t ldx, float* tile) {
    __m512 acc[halfTileRows][3];
    for (int r = 0; r < halfTileRows; ++r)
        for (int v = 0; v < 3; ++v) acc[r][v] = _mm512_setzero_ps();
    for (int p = 0; p < k; ++p) {
        // Sixteen halves fill a 256-bit register, so in + 1 lies 16 columns further. Widening in
        // place saves a packed copy of x.
        const auto* in = reinterpret_cast<const __m256i*>(x + std::size_t(p) * ldx);
        const __m512 b0 = _mm512_cvtph_ps(_mm256_loadu_si256(in)),
                     b1 = _mm512_cvtph_ps(_mm256_loadu_si256(in + 1)),
                     b2 = _mm512_cvtph_ps(_mm256_loadu_si256(in + 2));
        for (int r = 0; r < halfTileRows; ++r) {
            const __m512 a = _mm512_set1_ps(rows[std::size_t(r) * k + p]);
            acc[r][0] = _mm512_fmadd_ps(a, b0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(a, b1, acc[r][1]);
            acc[r][2] = _mm512_fmadd_ps(a, b2, acc[r][2]);
        }
    }
    for (int r = 0; r < halfTileRows; ++r)
        for (int v = 0; v < 3; ++v) _mm512_storeu_ps(tile + r * halfTileColumns + 16 * v, acc[r][v]);
}

// Adds a bias to each of the tile's 8 rows, narrows the values to fp16 and writes them transposed,
// so that the 8 channels of one frame lie together. Frames are stride apart in out, and just 8
// values are written for each.
__attribute__((target("avx512f,avx2,fma,f16c"))) void
storeTileTurned(const float* tile, const float* bias, int count, Platform::Float16* out, std::size_t stride) {
    const __m256 b = _mm256_loadu_ps(bias);
    // Frames are read by eights even when fewer are left, so the tile must have columns up to the
    // next multiple of 8. For count = 20 the last round loads columns 16 to 23 and stores four
    // frames.
    for (int j0 = 0; j0 < count; j0 += 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(tile + i * halfTileColumns + j0);
        turn8(r); // r[i] holds frame j0 + i's 8 channels
        for (int i = 0; i < std::min(8, count - j0); ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t(j0 + i) * stride),
                             _mm256_cvtps_ph(_mm256_add_ps(r[i], b), _MM_FROUND_TO_NEAREST_INT));
    }
}

} // namespace ML::internal
