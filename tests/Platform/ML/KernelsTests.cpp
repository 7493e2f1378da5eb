#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "Platform/ML/internal/Kernels.h"
#include "TestModels.h"

namespace {

using Platform::Float16;
namespace mi = ML::internal;

std::vector<float> randomValues(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal;
    std::vector<float> values(n);
    for (float& v : values) v = normal(engine);
    return values;
}

std::vector<Float16> halves(const std::vector<float>& values) {
    std::vector<Float16> out;
    for (float v : values) out.push_back(Float16(v));
    return out;
}

// The same values as an fp16 or an fp32 weight.
mi::Weights weightsOf(const std::vector<float>& values, bool half) {
    mi::Weights w;
    if (half)
        w.half = halves(values);
    else
        w.full = values;
    return w;
}

// Odd sizes reach every vector kernel's tails; the row stride is wider than a row.
TEST(Kernels, HalfMatrixVectorProductsAgreeWithDoublePrecision) {
    for (const auto level : MLTest::instructionSets()) {
        const MLTest::InstructionSetLevel held(level);
        SCOPED_TRACE(mi::instructionSetName(level));
        for (auto [rows, columns] : {std::pair{1, 1}, {7, 37}, {9, 64}, {13, 100}, {5, 224}, {3, 91}}) {
            const std::size_t stride = std::size_t(columns) + 3;
            const std::vector<Float16> a = halves(randomValues(std::size_t(rows) * stride, 1));
            const std::vector<float> x = randomValues(std::size_t(std::max(rows, columns)), 2);
            std::vector<float> y(std::size_t(rows), 1.0f), yt(static_cast<std::size_t>(columns));
            mi::halfMatvec(a.data(), stride, rows, columns, x.data(), y.data(), true);
            mi::halfMatvecTransposed(a.data(), stride, rows, columns, x.data(), yt.data());
            for (int r = 0; r < rows; ++r) {
                double expected = 1.0;
                for (int c = 0; c < columns; ++c)
                    expected += double(a[std::size_t(r) * stride + c]) * x[std::size_t(c)];
                EXPECT_NEAR(y[std::size_t(r)], expected, 1e-4 * (1 + std::fabs(expected)))
                    << rows << "x" << columns << " row " << r;
            }
            for (int c = 0; c < columns; ++c) {
                double expected = 0;
                for (int r = 0; r < rows; ++r)
                    expected += double(a[std::size_t(r) * stride + c]) * x[std::size_t(r)];
                EXPECT_NEAR(yt[std::size_t(c)], expected, 1e-4 * (1 + std::fabs(expected)))
                    << rows << "x" << columns << " column " << c;
            }
        }
    }
}

// Every tile of a team product is computed once, with the bias step on each finished piece,
// whatever the team size and whether the weight is fp16 or fp32, and gives the same bytes on every
// team. The third shape has several row tiles, weight panels and depth slices, each ending in a
// tail, and operand rows wider than the product.
TEST(Kernels, TeamProductsAgreeWithDoublePrecisionForEveryTeamSize) {
    const auto bytesOf = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
        return out;
    };
    // The second shape is wide and deep enough that fp16 weights are widened in several slices.
    for (auto [m, n, k, pad] : {std::tuple{37, 29, 19, 0}, {5, 700, 2048, 0}, {301, 250, 300, 7}}) {
        const int lda = k + pad, ldc = n + pad;
        const std::vector<float> a = randomValues(std::size_t(m) * lda, 3),
                                 wValues = randomValues(std::size_t(n) * k, 4);
        for (bool half : {true, false}) {
            const mi::Weights w = weightsOf(wValues, half);
            std::vector<double> product(std::size_t(m) * n); // in double precision
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < n; ++j)
                    for (int p = 0; p < k; ++p)
                        product[std::size_t(i) * n + j] +=
                            double(a[std::size_t(i) * lda + p]) *
                            (half ? float(w.half[std::size_t(j) * k + p]) : w.full[std::size_t(j) * k + p]);
            for (const auto level : MLTest::instructionSets())
                for (bool accumulate : {true, false}) {
                    const MLTest::InstructionSetLevel held(level);
                    SCOPED_TRACE(testing::Message()
                                 << mi::instructionSetName(level) << ", " << m << "x" << n << "x" << k
                                 << (half ? " fp16" : " fp32") << (accumulate ? ", accumulating" : ""));
                    std::vector<std::vector<std::uint32_t>> results;
                    for (int threads : {1, 2, 3, 8}) {
                        std::vector<float> c(std::size_t(m) * ldc, 0.5f);
                        std::vector<int> visits(std::size_t(m) * n, 0);
                        mi::ComputeTeam team(threads);
                        // In two blocks of rows, as a long input goes: the second reuses the
                        // weight the first widened.
                        mi::ProductScratch scratch;
                        for (auto [begin, end] : {std::pair{0, m / 3}, std::pair{m / 3, m}})
                            mi::teamMatmulTransposed(
                                team, a.data() + std::size_t(begin) * lda, lda, w,
                                c.data() + std::size_t(begin) * ldc, ldc, end - begin, n, k, accumulate,
                                scratch, [&](int row, int first, int count, int) {
                                    for (int i = 0; i < count; ++i)
                                        ++visits[std::size_t(begin + row) * n + first + i];
                                });
                        for (int i = 0; i < m; ++i) {
                            for (int j = 0; j < n; ++j) {
                                const double expected =
                                    product[std::size_t(i) * n + j] + (accumulate ? 0.5 : 0);
                                ASSERT_NEAR(c[std::size_t(i) * ldc + j], expected,
                                            1e-4 * (1 + std::fabs(expected)))
                                    << threads << " threads, at " << i << "," << j;
                                ASSERT_EQ(visits[std::size_t(i) * n + j], 1);
                            }
                            for (int j = n; j < ldc; ++j) ASSERT_EQ(c[std::size_t(i) * ldc + j], 0.5f);
                        }
                        results.push_back(bytesOf(c));
                    }
                    for (const auto& result : results) EXPECT_EQ(result, results[0]);
                }
        }
    }
}

