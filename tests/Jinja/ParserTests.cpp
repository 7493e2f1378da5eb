/*
 * Checks the parser by turning its trees into compact text and comparing that with expected
 * strings. Source goes through parse, which runs the lexer and then the parser, and the show
 * overloads walk the result, calling each other for nested nodes; parserError keeps the message of
 * a failed parse instead. Further tests cover nesting limits, equality and hashing of trees, and
 * the coded form. A change to the notation of show has to be carried into the expected strings of
 * the two shape tests.
 */
#include <gtest/gtest.h>

#include "Jinja/Coding.h"
#include "Jinja/Error.h"
#include "Jinja/Lexer.h"
#include "Jinja/Parser.h"

using namespace Jinja;

namespace {

// showList calls show before its definition, and statements and node lists contain each other, so
// both overloads are declared first.
std::string show(const Expression& e);
std::string show(const NodeList& nodes);

std::string showList(const ExpressionList& list) {
    std::string out;
    for (const auto& e : list) out += (out.empty() ? "" : ", ") + show(e);
    return out;
}

// as returns a pointer that is null for another kind of node, so the branches are tried until one
// matches. A kind without a branch ends as a question mark, which shows up as a mismatch in the
// comparing test.
std::string show(const Expression& e) {
    if (auto* p = e.as<Expr::String>()) return "'" + p->value + "'";
    if (auto* p = e.as<Expr::Integer>()) return std::to_string(p->value);
    // The d sets a floating-point literal apart from an integer, and std::to_string writes six
    // decimals: 1.5 becomes d1.500000.
    if (auto* p = e.as<Expr::Number>()) return "d" + std::to_string(p->value);
    if (auto* p = e.as<Expr::Boolean>()) return p->value ? "true" : "false";
    if (e.as<Expr::Null>()) return "null";
    if (auto* p = e.as<Expr::Identifier>()) return p->name;
    if (auto* p = e.as<Expr::Array>()) return "[" + showList(p->items) + "]";
    if (auto* p = e.as<Expr::Tuple>()) return "tuple(" + showList(p->items) + ")";
    if (auto* p = e.as<Expr::Object>()) {
        std::string out;
        // Entries appear in stored order with a repeated key shown once: {b: 1, 'a': 2, b: 3}
        // gives {b: 3, a: 2}, the first position with the last value.
        for (const auto& [k, v] : p->entries) out += (out.empty() ? "" : ", ") + k + ": " + show(v);
        return "{" + out + "}";
    }
    if (auto* p = e.as<Expr::Unary>()) return std::string(rawValue(p->op)) + "(" + show(p->operand) + ")";
    if (auto* p = e.as<Expr::Binary>())
        return std::string(rawValue(p->op)) + "(" + show(p->left) + ", " + show(p->right) + ")";
    if (auto* p = e.as<Expr::Ternary>())
        return "ternary(" + show(p->value) + ", " + show(p->test) +
               (p->alternate ? ", " + show(*p->alternate) : "") + ")";
    if (auto* p = e.as<Expr::Call>()) {
        std::string out = "call(" + show(p->callee);
        for (const auto& a : p->args) out += ", " + show(a);
        // Keyword arguments follow the positional ones whatever the source order: f(a, b=1, *c)
        // gives call(f, a, *(c), b=1).
        for (const auto& [k, v] : p->kwargs) out += ", " + k + "=" + show(v);
        return out + ")";
    }
    // computed separates brackets from a dot: x[1] is an index, x.if a member.
    if (auto* p = e.as<Expr::Member>())
        return (p->computed ? "index(" : "member(") + show(p->object) + ", " + show(p->property) + ")";
    if (auto* p = e.as<Expr::Slice>()) {
        // An underscore holds the place of a missing bound, so x[1:] and x[:2] stay distinct.
        auto opt = [](const std::optional<Expression>& o) { return o ? show(*o) : std::string("_"); };
        return "slice(" + show(p->value) + ", " + opt(p->start) + ", " + opt(p->stop) + ", " + opt(p->step) +
               ")";
    }
    if (auto* p = e.as<Expr::Filter>()) {
        std::string out = "filter(" + show(p->operand) + ", " + p->name;
        for (const auto& a : p->args) out += ", " + show(a);
        for (const auto& [k, v] : p->kwargs) out += ", " + k + "=" + show(v);
        return out + ")";
    }
    if (auto* p = e.as<Expr::Test>())
        return std::string(p->negated ? "nottest(" : "test(") + show(p->operand) + ", " + p->name +
               (p->args.empty() ? "" : ", " + showList(p->args)) + ")";
    return "?";
}

std::string show(const Statement& s) {
    // An elif has no form of its own; it appears as an if inside the else part of the one before.
    if (auto* p = s.as<Stmt::If>())
        return "if(" + show(p->test) + "){" + show(p->body) + "}else{" + show(p->alternate) + "}";
    if (auto* p = s.as<Stmt::For>()) {
        std::string vars;
        // A single name is printed bare and a list of names in parentheses, so for k, v gives
        // (k,v).
        if (auto* single = std::get_if<std::string>(&p->loopVar.names)) {
            vars = *single;
        } else {
            for (const auto& n : std::get<std::vector<std::string>>(p->loopVar.names))
                vars += (vars.empty() ? "" : ",") + n;
            vars = "(" + vars + ")";
        }
        return "for(" + vars + " in " + show(p->iterable) + (p->test ? " if " + show(*p->test) : "") + "){" +
               show(p->body) + "}else{" + show(p->elseBody) + "}";
    }
    // The inline form fills value and leaves the body empty, the block form does the reverse:
    // set(member(ns, x) = 1){} against set(x){"ab"}.
    if (auto* p = s.as<Stmt::Set>())
        return "set(" + show(p->target) + (p->value ? " = " + show(*p->value) : "") + "){" + show(p->body) +
               "}";
    // Parameters are listed as parsed, duplicates included, while defaults are keyed by name: m(a,
    // b=2, b=3) gives a,b,b, and then b=3; alone.
    if (auto* p = s.as<Macro>()) {
        std::string out = "macro " + p->name + "(";
        for (const auto& n : p->parameters) out += n + ",";
        out += ")";
        for (const auto& [k, v] : p->defaults) out += k + "=" + show(v) + ";";
        return out + "{" + show(p->body) + "}";
    }
    // callerArgs may be absent or present but empty, and the two print differently: call m(1) adds
    // nothing, call() m() adds an empty pair of parentheses.
    if (auto* p = s.as<Stmt::CallBlock>())
        return "callblock(" + (p->callerArgs ? "(" + showList(*p->callerArgs) + ") " : std::string()) +
               show(p->callable) + "){" + show(p->body) + "}";
    if (auto* p = s.as<Stmt::FilterBlock>())
        return "filterblock(" + show(p->filterExpr) + "){" + show(p->body) + "}";
    if (auto* p = s.as<Stmt::Generation>()) return "generation{" + show(p->body) + "}";
    if (s.as<Stmt::Break>()) return "break";
    if (s.as<Stmt::Continue>()) return "continue";
    return "?";
}

std::string show(const NodeList& nodes) {
    std::string out;
    for (const auto& n : nodes) {
        if (!out.empty()) out += " ";
        // kind has to agree with the alternative held in value, otherwise std::get throws
        // std::bad_variant_access.
        switch (n.kind()) {
        case Node::Kind::text:
            out += "\"" + std::get<Node::Text>(n.value).text + "\"";
            break;
        case Node::Kind::expression:
            out += "{" + show(std::get<Node::ExpressionNode>(n.value).expression) + "}";
            break;
        case Node::Kind::statement:
            out += show(std::get<Node::StatementNode>(n.value).statement);
            break;
        case Node::Kind::comment:
            out += "#" + std::get<Node::Comment>(n.value).text + "#";
            break;
        }
    }
    return out;
}

NodeList parse(std::string_view source, const Limits& limits = Limits::defaults()) {
    return Parser::parse(Lexer::tokenize(source), limits);
}

std::string parserError(std::string_view source) {
    try {
        parse(source);
    } catch (const JinjaError& e) {
        // Tells a parser failure from a lexer one, which also arrives as a JinjaError.
        EXPECT_EQ(e.kind(), JinjaError::Kind::parser) << source;
        return e.what();
    }
    return "no error";
}

} // namespace

