#pragma once

// Table-driven checks of the built-ins through whole templates: each case is a template source and
// the exact output, or the exact error ("Runtime error: ...", "TemplateException: ...").

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "Jinja/Error.h"
#include "Jinja/Template.h"

namespace BuiltinTesting {

struct Case {
    const char* source;
    std::string expected;
};

using Context = std::unordered_map<std::string, Jinja::Value>;

inline std::string outcome(const char* source, const Context& context) {
    try {
        return Jinja::Template(source, {}).render(context);
    } catch (const Jinja::JinjaError& e) {
        return e.what();
    } catch (const Jinja::TemplateException& e) {
        return "TemplateException: " + e.message().value_or("<none>");
    }
}

// Values of every kind, for the templates of the tables.
inline Context standardContext() {
    using Jinja::Array;
    using Jinja::Value;
    return {
        {"s", Value("héllo")},
        {"n", Value(5)},
        {"f", Value(2.5)},
        {"t", Value(true)},
        {"nul", Value::null()},
        {"arr", Value(Array{Value(1), Value("a"), Value::null()})},
        {"obj", Value::object({{"b", Value(1)}, {"a", Value(2)}})},
        {"nan", Value(std::nan(""))},
        {"inf", Value(std::numeric_limits<double>::infinity())},
        {"func", Value::function([](const Array&, const Jinja::KeywordArguments&, Jinja::Environment&) {
             return Value(1);
         })},
    };
}

inline void expectCases(const std::vector<Case>& cases, const Context& context = standardContext()) {
    for (const Case& c : cases) EXPECT_EQ(outcome(c.source, context), c.expected) << c.source;
}

} // namespace BuiltinTesting
