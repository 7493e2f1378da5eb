// Templates come with downloaded models: hostile text must end in a JinjaError, never in a hang,
// a crash or exhausted memory.

#include <gtest/gtest.h>

#include "Jinja/Error.h"
#include "Jinja/Template.h"

using namespace Jinja;

namespace {

// Repeats a unit of several characters, which the count constructor of std::string cannot do. A
// count of zero or less gives an empty string.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Starts from the defaults and lowers four fields; whatever is not set here keeps its default. The
// 1,000-element list of the first test still fits the collection limit of 4,096, so that limit
// does not get in the way.
Limits smallLimits() {
    Limits limits;
    limits.maxSteps = 100'000;
    limits.maxOutputBytes = 1 << 16;
    limits.maxStringBytes = 1 << 16;
    limits.maxCollectionSize = 1 << 12;
    return limits;
}

struct ExpectedError {
    std::string source;
    JinjaError::Kind kind;
    std::string message; // a part of the message
    bool small = false;  // rendered with smallLimits()
};

} // namespace

TEST(JinjaHostileTemplateTest, EndsInAnErrorWithinTheLimits) {
    using K = JinjaError::Kind;
    // A thousand elements give the loops enough rounds: ns.s starts as 'ab' and doubles each
    // round, so it reaches 2 * 2^25 = 67,108,864 bytes after 25 of them. Three nested loops over
    // the list would take 1000^3 = 10^9 rounds.
    Array big;
    for (int i = 0; i < 1000; ++i) big.push_back(Value(i));
    const std::unordered_map<std::string, Value> context{
        {"xs", Value(std::move(big))},
        {"pair", Value(Array{Value(1), Value(2)})},
        {"ns", Value::object({{"s", Value("ab")}, {"a", Value(Array{Value(1)})}, {"v", Value(Array{})}})},
    };
    // The parser rows fail before rendering, so x need not exist in the context. In the // row the
    // smallest 64-bit integer is computed as -9223372036854775807 - 1 because its magnitude is one
    // above the largest literal; dividing it by -1 would give 2^63, which does not fit. In the
    // output row, eight pieces of 8,000 bytes stay at 64,000 and the ninth passes 65,536.
    const std::vector<ExpectedError> cases{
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
        {"{% for a in xs %}{% for b in xs %}{{ 'x' * 8000 }}{% endfor %}{% endfor %}", K::runtime,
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
            // Getting here means no limit stopped the template. The size is reported instead of
            // the text, which could be very large.
            ADD_FAILURE() << "rendered " << out.size() << " bytes";
        } catch (const JinjaError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Bounds near the ends of the 64-bit range invite two failures: adding such a step to index 1
// would overflow, and looping over the distance between the bounds would not finish.
TEST(JinjaHostileTemplateTest, HugeBoundsCostOnlyTheirResult) {
    const std::unordered_map<std::string, Value> context{{"pair", Value(Array{Value(1), Value(2)})},
                                                         {"s", Value("héllo")}};
    // With step -1 the huge start falls back to the last element, giving 2 and then 1. A huge
    // forward step takes index 0 and stops, a huge backward one takes index 1 and stops. A
    // backward slice starting before the list is empty. The string slice counts characters, not
    // bytes: indexes 0, 2 and 4 of héllo are h, l and o.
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
    // In the second row the first } closes the object and the next }} ends the expression, so the
    // remaining closers are plain text. The long rows contain no tag and must come back unchanged.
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

namespace {

// A list that holds itself twice, 40 times over: about 2^40 leaves in a few kilobytes.
std::string sharedList(const std::string& name, const std::string& leaf) {
    // Each round replaces a by a list naming it twice, so the leaves go 1, 2, 4 and so on. The
    // namespace is needed because a plain set inside a for loop ends with its round. leaf is
    // pasted in as an expression, so text has to bring its own quotes.
    return "{% set " + name + " = namespace(a=" + leaf + ") %}{% for i in range(40) %}{% set " + name +
           ".a = [" + name + ".a, " + name + ".a] %}{% endfor %}";
}

struct CostlyCase {
    // Becomes part of the test name, so it has to be unique and made of letters and digits.
    const char* name;
    std::string source;
    std::string message; // the whole message
};

// Both texts contain the default limits, so a change of those defaults has to be repeated here.
const std::string stepLimit = "Render exceeded 50000000 evaluation steps";
const std::string stringLimit = "String exceeds the limit of 67108864 bytes";

std::vector<CostlyCase> costlyCases() {
    // Hundred-byte leaves make the text grow quickly: fewer than 700,000 of the 2^40 leaves fill
    // 67,108,864 bytes, so the string limit comes before the step limit.
    const std::string wide = sharedList("ns", "'" + std::string(100, 'x') + "'");
    // The two lists are built apart but equal, so a comparison finds no difference that would let
    // it stop early.
    const std::string ints = sharedList("ns", "1") + sharedList("other", "1");
    // Strings of 60,000,000 bytes stay below the string limit, which leaves the step budget to
    // stop the work on them. The growing string meets that budget first too: its copies add up to
    // 50,500,000 bytes after 100 rounds, while one string would need 6,711 rounds to pass
    // 67,108,864 bytes.
    return {
        {"CopyingA60MBString",
         "{% set s = 'x' * 60000000 %}{% for i in range(200) %}{% set t = s ~ 'y' %}{% endfor %}done",
         stepLimit},
        {"UpperCasingA60MBString",
         "{% set s = 'x' * 60000000 %}{% for i in range(200) %}{% set t = s|upper %}{% endfor %}done",
         stepLimit},
        {"GrowingAStringTenKilobytesAtATime",
         "{% set ns = namespace(s='') %}{% for i in range(100000) %}{% set ns.s = ns.s ~ ('x' * 10000) %}"
         "{% endfor %}{{ ns.s|length }}",
         stepLimit},
        {"EmptyNestedLoops",
         "{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}", stepLimit},
        {"KeepingMillionElementLists",
         "{% set ns = namespace(l=[]) %}{% for i in range(1000) %}{% set ns.l = ns.l + "
         "[range(1000000)|map('string')|list] %}{% endfor %}",
         stepLimit},
        {"IndexingA60MBNonAsciiString",
         "{% set s = '\\u00e9' * 30000000 %}{% for i in range(1000) %}{{ s[0] }}{% endfor %}", stepLimit},
        {"CountingCharactersOfA40MBString",
         "{% set s = 'e\\u0301' * 20000000 %}{% for i in range(1000) %}{{ s|length }}{% endfor %}",
         stepLimit},
        {"WrappingA60MBString", "{% set s = 'x' * 60000000 %}{{ s|wordwrap(79)|length }}", stepLimit},
        {"TitleCasingA60MBString", "{% set s = 'x' * 60000000 %}{{ s|title|length }}", stepLimit},
        {"IndentingA60MBString", "{% set s = 'x' * 60000000 %}{{ s|indent|length }}", stepLimit},
        {"ReversingA60MBString", "{% set s = 'x' * 60000000 %}{{ s|reverse|length }}", stepLimit},
        {"CountingWordsOfA60MBString20Times",
         "{% set s = 'x' * 60000000 %}{% for i in range(20) %}{{ s|wordcount }}{% endfor %}", stepLimit},
        {"ReadingA60MBNumber", "{{ ('1' * 60000000)|int }}", stepLimit},
        {"TruncatingA60MBString", "{% set s = 'x' * 60000000 %}{{ s|truncate(10) }}", stepLimit},
        {"StrippingTagsOfA60MBString", "{% set s = 'x' * 60000000 %}{{ s|striptags|length }}", stepLimit},
        {"SharedListPrinted", wide + "{{ ns.a }}", stringLimit},
        {"SharedListCompared", ints + "{{ ns.a == other.a }}", stepLimit},
        {"SharedListSearched", ints + "{{ other.a in [ns.a] }}", stepLimit},
        {"SharedListMadeUnique", ints + "{{ ns.a|unique|list|length }}", stepLimit},
        {"SharedListAsJson", wide + "{{ ns.a|tojson }}", stringLimit},
        {"SharedListJoined", wide + "{{ ns.a|join(',') }}", stringLimit},
        // Its items are lists, which do not order: the error would name both in full.
        {"SharedListSorted", ints + "{{ ns.a|sort|length }}", stepLimit},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CostlyCase; without it a failure would dump the bytes of the struct.
void PrintTo(const CostlyCase& c, std::ostream* os) {
    *os << c.name;
}

class JinjaCostlyTemplateTest : public testing::TestWithParam<CostlyCase> {};

} // namespace

// With the default limits, every one of these ends in the error that names the limit it met.
// (Their time and memory against the 2 s / 512 MB budget are measured by the benchmark.)
TEST_P(JinjaCostlyTemplateTest, EndsAtALimitWithTheDefaults) {
    const CostlyCase& c = GetParam();
    try {
        const std::string out = Template(c.source, {}).render({});
        ADD_FAILURE() << "rendered " << out.size() << " bytes";
    } catch (const JinjaError& e) {
        EXPECT_EQ(e.kind(), JinjaError::Kind::runtime);
        EXPECT_EQ(e.message(), c.message);
    }
}

// The generator turns the case name into the last part of the test name, as in
// Hostile/JinjaCostlyTemplateTest.EndsAtALimitWithTheDefaults/EmptyNestedLoops.
INSTANTIATE_TEST_SUITE_P(Hostile, JinjaCostlyTemplateTest, testing::ValuesIn(costlyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JinjaHostileTemplateTest, TheBudgetCountsWorkNotJustEvaluations) {
    // The same few evaluations pass or fail by the bytes and elements they move.
    Limits limits;
    limits.maxSteps = 100'000;
    const auto run = [&](const std::string& source) { return Template(source, {}, limits).render({}); };
    EXPECT_EQ(run("{{ ('x' * 1000)|length }}"), "1000");
    EXPECT_THROW(run("{{ ('x' * 1000000)|length }}"), JinjaError);
    EXPECT_EQ(run("{{ range(1000)|length }}"), "1000");
    EXPECT_THROW(run("{{ range(100000)|length }}"), JinjaError);
    // One call of the macro fits; ten calls share the one budget of the render.
    EXPECT_EQ(run("{% macro m() %}{{ range(3000)|length }}{% endmacro %}{{ m() }}"), "3000");
    // Ten calls make 30,000 elements, so passing 100,000 steps takes an average charge of more
    // than three steps per element, evaluations included.
    EXPECT_THROW(run("{% macro m() %}{{ range(3000)|length }}{% endmacro %}{% for i in range(10) %}{{ m() }}"
                     "{% endfor %}"),
                 JinjaError);
    // Each render starts with the whole budget.
    const Template t("{{ range(2000)|length }}", {}, limits);
    // At that rate twenty renders of 2,000 elements would pass 100,000 steps if the count carried
    // over from one render to the next.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(t.render({}), "2000");
}

TEST(JinjaHostileTemplateTest, StringFiltersAreChargedForWhatTheyBuild) {
    // Each filter on a megabyte of text, under a budget in which making that text takes a sixth:
    // those that build a table per character, or copy the text several times, run out; the same
    // filters on a kilobyte fit easily. Trimming builds nothing beyond its result.
    Limits limits;
    limits.maxSteps = 2'000'000;
    struct FilterCase {
        const char* expression;
        bool refusedOnAMegabyte;
    };
    const FilterCase cases[] = {
        {"s|wordwrap(79)|length", true}, {"s|title|length", true},     {"s|indent|length", true},
        {"s|reverse|length", true},      {"s|wordcount", true},        {"('1' * (s|length))|int", true},
        {"s|truncate(10)", true},        {"s|striptags|length", true}, {"s|trim|length", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        // The piece has 11 characters, so the two sizes are 1,100 and 1,100,000 bytes. The small
        // one must pass for each filter, which shows that a refusal comes from the size and not
        // from the filter itself.
        for (const int words : {100, 100000}) {
            const std::string source =
                "{% set s = ' 1234 6789 ' * " + std::to_string(words) + " %}{{ " + c.expression + " }}";
            const bool refused = words == 100000 && c.refusedOnAMegabyte;
            try {
                const std::string out = Template(source, {}, limits).render({});
                EXPECT_FALSE(refused) << "rendered " << out.size() << " bytes";
            } catch (const JinjaError& e) {
                EXPECT_TRUE(refused) << e.what();
                // Without this check an unrelated error would pass for a refusal.
                EXPECT_EQ(e.message(), "Render exceeded 2000000 evaluation steps");
            }
        }
    }
}