// Pins how operators group. Powers group to the left, so 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64, not
// 512. A filter binds tighter than + but looser than *: a + b | upper filters b alone, while 2 * a
// | f filters the product. A string literal right after another value is joined to it with ~.
TEST(JinjaParserTest, ExpressionPrecedenceAndShapes) {
    struct Case {
        const char* source;
        const char* tree;
    } cases[] = {
        {"1 + 2 * 3", "+(1, *(2, 3))"},
        {"a or b and c", "or(a, and(b, c))"},
        {"not a == b", "not(==(a, b))"},
        {"not not a", "not(not(a))"},
        {"2 ** 3 ** 2", "**(**(2, 3), 2)"},
        {"-2 ** 2", "**(-(2), 2)"},
        {"a < b < c", "<(<(a, b), c)"},
        {"a + b | upper", "+(a, filter(b, upper))"},
        {"2 * a | f", "filter(*(2, a), f)"},
        {"-1 | abs", "filter(-(1), abs)"},
        {"'a' 'b'", "~('a', 'b')"},
        {"x 'b' ~ y", "~(~(x, 'b'), y)"},
        {"x not in y", "not in(x, y)"},
        {"x is not none", "nottest(x, none)"},
        {"x is divisibleby 3", "test(x, divisibleby, 3)"},
        {"x is divisibleby(3)", "test(x, divisibleby, 3)"},
        {"x is true and y", "and(test(x, true), y)"},
        {"a if b", "ternary(a, b)"},
        {"a if b else c if d else e", "ternary(a, b, ternary(c, d, e))"},
        {"(1)", "1"},
        {"(1,)", "tuple(1)"},
        {"()", "tuple()"},
        {"[1, 2,]", "[1, 2]"},
        {"[]", "[]"},
        {"{b: 1, 'a': 2, b: 3}", "{b: 3, a: 2}"},
        {"x[1]", "index(x, 1)"},
        {"x[1:]", "slice(x, 1, _, _)"},
        {"x[:2]", "slice(x, _, 2, _)"},
        {"x[::2]", "slice(x, _, _, 2)"},
        {"f(a, b=1, *c)", "call(f, a, *(c), b=1)"},
        {"a.b(c)[0].d", "member(index(call(member(a, b), c), 0), d)"},
        {"x.if", "member(x, if)"},
        {"msg.call + x.filter + x.true", "+(+(member(msg, call), member(x, filter)), member(x, true))"},
        {"1.5 + 3.", "+(d1.500000, d3.000000)"},
        {"True or False or none", "or(or(true, false), null)"},
        {"messages[1:] | length", "filter(slice(messages, 1, _, _), length)"},
        {"x | join(', ') | trim", "filter(filter(x, join, ', '), trim)"},
    };
    for (const auto& c : cases) {
        const NodeList nodes = parse(std::string("{{ ") + c.source + " }}");
        EXPECT_EQ(show(nodes), "{" + std::string(c.tree) + "}") << c.source;
    }
}

