/*
 * Renders small Jinja templates and compares the output, or the exact error text, with expected
 * strings. Table rows go through expectAll, which renders a source with a scope merged from
 * helpers and the test's context, and turns an exception into text so that the remaining rows
 * still run. For a template meant to go wrong, failure returns the error message instead. Other
 * tests go below rendering and check environment chains, argument binding, line stripping and
 * error texts directly.
 */
#include <gtest/gtest.h>

#include "Jinja/Builtins.h"
#include "Jinja/Interpreter.h"
#include "Jinja/Template.h"
#include "Jinja/Text.h"
#include "Values.h"

using namespace Jinja;
using JinjaTesting::arr;

namespace {

using Context = std::unordered_map<std::string, Value>;

// Adapts a two-argument callable to the three-argument signature that Value::function takes,
// dropping the environment. f is captured by value, so the returned Value does not depend on the
// caller's copy.
Value fn(std::function<Value(const Array&, const KeywordArguments&)> f) {
    return Value::function([f](const Array& a, const KeywordArguments& k, Environment&) { return f(a, k); });
}

// Stand-ins for a few built-ins, passed as scope functions so these tests need no built-in table.
Context helpers() {
    // upper_ reads a[0] unchecked, so templates must pass it an argument. yes_ ignores its input;
    // used after 'is', its non-empty string counts as true, so '5 is not yes_' renders false.
    return {
        {"upper_",
         fn([](const Array& a, const KeywordArguments&) { return Value(Text::toUpper(a[0].asString())); })},
        {"ns_", fn([](const Array&, const KeywordArguments& k) {
             Object o;
             for (const auto& [key, v] : k) o.updateValue(v, key);
             return Value(std::move(o));
         })},
        {"args_", fn([](const Array& a, const KeywordArguments& k) {
             // Echoes what the callee received: args_(1, b=2, a=3) gives '[1] a=3 b=2'. That text
             // relies on keywords being iterated in name order, not call order.
             std::string out = Value(a).description();
             for (const auto& [key, v] : k) out += " " + key + "=" + v.description();
             return Value(out);
         })},
        {"yes_", fn([](const Array&, const KeywordArguments&) { return Value("non-empty"); })},
    };
}

std::string render(std::string_view source, Context context = {}, Template::Options options = {}) {
    Context all = helpers();
    // insert_or_assign lets a test's context replace a helper of the same name; a plain insert
    // would keep the helper.
    for (auto& [k, v] : context) all.insert_or_assign(k, v);
    return Template(source, options).render(all);
}

// The 'rendered: ' prefix keeps successful output from passing for an error message. Exceptions
// other than JinjaError propagate to the test.
std::string failure(std::string_view source, Context context = {}) {
    try {
        return "rendered: " + render(source, std::move(context));
    } catch (const JinjaError& e) {
        return e.what();
    }
}

struct ExpectedOutput {
    const char* source;
    const char* output;
};

// Catches std::exception and marks it with 'threw: ', so a row can expect an error, as one in
// Macros does.
void expectAll(const std::vector<ExpectedOutput>& cases, const Context& context = {}) {
    for (const auto& c : cases) {
        std::string out;
        try {
            out = render(c.source, context);
        } catch (const std::exception& e) {
            out = std::string("threw: ") + e.what();
        }
        EXPECT_EQ(out, c.output) << c.source;
    }
}

} // namespace

