#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <set>

#include "Platform/ML/internal/Kernels.h"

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

// Odd sizes reach every vector kernel's tails; the row stride is wider than a row.
TEST(Kernels, HalfMatrixVectorProductsAgreeWithDoublePrecision) {
    for (auto [rows, columns] : {std::pair{1, 1}, {7, 37}, {9, 64}, {13, 100}, {5, 224}}) {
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

// Every tile of a team product is computed once, with the bias step on each finished piece,
// whatever the team size and whether the weight is fp16 or fp32.
TEST(Kernels, TeamProductsAgreeWithDoublePrecisionForEveryTeamSize) {
    // The second shape is wide and deep enough that fp16 weights are widened in several slices.
    for (auto [m, n, k] : {std::tuple{37, 29, 19}, std::tuple{5, 700, 2048}}) {
        const std::vector<float> a = randomValues(std::size_t(m) * k, 3),
                                 wValues = randomValues(std::size_t(n) * k, 4);
        for (bool half : {true, false})
            for (int threads : {1, 2, 3, 8}) {
                mi::Weights w;
                if (half)
                    w.half = halves(wValues);
                else
                    w.full = wValues;
                std::vector<float> c(std::size_t(m) * n, 0.5f);
                std::vector<int> visits(std::size_t(m) * n, 0);
                mi::ComputeTeam team(threads);
                std::vector<std::vector<float>> scratch;
                mi::teamMatmulTransposed(team, a.data(), k, w, c.data(), n, m, n, k, true, scratch,
                                         [&](int row, int first, int count, int) {
                                             for (int i = 0; i < count; ++i)
                                                 ++visits[std::size_t(row) * n + first + i];
                                         });
                for (int i = 0; i < m; ++i)
                    for (int j = 0; j < n; ++j) {
                        double expected = 0.5;
                        for (int p = 0; p < k; ++p)
                            expected += double(a[std::size_t(i) * k + p]) *
                                        (half ? float(Float16(wValues[std::size_t(j) * k + p]))
                                              : wValues[std::size_t(j) * k + p]);
                        ASSERT_NEAR(c[std::size_t(i) * n + j], expected, 1e-4 * (1 + std::fabs(expected)))
                            << (half ? "fp16" : "fp32") << ", " << threads << " threads, at " << i << ","
                            << j;
                        ASSERT_EQ(visits[std::size_t(i) * n + j], 1);
                    }
            }
    }
}

TEST(Kernels, HalfConversionsRoundToNearestEvenLikeTheScalarOnes) {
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

} // namespace
