// The coded forms of the syntax tree, of macros and of values read back: every kind survives
// encode -> decode -> encode byte for byte (as JSON text), and broken or hostile coded input ends
// in a DecodingError that says what is wrong.

#include <gtest/gtest.h>

#include "Jinja/Builtins/Support.h"
#include "Jinja/Coding.h"
#include "Jinja/Template.h"

using namespace Jinja;

namespace {

// Comparing this text, not the Values, makes key order and the form of numbers part of each round
// trip.
std::string json(const Value& coded) {
    return Builtin::writeJson(coded, false);
}

// Every node, statement, loop target and expression kind the parser makes.
const char* const everyKind =
    "text{# comment #}"
    "{{ 'a' ~ 1.5 + 2 - 3 * 4 / 5 // 6 % 7 ** 8 }}{{ true and not none or false }}"
    "{{ a == b != c < d <= e > f >= g }}{{ a in b }}{{ a not in b }}"
    "{{ [1, 2] }}{{ (1, 2) }}{{ () }}{{ {'b': 1, 'a': 2} }}{{ x if y else z }}{{ x if y }}"
    "{{ f(1, *xs, k=2, j=3) }}{{ o.p }}{{ o['p'] }}{{ s[1:2:3] }}{{ s[::2] }}{{ s[1:] }}"
    "{{ x|f(1, k=2) }}{{ x|upper }}{{ x is divisibleby(3) }}{{ x is not none }}{{ -x }}{{ +x }}"
    "{% set a = 1 %}{% set b, c = 1, 2 %}{% set d %}body{% endset %}{% set o.k = 1 %}"
    "{% if a %}1{% elif b %}2{% else %}3{% endif %}"
    "{% for i in xs if i %}{{ i }}{% break %}{% continue %}{% else %}e{% endfor %}"
    "{% for k, v in o|items %}{% endfor %}"
    "{% macro m(a, c=1, b='x') %}{{ caller() }}{% endmacro %}{% macro n() %}{% endmacro %}"
    "{% call(x, y) m(1) %}c{% endcall %}{% call m %}c{% endcall %}"
    "{% filter upper %}f{% endfilter %}{% filter replace('a', 'b') %}f{% endfilter %}"
    "{% generation %}g{% endgeneration %}";

// Supplies the nodes for the round-trip test. A new syntax kind is covered only if everyKind holds
// a template piece that makes it, or it is added by hand like the Program, and if its name joins
// the list that the test searches for.
NodeList everyNode() {
    NodeList nodes = Template(everyKind, {}).nodes();
    // The one statement no template produces.
    nodes.push_back(Node{Node::StatementNode{Statement::make(Stmt::Program{Template("a{{ b }}", {}).nodes()})}});
    return nodes;
}

// Runs f and returns the DecodingError it throws, so a test can look at its kind, text and path.
// An exception of another type is not caught and fails the test through gtest.
template <class F> DecodingError decodingError(F f) {
    try {
        f();
    } catch (const DecodingError& e) {
        return e;
    }
    // ADD_FAILURE is used because the fatal macros of gtest need a function that returns void. The
    // return below lets the caller go on, with the failure already recorded.
    ADD_FAILURE() << "no DecodingError";
    return DecodingError(DecodingError::Kind::dataCorrupted, {}, "none");
}

} // namespace

// Each node must pass three checks: decoding gives an equal node, encoding that again gives the
// same text, and decoding from JSON text gives an equal node too. The texts are gathered in all,
// so that the searches at the end can prove that everyKind really contained each kind.
TEST(JinjaCodingTest, EveryNodeKindRoundTrips) {
    std::string all;
    for (const Node& node : everyNode()) {
        const Value coded = codedForm(node);
        const std::string text = json(coded);
        SCOPED_TRACE(text.substr(0, 200));
        const Node decoded = decodeNode(coded);
        EXPECT_EQ(decoded, node);
        EXPECT_EQ(json(codedForm(decoded)), text);
        // The same through JSON text, as tojson writes it.
        EXPECT_EQ(decodeNode(readJson(text)), node);
        all += text;
    }
    // The search includes the braces, as in {"if":{, so it finds the name only as the first key of
    // an object and not as text or a field elsewhere.
    for (const char* name :
         {"text", "expression", "statement", "comment", "program", "set", "if", "for", "macro", "break",
          "continue", "call", "filter", "generation", "single", "tuple", "string", "number", "integer",
          "boolean", "null", "array", "object", "identifier", "unary", "binary", "ternary", "member",
          "slice", "test"})
        EXPECT_NE(all.find("{\"" + std::string(name) + "\":{"), std::string::npos) << name;
    // These are fields inside a kind, such as the step of s[1:2:3], so they need not open an
    // object and are searched by label alone.
    for (const char* label : {"\"alternate\"", "\"callerArgs\"", "\"value\"", "\"start\"", "\"step\""})
        EXPECT_NE(all.find(label), std::string::npos) << label;

    // The parts on their own.
    const Template forLoop("{% for a, b in c %}{% endfor %}", {});
    // loop refers into the nodes of forLoop, so that template has to be a named variable that
    // outlives it.
    const auto& loop = *std::get<Node::StatementNode>(forLoop.nodes()[0].value).statement.as<Stmt::For>();
    EXPECT_EQ(decodeLoopVar(codedForm(loop.loopVar)), loop.loopVar);
    EXPECT_EQ(decodeStatement(codedForm(Statement::make(Stmt::Break{}))).kind(), Statement::Kind::breakStmt);
    // The expression is copied, since the template is a temporary and is gone after this
    // statement.
    const Expression e = std::get<Node::ExpressionNode>(Template("{{ a[1:] }}", {}).nodes()[0].value).expression;
    EXPECT_EQ(decodeExpression(codedForm(e)), e);
}