// Covers what the tree keeps and what it drops: comments stay as nodes, an empty template gives no
// nodes, and the keyword argument in the caller list of call(a, k=1) does not appear.
TEST(JinjaParserTest, StatementShapes) {
    struct Case {
        const char* source;
        const char* tree;
    } cases[] = {
        {"", ""},
        {"a{# c #}b", "\"a\" # c # \"b\""},
        {"{% if a %}1{% elif b %}2{% elif c %}3{% else %}4{% endif %}",
         "if(a){\"1\"}else{if(b){\"2\"}else{if(c){\"3\"}else{\"4\"}}}"},
        {"{% for k, v in x | items if v %}{{ k }}{% else %}none{% endfor %}",
         "for((k,v) in filter(x, items) if v){{k}}else{\"none\"}"},
        {"{% for if in x %}{% endfor %}", "for(if in x){}else{}"},
        {"{% set a, b = 1, 2 %}", "set(tuple(a, b) = tuple(1, 2)){}"},
        {"{% set x %}ab{% endset %}", "set(x){\"ab\"}"},
        {"{% set ns.x = 1 %}", "set(member(ns, x) = 1){}"},
        {"{% macro m(a, b=2, b=3) %}{{ a }}{% endmacro %}", "macro m(a,b,b,)b=3;{{a}}"},
        {"{% call m(1) %}x{% endcall %}", "callblock(call(m, 1)){\"x\"}"},
        {"{% call() m() %}x{% endcall %}", "callblock(() call(m)){\"x\"}"},
        {"{% call(a, k=1) m() %}x{% endcall %}", "callblock((a) call(m)){\"x\"}"},
        {"{% filter upper %}x{% endfilter %}", "filterblock(upper){\"x\"}"},
        {"{% generation %}x{% endgeneration %}", "generation{\"x\"}"},
        {"{% break %}{% continue %}", "break continue"},
        {"a{% if x %}{% endif %}b", "\"a\" if(x){}else{} \"b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(show(parse(c.source)), c.tree) << c.source;
}

// Messages are compared in full, with the prefix and the doubled period. The wording depends on
// where parsing stops: an if without else that runs out of input is an unclosed if, but after else
// the parser already expects the opener of endif and reports eof. Keywords differ as names too: if
// is accepted as a loop variable in the shape tests, call and true are refused here.
TEST(JinjaParserTest, FailureMessages) {
    struct Case {
        const char* source;
        const char* message;
    } cases[] = {
        {"{{ a, b }}", "Parser error: Expected '}}' after expression.. Got comma instead"},
        {"{% endif %}", "Parser error: Unknown statement: endif"},
        {"{% %}", "Parser error: Unknown statement: %}"},
        {"{% include 'x' %}", "Parser error: Unknown statement: include"},
        {"{% if x %}", "Parser error: Unclosed if statement"},
        {"{% if x %}{% else %}", "Parser error: Expected '{%' for endif.. Got eof instead"},
        {"{% for x in y %}", "Parser error: Unclosed for loop"},
        {"{% for x in a + b %}{% endfor %}", "Parser error: Expected '%}' after for loop.. Got plus instead"},
        {"{% for true in x %}{% endfor %}", "Parser error: Expected identifier but found boolean."},
        {"{% for call in x %}{% endfor %}", "Parser error: Expected identifier but found call."},
        {"{% macro m(a,) %}{% endmacro %}", "Parser error: Expected identifier but found closeParen."},
        {"{% macro m() %}", "Parser error: Expected '{%' for endmacro.. Got eof instead"},
        {"{{ }}", "Parser error: Unexpected token for primary expression: closeExpression"},
        {"{{ x | 1 }}", "Parser error: Expected identifier but found number."},
        {"{{ x is in y }}", "Parser error: Expected test name but found in."},
        {"{{ x not y }}", "Parser error: Expected '}}' after expression.. Got not instead"},
        {"{{ x[] }}", "Parser error: Invalid subscript"},
        {"{{ x[1::] }}", "Parser error: Unexpected token for primary expression: closeBracket"},
        {"{{ f(a,) }}", "Parser error: Unexpected token for primary expression: closeParen"},
        {"{{ {1: 2} }}",
         "Parser error: Expected string literal or identifier for object key. Got number instead"},
        {"{{ [1, 2 }}", "Parser error: Expected ']' after array literal.. Got closeExpression instead"},
        {"{{ x | f * 2 }}", "Parser error: Expected '}}' after expression.. Got multiply instead"},
        {"{{ x {# c #} }}", "Parser error: Expected '}}' after expression.. Got comment instead"},
        {"{{ 99999999999999999999 }}", "Parser error: Integer literal out of range: 99999999999999999999"},
        {"a %} b {{ x %}", "Parser error: Expected '}}' after expression.. Got closeStatement instead"},
    };
    for (const auto& c : cases) EXPECT_EQ(parserError(c.source), c.message) << c.source;
}

TEST(JinjaParserTest, NestingBeyondTheLimitsIsAParserError) {
    struct Case {
        std::string source;
        const char* message;
    } cases[] = {
        {"{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}", "Template nests deeper"},
        {"{{ " + std::string(100000, '[') + " }}", "Template nests deeper"},
        {"{{ " + std::string(100000, '-') + "1 }}", "Template nests deeper"},
        {"{{ x" +
             [] {
                 // A chain of + groups to the left, so each operator puts the tree so far one
                 // level deeper although the source has no brackets. 100,000 terms therefore meet
                 // the limit on expression depth rather than the one on template nesting.
                 std::string s;
                 for (int i = 0; i < 100000; ++i) s += " + x";
                 return s;
             }() +
             " }}",
         "Expression nests deeper"},
        {[] {
             // None of the blocks is closed, so the depth limit has to strike before the end of
             // input would report an unclosed if.
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "{% if x %}";
             return s;
         }(),
         "Template nests deeper"},
        {"{{ x[" + std::string(100000, '(') + " }}", "Template nests deeper"},
    };
    for (const auto& c : cases) EXPECT_NE(parserError(c.source).find(c.message), std::string::npos);
}

TEST(JinjaParserTest, TreeEqualityAndHash) {
    // Keyword arguments compare without regard to order, and equal trees must hash alike. Object
    // entries do keep their order, so swapping them makes a different tree.
    const auto a = parse("{{ f(x=1, y=2) }}");
    const auto b = parse("{{ f(y=2, x=1) }}");
    EXPECT_EQ(a, b);
    EXPECT_EQ(hashNodes(a), hashNodes(b));
    EXPECT_NE(parse("{{ {'a': 1, 'b': 2} }}"), parse("{{ {'b': 2, 'a': 1} }}"));
    EXPECT_EQ(binaryOpFromRawValue("not in"), BinaryOp::notIn);
    // The word not alone is a unary operator, so the binary lookup finds nothing.
    EXPECT_EQ(binaryOpFromRawValue("not"), std::nullopt);
    EXPECT_EQ(unaryOpFromRawValue("*"), UnaryOp::splat);
}

// Fields without a label are named by position, _0, _1 and so on. Absent optional parts are left
// out, so a if b has no alternate, while empty lists are written, as in the _2: [] and _3: [] of
// the loop. An object becomes a flat array of alternating keys and values, which keeps the order
// b, a that a keyed form would not promise.
TEST(JinjaParserTest, CodedForm) {
    struct Case {
        const char* source;
        const char* coded;
    } cases[] = {
        {"{{ 1 }}", "{expression: {_0: {integer: {_0: 1}}}}"},
        {"{{ a if b }}",
         "{expression: {_0: {ternary: {_0: {identifier: {_0: a}}, test: {identifier: {_0: b}}}}}}"},
        {"{{ x[::2] }}",
         "{expression: {_0: {slice: {_0: {identifier: {_0: x}}, step: {integer: {_0: 2}}}}}}"},
        {"{% break %}", "{statement: {_0: {break: {}}}}"},
        {"{{ {'b': 1, 'a': none} }}",
         "{expression: {_0: {object: {_0: ['b', {integer: {_0: 1}}, 'a', {null: {}}]}}}}"},
        {"{% for k, v in x if v %}{% endfor %}", "{statement: {_0: {for: {_0: {tuple: {_0: ['k', 'v']}}, _1: "
                                                 "{identifier: {_0: x}}, _2: [], _3: [], test: "
                                                 "{identifier: {_0: v}}}}}}"},
        {"{% set x %}a{% endset %}",
         "{statement: {_0: {set: {target: {identifier: {_0: x}}, body: [{text: {_0: a}}]}}}}"},
        {"{{ -x|f(1, k=2) }}", "{expression: {_0: {filter: {_0: {unary: {_0: -, _1: {identifier: {_0: x}}}}, "
                               "_1: f, _2: [{integer: {_0: 1}}], "
                               "_3: {k: {integer: {_0: 2}}}}}}}"},
    };
    for (const auto& c : cases) {
        const NodeList nodes = parse(c.source);
        ASSERT_EQ(nodes.size(), 1u) << c.source;
        EXPECT_EQ(codedForm(nodes[0]).description(), c.coded) << c.source;
    }
    const auto macroNodes = parse("{% macro m(a, b=1) %}x{% endmacro %}");
    // macro is a reference into macroNodes, so that list has to outlive its uses.
    const Macro& macro = *std::get<Node::StatementNode>(macroNodes[0].value).statement.as<Macro>();
    EXPECT_EQ(
        codedForm(macro).description(),
        "{name: m, parameters: ['a', 'b'], defaults: {b: {integer: {_0: 1}}}, body: [{text: {_0: x}}]}");
    // The keys go in as b, a, m and come out as a, b, m, and the undefined value prints as
    // nothing.
    const Value value =
        Value::object({{"b", Value(1)}, {"a", Value::undefined()}, {"m", Value::macro(macro)}});
    EXPECT_EQ(codedForm(value).description(), "{a: , b: 1, m: {name: m, parameters: ['a', 'b'], defaults: "
                                              "{b: {integer: {_0: 1}}}, body: [{text: {_0: "
                                              "x}}]}}");
    const Value function =
        Value::function([](const Array&, const KeywordArguments&, Environment&) { return Value(); });
    try {
        // The function sits inside an array, so the failure has to come up through the encoding of
        // the elements.
        codedForm(Value(Array{Value(1), function}));
        FAIL();
    } catch (const EncodingError& e) {
        EXPECT_STREQ(e.what(), "Cannot encode function values");
    }
}
