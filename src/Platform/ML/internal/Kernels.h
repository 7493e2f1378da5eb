#pragma once

// The numeric building blocks of the Whisper kinds. Activations are fp32; weights stay in their
// file's precision and fp16 ones are widened inside the kernels. With AVX-512 the products of
// activations and weights and the encoder's attention run on kernels of their own; otherwise, and
// for the other matrix products, through OpenBLAS, each call single-threaded, shared out as tasks
// among the threads of a ComputeTeam. The vector kernels are chosen at run time for the processor
// (AVX-512, AVX2 with FMA and F16C, or plain C++), so one binary uses what each machine has. How
// the work is split among threads never changes a result's bytes.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Foundation/Float16.h"
#include "Platform/ML/MultiArray.h"
#include "Platform/ML/internal/ComputeTeam.h"
#include "Platform/ML/internal/PageBuffer.h"

namespace ML::internal {

// The levels of the vector kernels, lowest first.
enum class InstructionSet { portable, avx2, avx512 };
// The highest level this processor and system offer: AVX-512 foundation, AVX2 with FMA and F16C,
// or plain C++.
InstructionSet supportedInstructionSet();
// The level the kernels use: the supported one, unless the environment variable
// PARLANDIO_INSTRUCTION_SET (portable, avx2 or avx512) or limitInstructionSet named a lower one.
InstructionSet instructionSet();
// From now on the kernels use at most `level`, never more than the processor offers; returns the
// level in effect. For tests and benchmarks, between predictions.
InstructionSet limitInstructionSet(InstructionSet level);
const char* instructionSetName(InstructionSet level);

// Splits [0, total) into `parts` nearly equal blocks; block i is [begin, end).
inline void block(int total, int parts, int i, int& begin, int& end) {
    const int size = total / parts, extra = total % parts;
    begin = i * size + std::min(i, extra);
    end = begin + size + (i < extra ? 1 : 0);
}

// A weight tensor in the precision of its file: fp16 stays fp16 in memory (half the memory and
// half the bytes every decoder step reads), other float types are held as fp32.
struct Weights {
    std::vector<Platform::Float16> half;
    std::vector<float> full;

    bool isHalf() const noexcept { return !half.empty(); }
    std::size_t size() const noexcept { return isHalf() ? half.size() : full.size(); }
    std::size_t bytes() const noexcept { return isHalf() ? half.size() * 2 : full.size() * 4; }
    // Elements [begin, begin + count) as fp32.
    void toFloat(std::size_t begin, std::size_t count, float* out) const;
};

// Row-major C[m x n] = A[m x k] * B^T (B is [n x k], the layout of a linear layer's weight)
// (+ C when accumulate), in tiles of a fixed shape shared out among the team's threads (on this
// thread alone without one).
void matmulTransposed(const float* a, const float* b, float* c, int m, int n, int k, ComputeTeam* team,
                      bool accumulate = false, int lda = -1, int ldb = -1, int ldc = -1);
// Row-major C[m x n] = A[m x k] * B[k x n].
void matmul(const float* a, const float* b, float* c, int m, int n, int k, ComputeTeam* team, int lda = -1,
            int ldb = -1, int ldc = -1);

// Part of a weight as the W of a product: rows [row0, row0 + n) and columns [column0, column0 + k)
// of a tensor whose rows are `stride` long.
struct WeightBlock {
    int stride;
    int row0 = 0, column0 = 0;
};

// Working memory of team products, kept from one product to the next within a prediction.
struct ProductScratch {
    PageBuffer<float> widened; // an fp16 weight as fp32 (packed in panels for the own kernels)
    // Memory the caller lends for the same purpose (part of a larger mapping, so that it is
    // rounded to whole pages once); used for every product it is large enough for.
    float* lent = nullptr;
    std::size_t lentCount = 0;
    // The weight (and the block of it) the memory in use holds, so that products of one weight in
    // a row (a long input in blocks) widen it once.
    const Weights* holds = nullptr;
    int heldRow0 = 0, heldColumn0 = 0;
    const float* heldIn = nullptr;
    bool packed = false;