// A block of a larger weight as W: rows and columns from an offset, at every level, the same bytes
// on every team. Two products over the two halves of the depth, the second accumulating, run on
// as one; the input rows overlap (a row stride below the depth, as a convolution over time-major
// rows reads them) where the level's product kernel allows it.
TEST(Kernels, TeamProductsOfAWeightBlockAgreeWithDoublePrecision) {
    const int stride = 310, rows = 120, m = 203, n = 101, k = 256, row0 = 13, column0 = 41;
    const std::vector<float> wValues = randomValues(std::size_t(rows) * stride, 21);
    for (bool half : {true, false}) {
        const mi::Weights w = weightsOf(wValues, half);
        const auto weight = [&](int j, int p) {
            const std::size_t at = std::size_t(row0 + j) * stride + column0 + p;
            return half ? double(float(w.half[at])) : double(w.full[at]);
        };
        for (const auto level : MLTest::instructionSets()) {
            const MLTest::InstructionSetLevel held(level);
            // sgemm wants rows at least as far apart as they are long.
            const int lda = mi::hasProductKernel() ? 64 : k;
            const std::vector<float> a = randomValues(std::size_t(m - 1) * lda + k, 22);
            SCOPED_TRACE(testing::Message() << mi::instructionSetName(level) << (half ? " fp16" : " fp32"));
            std::vector<std::vector<float>> results;
            for (int threads : {1, 3, 8}) {
                mi::ComputeTeam team(threads);
                mi::ProductScratch scratch;
                std::vector<float> c(std::size_t(m) * n, -1.0f);
                for (int part = 0; part < 2; ++part)
                    mi::teamMatmulTransposed(team, a.data() + part * k / 2, lda, w,
                                             mi::WeightBlock{stride, row0, column0 + part * k / 2}, c.data(),
                                             n, m, n, k / 2, part == 1, scratch, [](int, int, int, int) {});
                results.push_back(c);
            }
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < n; ++j) {
                    double expected = 0;
                    for (int p = 0; p < k; ++p)
                        expected += double(a[std::size_t(i) * lda + p]) * weight(j, p);
                    ASSERT_NEAR(results[0][std::size_t(i) * n + j], expected,
                                1e-4 * (1 + std::fabs(expected)))
                        << i << "," << j;
                }
            for (const auto& result : results)
                EXPECT_EQ(std::memcmp(result.data(), results[0].data(), result.size() * sizeof(float)), 0);
        }
    }
}