TEST(JinjaCodingTest, MacrosAndValuesRoundTrip) {
    // b is declared before a, so decoding, which returns the defaults sorted by name, has to
    // change their order.
    const NodeList nodes = Template("{% macro m(z, b=1, a=[2]) %}[{{ z }}]{% endmacro %}", {}).nodes();
    const Macro macro = *std::get<Node::StatementNode>(nodes[0].value).statement.as<Macro>();
    const std::string text = json(codedForm(macro));
    const Macro decoded = decodeMacro(codedForm(macro));
    // Defaults come back in ascending order of their names; the coded bytes are the same.
    ASSERT_EQ(decoded.defaults.size(), 2u);
    EXPECT_EQ(decoded.defaults[0].first, "a");
    EXPECT_EQ(decoded.defaults[1].first, "b");
    EXPECT_EQ(decoded.name, macro.name);
    EXPECT_EQ(decoded.parameters, macro.parameters);
    EXPECT_EQ(decoded.body, macro.body);
    EXPECT_EQ(json(codedForm(decoded)), text);
    EXPECT_EQ(json(codedForm(decodeMacro(readJson(text)))), text);

    // The picks cover what text could lose: 2.0 must stay a double, 0.1 must keep its value, and
    // the string needs escapes for the quote and the newline.
    const Value values[] = {
        Value(true),
        Value(-7),
        Value(2.0),
        Value(0.1),
        Value("é\"/\n"),
        Value::null(),
        Value(Array{Value(1), Value("a"), Value(Array{}), Value::null()}),
        Value::object({{"b", Value(1)}, {"a", Value::object({{"y", Value(2.5)}, {"x", Value(false)}})}}),
        Value::object({}),
        Value::macro(macro),
    };
    for (const Value& v : values) {
        const std::string once = json(codedForm(v));
        SCOPED_TRACE(once);
        // Text is compared because a macro comes back as a plain object, which still codes to the
        // same text.
        EXPECT_EQ(json(codedForm(decodeValue(codedForm(v)))), once);
        EXPECT_EQ(json(codedForm(decodeValue(readJson(once)))), once);
    }
    // Objects come back with their keys in ascending order; a coded macro as such an object.
    const Value object = decodeValue(Value::object({{"b", Value(1)}, {"a", Value(2)}}));
    EXPECT_EQ(object.description(), "{a: 2, b: 1}");
    EXPECT_TRUE(decodeValue(codedForm(Value::macro(macro))).isObject());
    EXPECT_TRUE(decodeValue(Value::undefined()).isNull());
    EXPECT_TRUE(readJson("1.0").isDouble());
    EXPECT_TRUE(readJson("1").isInt());
    // Twenty digits exceed the range of a 64-bit integer, whose largest value has nineteen, so the
    // number becomes a double.
    EXPECT_TRUE(readJson("98765432109876543210").isDouble());
}