    // `count` floats for a weight; what they held stays known while they are the same memory.
    float* room(std::size_t count) {
        float* at = lent;
        if (count > lentCount) {
            if (widened.size() < count) {
                widened.assign(count);
                holds = nullptr;
            }
            at = widened.data();
        }
        if (at != heldIn) holds = nullptr;
        heldIn = at;
        return at;
    }
    bool holdsBlock(const Weights& w, WeightBlock part) const {
        return holds == &w && heldRow0 == part.row0 && heldColumn0 == part.column0;
    }
};

// The floats of ProductScratch a team product with W [n x k] needs (0 when it reads W in place).
std::size_t productScratchCount(const Weights& w, int n, int k);

// C[m x n] = A[m x k] W^T (+ C when accumulate) for W [n x k], in tiles shared out among the
// team; an fp16 W is first widened once into scratch. finish(row, first, count, member) runs on
// every finished tile row: C + row * ldc + first, columns [first, first + count).
template <class Finish>
void teamMatmulTransposed(ComputeTeam& team, const float* a, int lda, const Weights& w, float* c, int ldc,
                          int m, int n, int k, bool accumulate, ProductScratch& scratch, Finish&& finish);
// The same with a block of w as W.
template <class Finish>
void teamMatmulTransposed(ComputeTeam& team, const float* a, int lda, const Weights& w, WeightBlock part,
                          float* c, int ldc, int m, int n, int k, bool accumulate, ProductScratch& scratch,
                          Finish&& finish);

// y[rows] = W[rows x k] x (+ y when accumulate) for rows [begin, end) of W, on this thread.
void matvecRows(const Weights& w, int k, int begin, int end, const float* x, float* y, bool accumulate);
// Blocks of rows of a matrix-vector product with n rows: whole cache lines of y (so no two
// threads write one line), a few per thread of the team. Row r of the product comes out the same
// whatever the split.
int rowBlocks(int n, int k, const ComputeTeam& team);
// Rows [begin, end) of block i of rowBlocks.
void rowBlock(int n, int blocks, int i, int& begin, int& end);
// y[n] = W[n x k] x (+ y when accumulate), shared out among the team.
void matvec(ComputeTeam& team, const Weights& w, const float* x, float* y, int n, int k,
            bool accumulate = false);
// y[rows] = A x for fp16 A [rows x columns] with row stride `stride` (+ y when accumulate).
void halfMatvec(const Platform::Float16* a, std::size_t stride, int rows, int columns, const float* x,
                float* y, bool accumulate = false);
// y[columns] = A^T x for fp16 A [rows x columns] with row stride `stride`.
void halfMatvecTransposed(const Platform::Float16* a, std::size_t stride, int rows, int columns,
                          const float* x, float* y);

// Attention of one head over all its keys, without sgemm: its own AVX-512 kernels, and none at
// lower levels (hasAttentionKernel() is then false and callers multiply through sgemm). Every
// score is one running fused multiply-add over the head's width and every output one over the
// keys, so a row's result does not depend on which rows are computed with it.
bool hasAttentionKernel();
// The row stride of a head's transposed keys and of the scores: the key count rounded up to whole
// kernel panels.
int attentionKeyStride(int keys);
// Key j of the head at keys + j * ldk (width values) into keysT [width x attentionKeyStride(count)],
// the padding columns zero.
void packKeysTransposed(const float* keys, int ldk, int count, int width, float* keysT);
// out[r] = softmax(q[r] K^T) V for rows [0, rows): query row r at q + r * ldq, value row j at
// values + j * ldv, output row r at out + r * ldo; out may be q (with ldo == ldq). scores holds
// rows x attentionKeyStride(count).
void attentionRows(const float* q, int ldq, const float* keysT, const float* values, int ldv, int count,
                   int width, int rows, float* scores, float* out, int ldo);

// Layer normalisation (eps 1e-5) of one row with gain and bias; out may equal in.
void layerNormRow(const float* in, float* out, const float* gain, const float* bias, int width);
// Exact-form GELU, x * (1 + erf(x / sqrt 2)) / 2, in place, on this thread.
void geluSpan(float* x, std::ptrdiff_t n);
// Softmax of one row in place, on this thread.
void softmaxRow(float* row, int width);
// The same, also giving the row's maximum and the sum of e^(x - maximum), so that softmaxes of
// the blocks of a longer row can be joined.
void softmaxRow(float* row, int width, float& maximum, float& sum);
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
void toFloat32(const MultiArray& array, float* out); // out holds array.count() values
// Writes fp32 values (row-major) into a new Float16 array of the given shape.
MultiArray toFloat16(const float* values, std::vector<int> shape);

// n halves to floats and back (round to nearest even), with F16C where the processor has it.
void halfToFloat(const Platform::Float16* in, float* out, std::size_t n);
void floatToHalf(const float* in, Platform::Float16* out, std::size_t n);

// Single-threaded sgemm on one tile: C = A B^T (+ C).
void sgemmTile(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k,
               bool accumulate);

// The tiles of a team product: rowTiles x columnTiles nearly equal blocks. Their shape follows
// from the product alone, never from the team, so the same sgemm calls run and give the same
// bytes on one thread or on many. As large as the sgemm kernels need to run at full speed (each
// call packs its operands anew), yet enough of them that each thread gets several: whichever
// thread comes free takes the next, and a thread the system holds back delays one tile instead
// of a whole layer.
void productTiles(int m, int n, int& rowTiles, int& columnTiles);

// Team products' own kernels (AVX-512; sgemm tiles below it): the weights widened and packed in
// panels of productPanelWidth columns, [panel][k][width], the padding columns zero.
constexpr int productPanelWidth = 48;
bool hasProductKernel();
int productPanels(int n);
void packWeightPanel(const Weights& w, int n, int k, int panel, float* packed);
void packWeightPanel(const Weights& w, WeightBlock part, int n, int k, int panel, float* packed);
// The block of w packed in panels in scratch while the product's tiles run, instead of in a round
// of its own before them: each tile makes its panels ready first. A panel is packed by whichever
// thread takes it first; a thread that finds its panels taken but not yet packed packs the next
// ones meanwhile, so the packing runs ahead of the tiles and its memory traffic overlaps their
// arithmetic. Nothing is packed when scratch holds the block packed already.
class PackedPanels {
public:
    PackedPanels(const Weights& w, WeightBlock part, int n, int k, ProductScratch& scratch);
    // Records in scratch that it holds the block packed (packing what no tile made ready).
    ~PackedPanels();
    PackedPanels(const PackedPanels&) = delete;
    PackedPanels& operator=(const PackedPanels&) = delete;