// A packed panel holds 48 rows of the block as its columns, depth row by depth row, and zeros
// past the block's last row; every level and precision packs the same. Packed on demand by a
// team whose tasks make overlapping ranges ready in any order, every panel is whole when ready()
// returns. Sizes reach the eight-by-eight turns' tails in both directions.
TEST(Kernels, WeightPanelsHoldTheBlockTurnedWithZerosPastItsEnd) {
    const int stride = 90, n = 443, k = 77, row0 = 5, column0 = 9, panels = mi::productPanels(n);
    const std::vector<float> values = randomValues(std::size_t(row0 + n) * stride, 31);
    for (bool half : {true, false}) {
        const mi::Weights w = weightsOf(values, half);
        const mi::WeightBlock part{stride, row0, column0};
        std::vector<float> expected(std::size_t(panels) * mi::productPanelWidth * k);
        for (int panel = 0; panel < panels; ++panel)
            for (int p = 0; p < k; ++p)
                for (int j = 0; j < mi::productPanelWidth; ++j) {
                    const int row = panel * mi::productPanelWidth + j;
                    const std::size_t at = std::size_t(row0 + row) * stride + column0 + p;
                    expected[(std::size_t(panel) * k + p) * mi::productPanelWidth + j] =
                        row >= n ? 0.0f
                        : half   ? float(w.half[at])
                                 : w.full[at];
                }
        for (const auto level : MLTest::instructionSets()) {
            const MLTest::InstructionSetLevel held(level);
            SCOPED_TRACE(testing::Message() << mi::instructionSetName(level) << (half ? " fp16" : " fp32"));
            std::vector<float> packed(expected.size(), std::nanf(""));
            for (int panel = 0; panel < panels; ++panel)
                mi::packWeightPanel(w, part, n, k, panel, packed.data());
            EXPECT_EQ(std::memcmp(packed.data(), expected.data(), expected.size() * sizeof(float)), 0);
        }
        mi::ProductScratch scratch;
        mi::ComputeTeam team(8);
        for (int round = 0; round < 20; ++round) {
            scratch.holds = nullptr;
            std::fill_n(scratch.room(expected.size()), expected.size(), std::nanf(""));
            std::atomic<bool> whole = true;
            {
                mi::PackedPanels onDemand(w, part, n, k, scratch);
                team.forEach(2 * panels, [&](int task, int) {
                    const int first = (task * 7 + round) % panels, end = std::min(panels, first + 2);
                    onDemand.ready(first, end);
                    const std::size_t from = std::size_t(first) * k * mi::productPanelWidth,
                                      to = std::size_t(end) * k * mi::productPanelWidth;
                    if (std::memcmp(onDemand.data() + from, expected.data() + from,
                                    (to - from) * sizeof(float)))
                        whole = false;
                });
            }
            ASSERT_TRUE(whole) << "round " << round;
            EXPECT_TRUE(scratch.holdsBlock(w, part) && scratch.packed);
        }
    }
}

// Row widths around the vector lengths reach the masked and scalar tails; the joined form gives
// the row's maximum and the sum of the exponentials before normalising.
TEST(Kernels, SoftmaxAndLayerNormAgreeWithDoublePrecision) {
    for (const auto level : MLTest::instructionSets()) {
        const MLTest::InstructionSetLevel held(level);
        SCOPED_TRACE(mi::instructionSetName(level));
        for (int width : {1, 7, 8, 15, 16, 17, 33, 1500}) {
            std::vector<float> row = randomValues(std::size_t(width), unsigned(width));
            for (float& v : row) v *= 8.0f; // the range attention scores have
            const std::vector<float> input = row;
            float maximum = 0, sum = 0;
            mi::softmaxRow(row.data(), width, maximum, sum);
            const double top = *std::max_element(input.begin(), input.end());
            double total = 0;
            for (float v : input) total += std::exp(double(v) - top);
            EXPECT_EQ(maximum, float(top)) << width;
            EXPECT_NEAR(sum, total, 1e-5 * total) << width;
            for (int i = 0; i < width; ++i)
                ASSERT_NEAR(row[std::size_t(i)], std::exp(double(input[std::size_t(i)]) - top) / total, 1e-6)
                    << width << " at " << i;

            const std::vector<float> gain = randomValues(std::size_t(width), 20),
                                     bias = randomValues(std::size_t(width), 21);
            std::vector<float> normed(input.size());
            mi::layerNormRow(input.data(), normed.data(), gain.data(), bias.data(), width);
            double mean = 0, variance = 0;
            for (float v : input) mean += v / double(width);
            for (float v : input) variance += (v - mean) * (v - mean) / double(width);
            for (int i = 0; i < width; ++i) {
                const double expected =
                    (input[std::size_t(i)] - mean) / std::sqrt(variance + 1e-5) * gain[std::size_t(i)] +
                    bias[std::size_t(i)];
                ASSERT_NEAR(normed[std::size_t(i)], expected, 1e-4 * (1 + std::fabs(expected)))
                    << width << " at " << i;
            }
        }
    }
}