TEST(JinjaRenderTest, Expressions) {
    const Context context{{"s", Value("héllo")},
                          {"xs", arr({Value(1), Value(2), Value(3)})},
                          {"obj", Value::object({{"items", Value("stored")}, {"a", Value(1)}})}};
    // Logical operators yield the deciding operand and skip the right side once the left settles
    // it: '0 and nope()' gives 0, although calling nope would fail. String indexes count
    // characters, so s[1] is é. A slice start is not clamped before stepping: [-14::3] on ten
    // items starts at -14 + 10 = -4, walks -4, -1, 2, 5, 8 and keeps the positions in range,
    // giving [2, 5, 8], where clamping to 0 would give [0, 3, 6, 9]. The bound 'a' acts as if
    // omitted.
    expectAll(
        {
            {"{{ x }}{{ x.y }}{{ x[0] }}{{ x.y.z }}", ""},
            {"{{ 0 and nope() }}|{{ '' or 'b' }}|{{ xs or nope() }}|{{ none and 1 }}|{{ undefinedname or 3 "
             "}}",
             "0|b|[1, 2, 3]||3"},
            {"{{ s[-1] }}{{ s[1] }}|{{ s[5] }}{{ s[-6] }}|{{ xs[1] }}{{ xs['1'] }}|{{ obj['a'] }}{{ obj[0] "
             "}}",
             "oé||2|1"},
            {"{{ obj['items'] }}", "stored"},
            {"{{ xs.length }}", ""},
            {"{{ s[1:3] }}|{{ [1,2,3,4][::2] }}|{{ s[::-1] }}|{{ [1,2,3][-10:2] }}|{{ [1,2,3][5:] }}",
             "él|[1, 3]|olléh|[1, 2]|[]"},
            {"{{ [0,1,2,3,4,5,6,7,8,9][-14::3] }}|{{ [0,1,2,3,4][10:0:-2] }}|{{ s['a':2] }}",
             "[2, 5, 8]|[4, 2]|hé"},
            {"{{ args_(*[1, 2], 3) }}|{{ args_(1, b=2, a=3) }}", "[1, 2, 3]|[1] a=3 b=2"},
            {"{{ 'x' if false }}|{{ 'x' if false else 'y' }}|{{ 'a' if true else 'b' }}", "|y|a"},
            {"{{ 1 == 1.0 }}{{ 'a' != 'b' }}{{ 1 < 2 }}{{ [1] == [1.0] }}{{ 'b' in 'abc' }}{{ 1 not in [1] "
             "}}",
             "truetruetruetruetruefalse"},
            {"{{ -(3) }}{{ +2.5 }}{{ not '' }}", "-32.5true"},
            {"{{ 'a' ~ 1 ~ none }}{{ 'x' 'y' }}", "a1xy"},
            {"{{ {'k': xs, 'n': none} }}", "{k: [1, 2, 3], n: }"},
            {"{{ 'ab' | upper_ }}{{ 5 is yes_ }}{{ 5 is not yes_ }}", "ABtruefalse"},
        },
        context);
}

TEST(JinjaRenderTest, ExpressionFailures) {
    const Context context{{"xs", arr({Value(1)})}};
    // The smallest 64-bit integer is built as -9223372036854775807 - 1 because its magnitude alone
    // exceeds the largest positive value; negating it then overflows.
    const std::vector<ExpectedOutput> cases{
        {"{{ x | nope(y) }}", "Runtime error: Unknown filter: nope"},
        {"{{ x is nope }}", "Runtime error: Unknown test: nope"},
        {"{{ nope() }}", "Runtime error: Cannot call non-function value"},
        {"{{ args_(*3) }}", "Runtime error: Cannot unpack non-array value"},
        {"{{ [*xs] }}", "Runtime error: Unpacking operator can only be used in function calls"},
        {"{{ -'a' }}", "Runtime error: Cannot negate non-numeric value"},
        {"{{ +none }}", "Runtime error: Cannot apply unary plus to non-numeric value"},
        {"{{ xs[::0] }}", "Runtime error: Slice step cannot be zero"},
        {"{{ 5[1:2] }}", "Runtime error: Slice requires array or string"},
        {"{{ -(-9223372036854775807 - 1) }}",
         "Runtime error: Integer overflow in negation (-9223372036854775808)"},
        {"{{ 1 < 'a' }}", "Runtime error: Cannot compare values of different types (1 and a)"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.source, context), c.output) << c.source;
}