    const float* data() const noexcept { return packed_; }
    // Panels [first, end) packed, by this thread or another, when it returns.
    void ready(int first, int end);

private:
    bool claim(int panel);
    void pack(int panel);

    const Weights& w_;
    WeightBlock part_;
    int n_, k_, panels_;
    ProductScratch& scratch_;
    float* packed_;
    // Per panel: 0 not taken, 1 being packed, 2 packed.
    std::unique_ptr<std::atomic<unsigned char>[]> state_;
    std::atomic<int> ahead_{0}; // the first panel no thread has looked at
};
// C[rows x columns of panels [firstPanel, endPanel)] = A W^T (+ C when accumulate), C's columns
// beyond n untouched.
void productTile(const float* a, int lda, const float* packed, int k, float* c, int ldc, int rows,
                 int firstPanel, int endPanel, int n, bool accumulate);

// Products of 8 widened weight rows by 48 columns of an fp16 matrix read in place, for a matrix
// stored channel-major such as the encoder output: no packed weights and no turned columns. Every
// value is one running fused multiply-add over the depth. AVX-512 only (hasProductKernel()).
constexpr int halfTileRows = 8, halfTileColumns = 48;
// tile[r][j] = sum over p of rows[r][p] * x[p][j], for 8 rows (row stride k) and 48 columns of x
// (row stride ldx).
void halfProductTile(const float* rows, int k, const Platform::Float16* x, std::size_t ldx, float* tile);
// Columns [0, count) of a tile, with the 8 rows' biases added, as fp16 at out + j * stride (8 values
// each): the tile turned 8 columns at a time in registers.
void storeTileTurned(const float* tile, const float* bias, int count, Platform::Float16* out,
                     std::size_t stride);

template <class Finish>
void teamMatmulTransposed(ComputeTeam& team, const float* a, int lda, const Weights& w, float* c, int ldc,
                          int m, int n, int k, bool accumulate, ProductScratch& scratch, Finish&& finish) {
    teamMatmulTransposed(team, a, lda, w, WeightBlock{k}, c, ldc, m, n, k, accumulate, scratch,
                         std::forward<Finish>(finish));
}

template <class Finish>
void teamMatmulTransposed(ComputeTeam& team, const float* a, int lda, const Weights& w, WeightBlock part,
                          float* c, int ldc, int m, int n, int k, bool accumulate, ProductScratch& scratch,
                          Finish&& finish) {
    if (hasProductKernel()) {
        // Each value comes out the same however the tiles are cut, so they need not follow from
        // the shape alone: 128 rows by 4 panels keep a tile's slices in the second-level cache.
        // The tiles of one group of panels follow each other, so that the threads take the panels
        // in the order they are packed.
        constexpr int tileRows = 128, tilePanels = 4;
        const int panels = productPanels(n);
        PackedPanels packed(w, part, n, k, scratch);
        const int rowTiles = (m + tileRows - 1) / tileRows,
                  panelTiles = (panels + tilePanels - 1) / tilePanels;
        team.forEach(rowTiles * panelTiles, [&](int tile, int member) {
            const int r0 = tile % rowTiles * tileRows, r1 = std::min(m, r0 + tileRows);
            const int p0 = tile / rowTiles * tilePanels, p1 = std::min(panels, p0 + tilePanels);
            packed.ready(p0, p1);
            productTile(a + std::size_t(r0) * lda, lda, packed.data(), k, c + std::size_t(r0) * ldc, ldc,
                        r1 - r0, p0, p1, n, accumulate);
            const int first = p0 * productPanelWidth, columns = std::min(n, p1 * productPanelWidth) - first;
            for (int r = r0; r < r1; ++r) finish(r, first, columns, member);
        });
        return;
    }
    const float* weights = w.full.data() + std::size_t(part.row0) * part.stride + part.column0;
    int ldb = part.stride;
    if (w.isHalf()) {
        // Once for all the tiles, instead of once for every tile a column block has.
        float* widened = scratch.room(productScratchCount(w, n, k));
        if (!scratch.holdsBlock(w, part) || scratch.packed)
            team.forBlocks(n, [&](int begin, int end, int) {
                for (int r = begin; r < end; ++r)
                    halfToFloat(w.half.data() + std::size_t(part.row0 + r) * part.stride + part.column0,
                                widened + std::size_t(r) * k, std::size_t(k));
            });
        scratch.holds = &w;
        scratch.heldRow0 = part.row0;
        scratch.heldColumn0 = part.column0;
        scratch.packed = false;
        weights = widened;
        ldb = k;
    }
    int rowTiles, columnTiles;
    productTiles(m, n, rowTiles, columnTiles);
    team.forEach(rowTiles * columnTiles, [&](int tile, int member) {
        int r0, r1, c0, c1;
        block(m, rowTiles, tile / columnTiles, r0, r1);
        block(n, columnTiles, tile % columnTiles, c0, c1);
        if (r0 == r1 || c0 == c1) return;
        sgemmTile(a + std::size_t(r0) * lda, lda, weights + std::size_t(c0) * ldb, ldb,
                  c + std::size_t(r0) * ldc + c0, ldc, r1 - r0, c1 - c0, k, accumulate);
        for (int r = r0; r < r1; ++r) finish(r, c0, c1 - c0, member);
    });
}

} // namespace ML::internal