// Working arrays of every size, in small or huge pages: zeros to start with, every element
// writable up to the last (the mapping is trimmed around its aligned start), and moved or
// reassigned without losing or sharing pages.
TEST(Kernels, PageBuffersStartAsZerosAndHoldEveryElement) {
    // Sizes below, at and past whole huge pages, whole huge pages with a short tail of small ones
    // and with a long one (a huge page all the same).
    mi::ComputeTeam team(4);
    for (std::size_t count : {std::size_t(1), std::size_t(1000), std::size_t(262143), std::size_t(262144),
                              (std::size_t(1) << 19) + 1000, std::size_t(7) << 17, std::size_t(3) << 20}) {
        mi::PageBuffer<float> buffer(count);
        ASSERT_EQ(buffer.size(), count);
        for (std::size_t i = 0; i < count; i += 997) ASSERT_EQ(buffer[i], 0.0f) << count;
        ASSERT_EQ(buffer[count - 1], 0.0f);
        buffer.faultIn(team); // zeros still, and what is written next stays
        ASSERT_EQ(buffer[count / 2], 0.0f);
        for (std::size_t i = 0; i < count; ++i) buffer[i] = float(i);
        buffer.faultIn(team);
        buffer.faultIn(count / 2 + 1, count); // a range past the end stops at it
        buffer.faultIn(count, 1);
        mi::PageBuffer<float> moved(std::move(buffer));
        EXPECT_TRUE(buffer.empty());
        EXPECT_EQ(moved[count - 1], float(count - 1));
        // What lies before the cut is kept; whole pages after it read as zeros.
        const std::size_t cut = count / 3, nextPage = (cut + 1023) / 1024 * 1024;
        moved.discardFrom(cut);
        moved.faultIn(team);
        for (std::size_t i = 0; i < cut; i += 101) ASSERT_EQ(moved[i], float(i)) << count;
        for (std::size_t i = nextPage; i < count; i += 101) ASSERT_EQ(moved[i], 0.0f) << count;
        moved.assign(count / 2 + 1); // fresh pages, zeros again
        EXPECT_EQ(moved[count / 2], 0.0f);
        mi::PageBuffer<Float16> halves(count);
        halves[count - 1] = Float16(1.5f);
        EXPECT_EQ(float(halves[count - 1]), 1.5f);
    }
}