TEST(JinjaRenderTest, SetAndScopes) {
    const Context context{{"ns", Value::object({{"n", Value(0)}})}};
    // A loop body has its own scope, so 'set x = i' leaves the outer x at 0, while 'set ns.n'
    // changes the object itself and accumulates 0 + 1 + 2 + 3 = 6. Loop targets unpack leniently:
    // [3] leaves b empty, [4, 5, 6] drops the 6, and 7 leaves both names empty.
    expectAll(
        {
            {"{% set x = 1 %}", ""},
            {"{% set x %}ab{% endset %}{{ x }}{{ x }}", "abab"},
            {"{% set a, b = 1, 2 %}{{ a }}{{ b }}", "12"},
            {"{% set x = 0 %}{% for i in [1, 2] %}{% set x = i %}{% endfor %}{{ x }}", "0"},
            {"{% for i in [1, 2, 3] %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}", "6"},
            {"{% set n2 = ns_(a=1) %}{% set n2['b'] = 2 %}{{ n2 }}", "{a: 1, b: 2}"},
            {"{% set s = 'ab' %}{% set s.x = 1 %}{{ s }}", "ab"},
            {"{% set t = ['q'] %}{% for a, b in [[1, 2], [3], [4, 5, 6], 7] %}({{ a }},{{ b }}){% endfor %}",
             "(1,2)(3,)(4,5)(,)"},
        },
        context);
    // Unlike loop targets, a tuple in set needs an array with exactly as many values as names.
    EXPECT_EQ(failure("{% set a, b = [1] %}"),
              "Runtime error: Tuple assignment mismatch: 2 variables and 1 values.");
    EXPECT_EQ(failure("{% set a, b = 5 %}"),
              "Runtime error: Cannot unpack non-array value for tuple assignment.");
    EXPECT_EQ(failure("{% set 1 = 2 %}"), "Runtime error: Invalid target for assignment: integer(1)");
    EXPECT_EQ(failure("{% set ns[1] = 2 %}", context),
              "Runtime error: Computed property key must be a string");
}

TEST(JinjaRenderTest, RenderKeepsTheCallersEnvironment) {
    // range is not in the context yet prints as [Function], so built-in names must stay reachable
    // when the caller supplies the environment.
    const Template t("{% set y = 2 %}{{ x }}{{ range }}", {});
    const auto env = Environment::make();
    EXPECT_EQ(t.render({{"x", Value(1)}}, env), "1[Function]");
    EXPECT_EQ(env->variables().at("x").asInt(), 1);
    EXPECT_FALSE(env->variables().contains("y"));
    // A second render sees nothing of the first one's assignments.
    EXPECT_EQ(Template("{{ y }}", {}).render({}, env), "");
}

TEST(JinjaRenderTest, EnvironmentChain) {
    const auto root = Environment::make(nullptr, {{"a", Value(1)}});
    const auto child = Environment::make(root, {{"b", Value::undefined()}});
    // The child already holds b as undefined, so giving the parent a real value tests that
    // presence, not definedness, ends a lookup.
    root->set("b", Value(5));
    EXPECT_EQ(child->find("a")->asInt(), 1);
    EXPECT_TRUE((*child)["b"].isUndefined()); // a stored undefined stops the search
    child->set("a", Value(2));
    EXPECT_EQ((*root)["a"].asInt(), 1);
    child->setInChain("a", Value(3)); // the child holds a now
    EXPECT_EQ((*child)["a"].asInt(), 3);
    // Neither scope holds c, so setInChain creates it in the outermost one.
    child->setInChain("c", Value(4));
    EXPECT_EQ(root->variables().at("c").asInt(), 4);
    // A chain thousands of scopes deep is let go without deep recursion.
    std::shared_ptr<Environment> deep = root;
    // If each scope simply released its parent from its destructor, dropping the innermost one
    // would nest 200000 destructor calls and could exhaust the stack. The lookup of a that follows
    // has to cross the same distance.
    for (int i = 0; i < 200000; ++i) deep = Environment::make(deep);
    EXPECT_EQ((*deep)["a"].asInt(), 1);
    deep.reset();
}

