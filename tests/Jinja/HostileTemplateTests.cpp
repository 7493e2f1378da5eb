// Templates come with downloaded models: hostile text must end in a JinjaError, never in a hang,
// a crash or exhausted memory.

#include <gtest/gtest.h>

#include "Jinja/Error.h"
#include "Jinja/Template.h"

using namespace Jinja;

namespace {

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

Limits smallLimits() {
    Limits limits;
    limits.maxSteps = 100'000;
    limits.maxOutputBytes = 1 << 16;
    limits.maxStringBytes = 1 << 16;
    limits.maxCollectionSize = 1 << 12;
    return limits;
}

struct Case {
    std::string source;
    JinjaError::Kind kind;
    std::string message; // a part of the message
    bool small = false;  // rendered with smallLimits()
};

} // namespace

TEST(JinjaHostileTemplateTest, EndsInAnErrorWithinTheLimits) {
    using K = JinjaError::Kind;
    Array big;
    for (int i = 0; i < 1000; ++i) big.push_back(Value(i));
    const std::unordered_map<std::string, Value> context{
        {"xs", Value(std::move(big))},
        {"pair", Value(Array{Value(1), Value(2)})},
        {"ns", Value::object({{"s", Value("ab")}, {"a", Value(Array{Value(1)})}, {"v", Value(Array{})}})},
    };
    const std::vector<Case> cases{
        {"{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}", K::parser,
         "nests deeper"},
        {"{{ " + repeated("not ", 100000) + "x }}", K::parser, "nests deeper"},
        {"{{ x" + repeated(" + x", 100000) + " }}", K::parser, "nests deeper"},
        {"{{ x" + repeated("|f", 100000) + " }}", K::parser, "nests deeper"},
        {"{{ x" + repeated("[0]", 100000) + " }}", K::parser, "nests deeper"},
        {repeated("{% if x %}", 100000), K::parser, "nests deeper"},
        {"{% if a %}" + repeated("{% elif a %}", 100000) + "{% endif %}", K::parser, "nests deeper"},
        {repeated("{% for x in y %}", 100000), K::parser, "nests deeper"},
        {"{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}", K::runtime, "Maximum recursion depth exceeded"},
        {"{% macro m() %}{% call m() %}{% endcall %}{% endmacro %}{{ m() }}", K::runtime,
         "Maximum recursion depth exceeded"},
        {"{% macro m() %}{{ caller() }}{% endmacro %}{% macro r() %}{% call m() %}{{ r() }}{% endcall %}{% "
         "endmacro %}"
         "{{ r() }}",
         K::runtime, "Maximum recursion depth exceeded"},
        {"{{ 'a' * 1000000000000 }}", K::runtime, "String exceeds"},
        {"{{ 1000000000000 * 'ab' }}", K::runtime, "String exceeds"},
        {"{% for i in xs %}{% set ns.s = ns.s + ns.s %}{% endfor %}", K::runtime, "String exceeds"},
        {"{% for i in xs %}{% set ns.a = ns.a + ns.a %}{% endfor %}", K::runtime, "Collection exceeds"},
        {"{% for i in xs %}{% set ns.v = [ns.v] %}{% endfor %}", K::runtime, "Value nests deeper"},
        {"{% for i in xs %}{% set ns.v = {'k': ns.v} %}{% endfor %}", K::runtime, "Value nests deeper"},
        {"{% for a in xs %}{% for b in xs %}{% for c in xs %}{% endfor %}{% endfor %}{% endfor %}",
         K::runtime, "evaluation steps", true},
        {"{% for a in xs %}{% for b in xs %}{{ 'xxxxxxxx' }}{% endfor %}{% endfor %}", K::runtime,
         "Output exceeds", true},
        {"{{ 2 ** 100000 }}", K::runtime, "Integer overflow"},
        {"{{ 9223372036854775807 + 1 }}", K::runtime, "Integer overflow"},
        {"{{ (-9223372036854775807 - 1) // -1 }}", K::runtime, "Integer overflow"},
        {"{{ 10.0 ** 400 // 1 }}", K::runtime, "Integer overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.substr(0, 120));
        try {
            const Template t(c.source, {}, c.small ? smallLimits() : Limits{});
            const std::string out = t.render(context);
            ADD_FAILURE() << "rendered " << out.size() << " bytes";
        } catch (const JinjaError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(JinjaHostileTemplateTest, HugeBoundsCostOnlyTheirResult) {
    const std::unordered_map<std::string, Value> context{{"pair", Value(Array{Value(1), Value(2)})},
                                                         {"s", Value("héllo")}};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{{ pair[-9223372036854775807:] }}", "[1, 2]"},
        {"{{ pair[0:9223372036854775807] }}", "[1, 2]"},
        {"{{ pair[9223372036854775807:-9223372036854775807:-1] }}", "[2, 1]"},
        {"{{ pair[::9223372036854775807] }}", "[1]"},
        {"{{ pair[::-9223372036854775807] }}", "[2]"},
        {"{{ pair[-9223372036854775807::-9223372036854775807] }}", "[]"},
        {"{{ s[-9223372036854775807:9223372036854775807:2] }}", "hlo"},
        {"{{ s[9223372036854775807] }}{{ pair[-9223372036854775807] }}", ""},
    };
    for (const auto& [source, output] : cases)
        EXPECT_EQ(Template(source, {}).render(context), output) << source;
}

TEST(JinjaHostileTemplateTest, StrayClosersAndOpenersNeverStallTheLexer) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"use #} here", "use #} here"},
        {"{{ {'a': 1} }} }} %} #}", "{a: 1} }} %} #}"},
        {"{", "{"},
        {"}", "}"},
        {"x{", "x{"},
        {std::string(100000, '}'), std::string(100000, '}')},
        {repeated("{ ", 50000), repeated("{ ", 50000)},
    };
    for (const auto& [source, output] : cases) EXPECT_EQ(Template(source, {}).render({}), output);
    for (const std::string source : {"{{ {", "{{ {{", "{% {", "{{ } }}", "{{ 'a' }", "{% if %}"}) {
        EXPECT_THROW(Template(source, {}), JinjaError) << source;
    }
}
