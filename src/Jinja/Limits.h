#pragma once

#include <cstddef>
#include <cstdint>

namespace Jinja {

// Bounds that keep a hostile template (chat templates come with downloaded models) from hanging,
// crashing or exhausting memory. Every bound ends the compile or the render with a JinjaError.
struct Limits {
    // Nested constructs while parsing: parentheses, lists, objects, unary operators, statements.
    int maxNestingDepth = 200;
    // Depth of one expression tree (also bounds left-deep chains such as a+a+...+a).
    int maxExpressionDepth = 400;
    // Depth of nested arrays and objects built while rendering.
    int maxValueDepth = 256;
    // Macro and caller() calls active at once.
    int maxCallDepth = 100;
    // Bytes of any one string a render builds (output included).
    std::size_t maxStringBytes = std::size_t{64} << 20;
    // Elements of any one array or object a render builds.
    std::size_t maxCollectionSize = std::size_t{1} << 20;
    // Bytes of the rendered output.
    std::size_t maxOutputBytes = std::size_t{64} << 20;
    // The work one render may do, in steps (see Work below): evaluations, nodes and loop
    // iterations, values built, elements visited, bytes copied, scanned or transformed.
    std::uint64_t maxSteps = 50'000'000;

    static const Limits& defaults();

    // The limits of the render running on this thread (the defaults outside a render). Built-ins
    // bound their work with these.
    static const Limits& active();

    // Throw JinjaError.runtime when a size exceeds the active limits.
    static void checkStringSize(std::size_t bytes);
    static void checkCollectionSize(std::size_t count);
};

// The one work budget of a render. A step is about what one evaluation costs in time; building
// a value also costs steps in proportion to the memory it takes, so that the step limit bounds both
// the time and the memory of a render. Outside a render (and outside a Work::Budget) charging does
// nothing. Every charge may throw JinjaError.runtime("Render exceeded N evaluation steps").
namespace Work {

// Memory a built value is charged for: one step per this many bytes.
inline constexpr std::uint64_t bytesPerStep = 3;
// Bytes read by a plain scan (comparison, search, ASCII test) per step.
inline constexpr std::uint64_t scannedBytesPerStep = 64;
// Bytes decoded character by character per step.
inline constexpr std::uint64_t decodedBytesPerStep = 8;
// The meter counts in this fraction of a step, so that every rate above is a whole number of units.
inline constexpr std::uint64_t unitsPerStep = 192;

struct Meter {
    std::uint64_t used = 0;  // in units
    std::uint64_t limit = 0; // in units
    std::uint64_t steps = 0; // the limit as configured, for the message
    const char* activity = "Render";
};

namespace detail {
extern thread_local constinit Meter* meter;
[[noreturn]] void exceeded();
inline void add(std::uint64_t units) {
    Meter* m = meter;
    if (m && (m->used += units) > m->limit) exceeded();
}
} // namespace detail

inline void steps(std::uint64_t n) {
    detail::add(n * unitsPerStep);
}
// A plain pass over `bytes` bytes.
inline void scanned(std::size_t bytes) {
    detail::add(bytes * (unitsPerStep / scannedBytesPerStep));
}
// `bytes` bytes of memory built (a string's characters, a container's slots).
inline void built(std::size_t bytes) {
    detail::add(bytes * (unitsPerStep / bytesPerStep));
}
// A pass that decodes `bytes` bytes of text character by character.
inline void decoded(std::size_t bytes) {
    detail::add(bytes * (unitsPerStep / decodedBytesPerStep));
}
// Text run through a Unicode algorithm (normalisation, segmentation, case mapping): a step a byte.
inline void transformed(std::size_t bytes) {
    steps(bytes);
}
inline bool active() noexcept {
    return detail::meter != nullptr;
}

// Installs a budget of `limit` steps on this thread unless one is already active (a nested render
// or decode shares the outer budget).
class Budget {
public:
    // `activity` names what ran out in the error: "Render", "Decoding".
    explicit Budget(std::uint64_t limit, const char* activity = "Render");
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

private:
    Meter own_;
    bool owner_ = false;
};

} // namespace Work

// Makes `limits` the active limits of this thread while it exists.
class ActiveLimits {
public:
    explicit ActiveLimits(const Limits& limits);
    ~ActiveLimits();
    ActiveLimits(const ActiveLimits&) = delete;
    ActiveLimits& operator=(const ActiveLimits&) = delete;

private:
    const Limits* previous_;
};

} // namespace Jinja