TEST(JinjaRenderTest, Loops) {
    const Context context{{"obj", Value::object({{"a", Value(1)}, {"b", Value(2)}})}};
    // Strings iterate by user-perceived character, so e plus a combining accent is one item and CR
    // LF another. With a loop filter, loop.index still counts positions in the unfiltered list,
    // hence 2 and 3. A filter that rejects both items does not trigger else; an empty list does.
    // The loop object wins over a loop variable that is also called loop, and the outer one is
    // back in force once an inner loop ends.
    expectAll(
        {
            {"{% for c in 'ab' %}{{ c }}.{% endfor %}", "a.b."},
            {"{% for c in 'e\u0301\r\n' %}[{{ c }}]{% endfor %}", "[e\u0301][\r\n]"},
            {"{% for k in obj %}{{ k }}{% endfor %}", "ab"},
            {"{% for k, v in obj %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;"},
            {"{% for k, v, w in obj %}{{ w is yes_ }}{% endfor %}", "truetrue"},
            {"{% for x in ['x', 'y', 'z'] %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}"
             "{{ loop.revindex0 }}{{ loop.length }}{{ loop.first }}{{ loop.last }} {% endfor %}",
             "10323truefalse 21213falsefalse 32103falsetrue "},
            {"{% for x in [1,2,3] %}{{ loop.cycle('odd', 'even') }}{{ loop.cycle() }} {% endfor %}",
             "odd even odd "},
            {"{% for x in [1, 2, 3] if x > 1 %}{{ loop.index }}{% endfor %}", "23"},
            {"{% for x in [1, 2] if x > 5 %}a{% else %}b{% endfor %}", ""},
            {"{% for x in [] %}a{% else %}b{% endfor %}", "b"},
            {"{% for x in [1,2,3,4] %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 4 %}{% break %}{% "
             "endif "
             "%}{{ x }}{% endfor %}",
             "13"},
            {"{% for x in [1,2] %}{% for y in 'abc' %}{% if y == 'b' %}{% break %}{% endif %}{{ x }}{{ y }}"
             "{% endfor %}{% endfor %}",
             "1a2a"},
            {"{% for x in [1] %}{% for y in [2] %}{{ loop.index0 }}{% endfor %}{{ loop.length }}{% endfor %}",
             "01"},
            {"{% for loop in [7] %}{{ loop.index }}{% endfor %}", "1"},
        },
        context);
    // none and an undefined name fail just as 5 does, instead of counting as an empty sequence.
    for (const char* source : {"{% for x in 5 %}{% endfor %}", "{% for x in none %}{% endfor %}",
                               "{% for x in nothing %}{% endfor %}"})
        EXPECT_EQ(failure(source), "Runtime error: Cannot iterate over non-iterable value");
    // With no enclosing loop to stop it, the control-flow exception leaves render.
    EXPECT_THROW(render("{% break %}"), ControlFlow);
    try {
        render("{% continue %}");
        FAIL();
    } catch (const ControlFlow& c) {
        EXPECT_EQ(c.kind(), ControlFlow::Kind::continueLoop);
    }
}