// Each case fixes the kind, the text and the path of the error together. The path lists keys from
// the outside in and stops at the container that lacks something: for {"integer": {}} it is
// integer, while a bad value under _0 adds _0.
TEST(JinjaCodingTest, BrokenCodedFormsFailWithTheirErrors) {
    using K = DecodingError::Kind;
    struct Case {
        const char* json;
        K kind;
        std::string description;
        std::vector<std::string> path;
    };
    // A string in place of an integer is a type mismatch, 1.5 there is corrupted data, and null in
    // place of a string is a missing value. An unknown key such as nothing counts as no key.
    // Objects are coded as a flat list of keys and values, so the second a in a, null, a, null is
    // at offset 2.
    const Case cases[] = {
        {R"({"integer": {"_0": 1}, "string": {"_0": "a"}})", K::typeMismatch,
         "Invalid number of keys found, expected one.", {}},
        {R"({})", K::typeMismatch, "Invalid number of keys found, expected one.", {}},
        {R"({"nothing": {}})", K::typeMismatch, "Invalid number of keys found, expected one.", {}},
        {R"({"integer": {}})", K::keyNotFound, "No value associated with key \"_0\".", {"integer"}},
        {R"({"integer": {"_0": "1"}})", K::typeMismatch,
         "Expected to decode Int64 but found a string instead.", {"integer", "_0"}},
        {R"({"integer": {"_0": 1.5}})", K::dataCorrupted, "Parsed JSON number <1.5> does not fit in Int64.",
         {"integer", "_0"}},
        {R"({"string": {"_0": null}})", K::valueNotFound, "Expected String value but found null instead.",
         {"string", "_0"}},
        {R"({"string": []})", K::typeMismatch, "Expected to decode Dictionary<String, Any> but found an array instead.",
         {"string"}},
        {R"([])", K::typeMismatch, "Expected to decode Dictionary<String, Any> but found an array instead.", {}},
        {R"({"unary": {"_0": "!", "_1": {"null": {}}}})", K::dataCorrupted,
         "Cannot initialize UnaryOp from invalid String value !", {"unary", "_0"}},
        {R"({"binary": {"_0": "not", "_1": {"null": {}}, "_2": {"null": {}}}})", K::dataCorrupted,
         "Cannot initialize BinaryOp from invalid String value not", {"binary", "_0"}},
        {R"({"object": {"_0": ["a", {"null": {}}, "b"]}})", K::dataCorrupted,
         "Unkeyed container reached end before value in key-value pair", {"object", "_0"}},
        {R"({"object": {"_0": ["a", {"null": {}}, "a", {"null": {}}]}})", K::dataCorrupted,
         "Duplicate key at offset 2", {"object", "_0"}},
        {R"({"array": {"_0": [{"null": {}}, {"integer": {}}]}})", K::keyNotFound,
         "No value associated with key \"_0\".", {"array", "_0", "Index 1", "integer"}},
        {R"({"member": {"_0": {"null": {}}, "_1": {"null": {}}}})", K::keyNotFound,
         "No value associated with key \"computed\".", {"member"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const DecodingError e = decodingError([&] { decodeExpression(readJson(c.json)); });
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.debugDescription(), c.description);
        EXPECT_EQ(e.codingPath(), c.path);
    }

    // Extra keys beside the one case key, and beside the fields, are ignored.
    EXPECT_EQ(decodeExpression(readJson(R"({"integer": {"_0": 1, "x": 2}, "other": 1})")),
              Expression::make(Expr::Integer{1}));

    EXPECT_EQ(decodingError([] { decodeNode(readJson(R"({"text": {"_0": 1}})")); }).kind(), K::typeMismatch);
    EXPECT_EQ(decodingError([] { decodeStatement(readJson(R"({"set": {"body": []}})")); }).debugDescription(),
              "No value associated with key \"target\".");
    EXPECT_EQ(decodingError([] { decodeLoopVar(readJson(R"({"tuple": {"_0": [1]}})")); }).kind(), K::typeMismatch);
    const DecodingError macro =
        decodingError([] { decodeMacro(readJson(R"({"name": "m", "parameters": [], "defaults": {}})")); });
    EXPECT_EQ(macro.kind(), K::keyNotFound);
    EXPECT_EQ(macro.debugDescription(), "No value associated with key \"body\".");
    // A function has no coded form; wrapping it in an array shows that the path names its
    // position.
    const DecodingError function = decodingError(
        [] { decodeValue(Value(Array{Value::function([](const Array&, const KeywordArguments&, Environment&) {
            return Value();
        })})); });
    EXPECT_EQ(function.kind(), K::typeMismatch);
    EXPECT_EQ(function.debugDescription(), "Cannot decode Value from any supported container type");
    EXPECT_EQ(function.codingPath(), std::vector<std::string>{"Index 0"});

    // In turn: a missing closing brace, no text at all, a trailing comma and single quotes.
    for (const char* text : {R"({"integer": {"_0": 1})", "", "[1,]", "{'a': 1}"}) {
        const DecodingError e = decodingError([&] { readJson(text); });
        EXPECT_EQ(e.kind(), K::dataCorrupted) << text;
        EXPECT_EQ(e.debugDescription(), "The given data was not valid JSON.") << text;
    }
}

TEST(JinjaCodingTest, HostileCodedInputIsBounded) {
    Limits limits;
    // The budget shows up in the expected messages, so the two have to change together.
    limits.maxSteps = 1'000'000;
    // The limits apply through this object, so it has to live through the decoding calls below.
    const ActiveLimits active(limits);
    // A tree that holds one subtree twice, 60 times over, is about 2^60 nodes to read.
    Value shared = Value::object({{"integer", Value::object({{"_0", Value(1)}})}});
    // Each pass doubles the leaves, so 20 passes already exceed the budget: 2^20 is 1048576.
    // Building takes just 60 steps because both places hold the same subtree.
    for (int i = 0; i < 60; ++i)
        shared = Value::object({{"array", Value::object({{"_0", Value(Array{shared, shared})}})}});
    const DecodingError tree = decodingError([&] { decodeExpression(shared); });
    EXPECT_EQ(tree.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(tree.debugDescription(), "Decoding exceeded 1000000 evaluation steps");

    Value list = Value(1);
    for (int i = 0; i < 60; ++i) list = Value(Array{list, list});
    EXPECT_EQ(decodingError([&] { decodeValue(list); }).debugDescription(),
              "Decoding exceeded 1000000 evaluation steps");

    // Nesting deeper than any value may is refused before it is read.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The brackets balance, so the text is valid JSON and the depth alone causes the error.
    EXPECT_EQ(decodingError([&] { readJson(deep); }).debugDescription(), "JSON nests deeper than 256 levels");
}