TEST(Kernels, HalfConversionsRoundToNearestEvenLikeTheScalarOnes) {
    for (const auto level : MLTest::instructionSets()) {
        const MLTest::InstructionSetLevel held(level);
        SCOPED_TRACE(mi::instructionSetName(level));
        std::vector<float> values = randomValues(45, 5);
        values.insert(values.end(),
                      {0.0f, -0.0f, 65504.0f, 65520.0f, 1e-8f, 6.1e-5f, 1.0f + 1.0f / 2048, -3.5e-6f});
        std::vector<Float16> converted(values.size());
        mi::floatToHalf(values.data(), converted.data(), values.size());
        std::vector<float> back(values.size());
        mi::halfToFloat(converted.data(), back.data(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(converted[i].bits, Float16(values[i]).bits) << values[i];
            EXPECT_EQ(back[i], float(Float16(values[i]))) << values[i];
        }
    }
}

// Every kernel gives a value the same bytes however the work around it is cut: products on teams
// of any size, matrix-vector products over any blocks of rows or columns, GELU over spans
// starting anywhere. At every level the machine offers, on shapes whose tiles, vectors and
// blocks end in tails.
TEST(Kernels, ResultsDoNotDependOnHowTheWorkIsSplit) {
    const auto bytesOf = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
        return out;
    };
    for (const auto level : MLTest::instructionSets()) {
        const MLTest::InstructionSetLevel held(level);
        SCOPED_TRACE(mi::instructionSetName(level));

        // Products: the mel front end's shapes and a skinny one, tiled in several rows and columns.
        for (auto [m, n, k] : {std::tuple{300, 402, 400}, std::tuple{80, 300, 201}, std::tuple{3, 515, 77}}) {
            const std::vector<float> a = randomValues(std::size_t(m) * k, 6),
                                     b = randomValues(std::size_t(n) * k, 7);
            std::vector<float> alone(std::size_t(m) * n), aloneT(std::size_t(m) * n);
            mi::matmul(a.data(), b.data(), alone.data(), m, n, k, nullptr);
            mi::matmulTransposed(a.data(), b.data(), aloneT.data(), m, n, k, nullptr);
            for (int i = 0; i < m; i += std::max(1, m / 5))
                for (int j = 0; j < n; j += 37) {
                    double expected = 0, expectedT = 0;
                    for (int p = 0; p < k; ++p) {
                        expected += double(a[std::size_t(i) * k + p]) * b[std::size_t(p) * n + j];
                        expectedT += double(a[std::size_t(i) * k + p]) * b[std::size_t(j) * k + p];
                    }
                    ASSERT_NEAR(alone[std::size_t(i) * n + j], expected, 1e-4 * (10 + std::fabs(expected)));
                    ASSERT_NEAR(aloneT[std::size_t(i) * n + j], expectedT,
                                1e-4 * (10 + std::fabs(expectedT)));
                }
            std::vector<std::vector<std::uint32_t>> results;
            for (int threads : {1, 2, 3, 8}) {
                mi::ComputeTeam team(threads);
                std::vector<float> c(alone.size()), cT(alone.size());
                mi::matmul(a.data(), b.data(), c.data(), m, n, k, &team);
                mi::matmulTransposed(a.data(), b.data(), cT.data(), m, n, k, &team);
                EXPECT_EQ(c.size(), alone.size());
                for (std::size_t i = 0; i < c.size(); ++i) {
                    ASSERT_NEAR(c[i], alone[i], 1e-4 * (10 + std::fabs(alone[i])));
                    ASSERT_NEAR(cT[i], aloneT[i], 1e-4 * (10 + std::fabs(aloneT[i])));
                }
                results.push_back(bytesOf(c));
                results.push_back(bytesOf(cT));
            }
            for (std::size_t i = 2; i < results.size(); ++i)
                EXPECT_EQ(results[i], results[i % 2]) << m << "x" << n << "x" << k << ", team " << i / 2;
        }

        // Matrix-vector products of fp16 and fp32 weights on teams of any size.
        for (auto [n, k] : {std::pair{1000, 333}, std::pair{97, 2900}}) {
            const std::vector<float> values = randomValues(std::size_t(n) * k, 8),
                                     x = randomValues(std::size_t(k), 9);
            for (bool half : {true, false}) {
                const mi::Weights w = weightsOf(values, half);
                std::vector<std::vector<std::uint32_t>> results;
                for (int threads : {1, 2, 3, 8}) {
                    mi::ComputeTeam team(threads);
                    std::vector<float> y(std::size_t(n), 0.25f);
                    mi::matvec(team, w, x.data(), y.data(), n, k, true);
                    results.push_back(bytesOf(y));
                }
                for (const auto& result : results)
                    EXPECT_EQ(result, results[0]) << n << "x" << k << (half ? " fp16" : " fp32");
            }
        }

        // Rows and columns of the fp16 kernels cut at odd places.
        const int rows = 45, columns = 203;
        const std::size_t stride = columns + 5;
        const std::vector<Float16> a = halves(randomValues(rows * stride, 10));
        const std::vector<float> x = randomValues(std::max(rows, columns), 11);
        std::vector<float> whole(columns), wholeRows(rows);
        mi::halfMatvecTransposed(a.data(), stride, rows, columns, x.data(), whole.data());
        mi::halfMatvec(a.data(), stride, rows, columns, x.data(), wholeRows.data());
        for (int cut : {1, 7, 13, 64, 101, 202}) {
            std::vector<float> pieces(columns), pieceRows(rows);
            mi::halfMatvecTransposed(a.data(), stride, rows, cut, x.data(), pieces.data());
            mi::halfMatvecTransposed(a.data() + cut, stride, rows, columns - cut, x.data(),
                                     pieces.data() + cut);
            EXPECT_EQ(bytesOf(pieces), bytesOf(whole)) << "columns cut at " << cut;
            const int rowCut = cut % rows;
            mi::halfMatvec(a.data(), stride, rowCut, columns, x.data(), pieceRows.data());
            mi::halfMatvec(a.data() + rowCut * stride, stride, rows - rowCut, columns, x.data(),
                           pieceRows.data() + rowCut);
            EXPECT_EQ(bytesOf(pieceRows), bytesOf(wholeRows)) << "rows cut at " << rowCut;
        }

        // GELU over spans that start anywhere.
        const std::vector<float> input = randomValues(203, 12);
        std::vector<float> gelu = input;
        mi::geluSpan(gelu.data(), std::ptrdiff_t(gelu.size()));
        for (std::size_t i = 0; i < input.size(); i += 17) {
            const double v = input[i];
            EXPECT_NEAR(gelu[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))), 1e-6 * (1 + std::fabs(v)));
        }
        for (int cut : {1, 3, 9, 100, 202}) {
            std::vector<float> pieces = input;
            mi::geluSpan(pieces.data(), cut);
            mi::geluSpan(pieces.data() + cut, std::ptrdiff_t(input.size()) - cut);
            EXPECT_EQ(bytesOf(pieces), bytesOf(gelu)) << "cut at " << cut;
        }
    }
}

} // namespace