TEST(JinjaRenderTest, Macros) {
    // Put in front of each source in cases. A keyword wins over a positional value, so m(1, a=4)
    // prints 4-2, and surplus arguments are ignored. A missing parameter without a default is not
    // bound, so m() after 'set a = 9' finds the outer a.
    const char* m = "{% macro m(a, b=2) %}{{ a }}-{{ b }}{% endmacro %}";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{{ m(1) }}", "1-2"},
        {"{{ m(1, 3) }}", "1-3"},
        {"{{ m(b=5, a=0) }}", "0-5"},
        {"{{ m(1, 3, 4) }}", "1-3"},
        {"{{ m(1, a=4) }}", "4-2"},
        {"{{ m() }}", "-2"},
        {"{% set a = 9 %}{{ m() }}", "9-2"},
        {"{{ m(1, c=7) }}", "1-2"},
        {"{{ m(1) | upper_ }}", "1-2"},
    };
    for (const auto& [source, output] : cases) EXPECT_EQ(render(m + source), output) << source;
    // A default cannot see the call's other arguments, so n(1) with b=a prints []. A macro defined
    // in a loop body is gone after endfor. In the call block, caller(x) passes 5 on to y. A break
    // inside a macro is not stopped at the macro's edge but ends the loop that called it, so 1 is
    // printed and 2 is not. When a call block targets the plain function args_, the block's body
    // does not appear in the output.
    expectAll({
        {"{% macro n(a, b=a) %}[{{ b }}]{% endmacro %}{{ n(1) }}", "[]"},
        {"{% macro c(k) %}{{ k }}{{ extra }}{% endmacro %}{{ c(1, extra=2) }}", "12"},
        {"{% for i in [1] %}{% macro inner() %}x{% endmacro %}{% endfor %}{{ inner is yes_ }}{{ inner() is "
         "defined_ }}",
         "threw: Runtime error: Cannot call non-function value"},
        {"{% macro down(n) %}{{ n }}{% if n > 0 %}{{ down(n - 1) }}{% endif %}{% endmacro %}{{ down(3) }}",
         "3210"},
        {"{% macro w(x) %}[{{ caller(x) }}]{% endmacro %}{% call(y) w(5) %}<{{ y }}>{% endcall %}", "[<5>]"},
        {"{% macro w(x) %}[{{ caller() }}]{% endmacro %}{% call(y) w(5) %}<{{ y }}>{% endcall %}", "[<>]"},
        {"{% macro w(x) %}[{{ caller() }}]{% endmacro %}{% call(1) w(5) %}ok{% endcall %}", "[ok]"},
        {"{% macro w(x) %}{{ x }}{% endmacro %}{% call w(*[5]) %}{% endcall %}", "5"},
        {"{% call args_(2) %}x{% endcall %}", "[2]"},
        {"{% macro m() %}{% break %}{% endmacro %}{% for i in [1,2] %}{{ i }}{{ m() }}{% endfor %}", "1"},
        {"{% filter upper_ %}ab{{ 'c' }}{% endfilter %}", "ABC"},
        {"{% generation %}a{{ 1 }}{% endgeneration %}", "a1"},
    });
    // The invalid parameter 1 is noticed when caller passes a value for it; the same block with an
    // argument-free caller() renders in the table above.
    EXPECT_EQ(failure("{% macro w(x) %}{{ caller(x) }}{% endmacro %}{% call(1) w(5) %}ok{% endcall %}"),
              "Runtime error: Caller parameter must be an identifier");
    EXPECT_EQ(failure("{% macro w(x) %}{% endmacro %}{% call w(*5) %}{% endcall %}"),
              "Runtime error: Cannot unpack non-array value");
    EXPECT_EQ(failure("{% call nothing() %}{% endcall %}"), "Runtime error: Cannot call non-function value");
    EXPECT_EQ(failure("{% filter upper_(9) %}ab{% endfilter %}"),
              "Runtime error: Invalid filter expression in filter statement");
    EXPECT_EQ(failure("{% filter nope %}ab{% endfilter %}"), "Runtime error: Unknown filter: nope");
    // The call supplies a, yet the default expression is evaluated anyway and its unknown filter
    // surfaces.
    EXPECT_EQ(failure("{% macro m(a=nope|nope) %}{% endmacro %}{{ m(1) }}"),
              "Runtime error: Unknown filter: nope");
}

