#include "ZuvudiDedi/LogDescription.h"

#include <charconv>
#include <cmath>

namespace ZuvudiDedi::detail {

namespace {

// Whole values keep a ".0" so a float never reads like an integer; "inf" and "nan" stay as they are.
std::string withFractionMark(std::string text) {
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

template <class F> std::string shortest(F value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return withFractionMark(std::string(buffer, result.ptr));
}

} // namespace

std::string describeDouble(double value) {
    return shortest(value);
}

std::string describeFloat(float value) {
    return shortest(value);
}

std::string describeFloat16(Platform::Float16 value) {
    const float wide = value;
    if (std::isnan(wide) || std::isinf(wide)) return shortest(wide);
    // The fewest significant digits that read back as the same half-precision value (written and
    // read without the process locale, which may want a decimal comma).
    for (int digits = 1; digits <= 9; ++digits) {
        char buffer[64];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(wide),
                                           std::chars_format::general, digits);
        float back = 0;
        std::from_chars(buffer, written.ptr, back);
        if (Platform::Float16(back).bits == value.bits) {
            return withFractionMark(std::string(buffer, written.ptr));
        }
    }
    return shortest(wide);
}

} // namespace ZuvudiDedi::detail
