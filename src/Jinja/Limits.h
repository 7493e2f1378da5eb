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
    // Expressions evaluated, nodes rendered and loop iterations run in one render.
    std::uint64_t maxSteps = 50'000'000;

    static const Limits& defaults();

    // The limits of the render running on this thread (the defaults outside a render). Built-ins
    // bound their work with these.
    static const Limits& active();

    // Throw JinjaError.runtime when a size exceeds the active limits.
    static void checkStringSize(std::size_t bytes);
    static void checkCollectionSize(std::size_t count);
};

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