TEST(JinjaRenderTest, MacroValuesCompareStructurally) {
    const Template a("{% macro m(a, b=1) %}x{% endmacro %}", {});
    const Template b("{% macro m(a, b=1) %}x{% endmacro %}", {});
    // std::get throws unless the first node is a statement, so no text may precede the macro in
    // the template.
    const auto* ma = std::get<Node::StatementNode>(a.nodes()[0].value).statement.as<Macro>();
    const auto* mb = std::get<Node::StatementNode>(b.nodes()[0].value).statement.as<Macro>();
    EXPECT_TRUE(Value::macro(*ma) == Value::macro(*mb));
    EXPECT_EQ(Value::macro(*ma).hash(), Value::macro(*mb).hash());
    EXPECT_EQ(a, b);
}

TEST(JinjaRenderTest, WhitespaceControl) {
    // A dash trims the template text beside its tag, newlines included, for statements,
    // expressions and comments alike. Without dashes the newlines around tags stay in the output.
    expectAll({
        {"  {%- if true %}x{% endif %}", " x"},
        {"a  \n  {%- if true -%}  \n b{%- endif %}", "ab"},
        {"{{ 'x' -}}   \n\n  y", "xy"},
        {"{#- c -#}\nz", "z"},
        {"a\n  {#- c #}\nb", "a\nb"},
        {"{% if true %}\n  x\n{% endif %}\n", "\n  x\n\n"},
        {"<|{{ 'r' }}|>\n{% if true -%}\n{{ 'c' }}\n{%- endif %}\n<|end|>\n", "<|r|>\nc\n<|end|>\n"},
    });
}

TEST(JinjaRenderTest, ContentPartMacroWithMixedDashes) {
    // The content-part acceptance template needs only the `string` test, given here in scope.
    const std::string source = R"({%- macro render(content) -%}
{%- if content is string -%}
{{ content }}
{%- else -%}
{%- for part in content -%}
{%- if part.type == 'text' -%}
{{ part.text }}
{%- elif part.type == 'image' -%}
<|image|>
{%- endif -%}
{%- endfor -%}
{%- endif -%}
{%- endmacro -%}
{%- for message in messages -%}
<|{{ message.role }}|>
{% if message.role == 'assistant' -%}
{% generation %}{{ render(message.content) }}{% endgeneration %}
{%- else -%}
{{ render(message.content) }}
{%- endif %}
<|end|>
{% endfor -%})";
    // The user message carries a list of parts and the assistant message a plain string, so both
    // branches of the macro run. The trailing space in 'Was zeigt ' must survive, because dashes
    // trim template text, not rendered values.
    const Value messages =
        arr({Value::object(
                 {{"content", arr({Value::object({{"text", Value("Was zeigt ")}, {"type", Value("text")}}),
                                   Value::object({{"type", Value("image")}}),
                                   Value::object({{"text", Value("?")}, {"type", Value("text")}})})},
                  {"role", Value("user")}}),
             Value::object({{"content", Value("Eine Katze.")}, {"role", Value("assistant")}})});
    const Value isString = fn([](const Array& a, const KeywordArguments&) { return Value(a[0].isString()); });
    // The line break after the role stays because '{% if' has no left dash, and the one before
    // <|end|> stays because 'endif %}' has no right dash.
    EXPECT_EQ(render(source, {{"messages", messages}, {"string", isString}}),
              "<|user|>\nWas zeigt <|image|>?\n<|end|>\n<|assistant|>\nEine Katze.\n<|end|>\n");
}