namespace {

// The attention kernel on one head against double precision, and each row the same bytes whether
// computed alone or with the others. Key counts end inside a panel, widths inside a vector and
// beyond one pass of output columns, row counts inside a group.
TEST(Kernels, AttentionKernelAgreesWithDoublePrecisionWhateverRowsGoTogether) {
    if (!mi::hasAttentionKernel()) GTEST_SKIP() << "no attention kernel at this instruction-set level";
    for (auto [count, width, rows] :
         {std::tuple{1, 16, 1}, {50, 16, 9}, {97, 40, 13}, {130, 64, 7}, {61, 72, 17}, {49, 5, 3}}) {
        SCOPED_TRACE(testing::Message() << count << " keys, width " << width << ", " << rows << " rows");
        const int ld = 3 * width + 2; // rows of query, key and value side by side, as the encoder has
        const std::vector<float> q = randomValues(std::size_t(rows) * ld, 21),
                                 kv = randomValues(std::size_t(count) * ld, 22);
        const float* keys = kv.data() + width;
        const float* values = kv.data() + 2 * width;
        const int stride = mi::attentionKeyStride(count);
        ASSERT_GE(stride, count);
        std::vector<float> keysT(std::size_t(width) * stride, 1.0f);
        mi::packKeysTransposed(keys, ld, count, width, keysT.data());
        std::vector<float> scores(std::size_t(rows) * stride), out(std::size_t(rows) * (width + 3), -1.0f);
        mi::attentionRows(q.data(), ld, keysT.data(), values, ld, count, width, rows, scores.data(),
                          out.data(), width + 3);
        for (int r = 0; r < rows; ++r) {
            std::vector<double> weights(static_cast<std::size_t>(count));
            double maximum = -INFINITY, total = 0;
            for (int j = 0; j < count; ++j) {
                double dot = 0;
                for (int c = 0; c < width; ++c)
                    dot += double(q[std::size_t(r) * ld + c]) * keys[std::size_t(j) * ld + c];
                weights[std::size_t(j)] = dot;
                maximum = std::max(maximum, dot);
            }
            for (double& w : weights) total += (w = std::exp(w - maximum));
            for (int c = 0; c < width; ++c) {
                double expected = 0;
                for (int j = 0; j < count; ++j)
                    expected += weights[std::size_t(j)] / total * values[std::size_t(j) * ld + c];
                ASSERT_NEAR(out[std::size_t(r) * (width + 3) + c], expected, 1e-4)
                    << "row " << r << " column " << c;
            }
            for (int c = width; c < width + 3; ++c) ASSERT_EQ(out[std::size_t(r) * (width + 3) + c], -1.0f);
        }
        // The output in the queries' place, as the encoder has it.
        std::vector<float> inPlace = q;
        mi::attentionRows(inPlace.data(), ld, keysT.data(), values, ld, count, width, rows, scores.data(),
                          inPlace.data(), ld);
        for (int r = 0; r < rows; ++r)
            ASSERT_EQ(std::memcmp(inPlace.data() + std::size_t(r) * ld,
                                  out.data() + std::size_t(r) * (width + 3), std::size_t(width) * 4),
                      0)
                << "row " << r << " in place";
        for (int r = 0; r < rows; ++r) {
            std::vector<float> alone(static_cast<std::size_t>(width));
            mi::attentionRows(q.data() + std::size_t(r) * ld, ld, keysT.data(), values, ld, count, width, 1,
                              scores.data(), alone.data(), width);
            ASSERT_EQ(std::memcmp(alone.data(), out.data() + std::size_t(r) * (width + 3), alone.size() * 4),
                      0)
                << "row " << r;
        }
    }
}

} // namespace