TEST(JinjaRenderTest, TemplateOptions) {
    // The initializers are positional: the first flag strips indentation before block tags, the
    // second trims the newline after them.
    const Template::Options lstrip{true, false}, trim{false, true}, both{true, true};
    EXPECT_EQ(render("  {% if true %}x{% endif %}", {}, lstrip), "x");
    EXPECT_EQ(render("\t{# c #}x", {}, lstrip), "x");
    EXPECT_EQ(render(" \t {% if true %}x{% endif %}", {}, lstrip), "x");
    // Stripping concerns statement and comment tags, so spaces before an expression stay.
    EXPECT_EQ(render("  {{ 'y' }}", {}, lstrip), "  y");
    EXPECT_EQ(render("a {% if true %}x{% endif %}", {}, lstrip), "a x");
    // Line ends stay as written: CR LF is one line end, not two.
    EXPECT_EQ(Template::stripBlockIndentation("a\r\n  {% x %}\r\n\tb\rc\u2028  {# d #}"),
              "a\r\n{% x %}\r\n\tb\rc\u2028{# d #}");
    // The newline after a block tag is removed, but the one after an expression is kept.
    EXPECT_EQ(render("{% if true %}\nx{% endif %}\n{{ 'y' }}\n", {}, trim), "xy\n");
    EXPECT_EQ(render("{# c #}\n\nz", {}, trim), "\nz");
    EXPECT_EQ(render("{% if true %}\r\nx{% endif %}", {}, trim), "x");
    EXPECT_EQ(render("  {% for i in [1, 2] %}\n{{ i }}\n  {% endfor %}\n", {}, both), "1\n2\n");
}

TEST(JinjaRenderTest, ArgumentBinding) {
    const std::vector<std::string> params{"default_value", "boolean"};
    const BoundArguments defaults{{"boolean", Value(false)}};
    auto bound = resolveCallArguments({}, {{"default_value", Value(5)}}, params, defaults);
    EXPECT_EQ(bound.size(), 2u);
    EXPECT_EQ(bound.at("default_value").asInt(), 5);
    EXPECT_FALSE(bound.at("boolean").asBool());
    // With no parameter names, surplus positional values are dropped, whereas a keyword is refused
    // in the cases below.
    EXPECT_TRUE(resolveCallArguments({Value(1), Value(2)}, {}, {}, {}).empty());
    // An explicit null counts as supplied and is not replaced by the default 0.
    bound =
        resolveCallArguments({}, {{"precision", Value::null()}}, {"precision"}, {{"precision", Value(0)}});
    EXPECT_TRUE(bound.at("precision").isNull());
    const std::vector<std::pair<std::function<void()>, std::string>> failures{
        {[&] {
             resolveCallArguments({Value(5)}, {{"default_value", Value(6)}}, params, defaults);
         },
         "Argument 'default_value' passed both positionally and as keyword."},
        {[] {
             resolveCallArguments({}, {{"x", Value(1)}}, {}, {});
         },
         "Unexpected keyword argument 'x' for filter."},
        {[] {
             resolveCallArguments({Value(1)}, {}, {"value", "divisor"}, {});
         },
         "Missing required argument 'divisor' for filter."},
        {[] {
             resolveCallArguments({}, {}, {"a", "b"}, {});
         },
         "Missing required argument 'a' for filter."},
        // Keywords are checked in name order, so the message does not depend on hashing.
        {[] {
             // The required a is missing as well, so this also fixes that unexpected keywords are
             // reported before missing arguments.
             resolveCallArguments({}, {{"z", Value(1)}, {"b", Value(1)}}, {"a"}, {});
         },
         "Unexpected keyword argument 'b' for filter."},
    };
    for (const auto& [f, message] : failures) {
        try {
            f();
            ADD_FAILURE() << message;
        } catch (const JinjaError& e) {
            EXPECT_EQ(e.what(), "Runtime error: " + message);
        }
    }
}

TEST(JinjaRenderTest, ErrorDescriptions) {
    EXPECT_STREQ(JinjaError::runtime("x").what(), "Runtime error: x");
    EXPECT_EQ(JinjaError::syntax("x").errorDescription(), "Syntax error: x");
    EXPECT_EQ(JinjaError::lexer("x").localizedDescription(), "Lexer error: x");
    // message() is the bare text, without the kind prefix.
    EXPECT_EQ(JinjaError::parser("x").message(), "x");
}
