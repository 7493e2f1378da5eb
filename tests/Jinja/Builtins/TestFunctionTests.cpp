/*
 * Checks the tests that templates use after 'is', first through rendered output and then by direct
 * calls through the function tables, which also reach operator names such as == and in. Direct
 * calls take an argument array whose first element is the value under test, then keyword arguments
 * and an environment. The exact sizes of the filter, test and global tables are fixed here as
 * well.
 */
#include "BuiltinCases.h"

#include "Jinja/Builtins.h"
#include "Jinja/Builtins/Functions.h"
#include "Jinja/Environment.h"

using namespace BuiltinTesting;

// Results are printed without separators, so an expected text is a run of true and false in the
// order of the expressions. Null counts as defined, and the integer 1 is not true, since only the
// boolean matches.
TEST(JinjaBuiltinTests, KindsParityAndCase) {
    // Parity accepts whole numbers stored as doubles; 2.5, infinity and NaN are neither odd nor
    // even. A divisor of 0 gives false. The smallest 64-bit integer with -1 needs care, because in
    // C++ that remainder overflows; the case expects true.
    expectCases({
        {"{{ nul is defined }}{{ nope is defined }}{{ nul is none }}{{ nope is none }}{{ nope is undefined "
         "}}",
         "truefalsetruefalsetrue"},
        {"{{ 1 is true }}{{ t is true }}{{ 0 is false }}{{ false is false }}", "falsetruefalsetrue"},
        {"{{ s is string }}{{ n is number }}{{ f is number }}{{ n is integer }}{{ f is float }}{{ n is float "
         "}}",
         "truetruetruetruetruefalse"},
        {"{{ s is iterable }}{{ obj is iterable }}{{ obj is sequence }}{{ s is sequence }}{{ obj is mapping "
         "}}{{ arr is mapping }}",
         "truetruefalsetruetruefalse"},
        {"{{ func is callable }}{{ range is callable }}{{ n is callable }}{{ t is boolean }}{{ 1 is boolean "
         "}}",
         "truetruefalsetruefalse"},
        {"{{ -3 is odd }}{{ -4 is even }}{{ 2.5 is even }}{{ 2.5 is odd }}{{ 4.0 is even }}{{ 3.0 is odd "
         "}}{{ inf is even }}{{ nan is odd }}",
         "truetruefalsefalsetruetruefalsefalse"},
        {"{{ 10 is divisibleby 0 }}{{ 10 is divisibleby 2.5 }}{{ 7.5 is divisibleby 2.5 }}{{ '4' is "
         "divisibleby 2 }}",
         "falsetruetruefalse"},
        {"{{ (-9223372036854775807 - 1) is divisibleby(-1) }}{{ 9 is divisibleby 3 }}", "truetrue"},
        {"{{ 10 is divisibleby }}", "Runtime error: Missing required argument 'divisor' for filter."},
        {"{{ '' is lower }}{{ '' is upper }}{{ 'abc1' is lower }}{{ 'aBc' is lower }}{{ 'ÄÖ' is upper }}{{ "
         "42 is lower }}",
         "truetruetruefalsetruefalse"},
        {"{{ 'straße' is lower }}{{ '123' is upper }}{{ 'e\u0301' is lower }}", "truetruetrue"},
        {"{{ n is escaped }}", "false"},
        {"{{ 1 is defined(2, 3) }}", "true"},
    });
}

// Ordering values of different kinds gives false here, whereas sort raises an error for them. eq
// treats 1 and 1.0 as equal; sameas does not.
TEST(JinjaBuiltinTests, ComparisonsAndContainment) {
    expectCases({
        {"{{ 1 is eq 1.0 }}{{ 1 is equalto 2 }}{{ 1 is ne 2 }}", "truefalsetrue"},
        {"{{ 'a' is gt 1 }}{{ 2 is gt 1 }}{{ 2 is greaterthan 3 }}{{ 1 is ge 1.0 }}{{ 1 is ge 2 }}",
         "falsetruefalsetruefalse"},
        {"{{ 1 is lt 2 }}{{ 2 is lessthan 1 }}{{ 1 is le 1 }}{{ 2 is le 1 }}{{ none is lt 1 }}",
         "truefalsetruefalsefalse"},
        // The same kind and the same value; never an error.
        {"{{ none is sameas none }}{{ t is sameas true }}{{ 1 is sameas 1.0 }}{{ 'a' is sameas 1 }}{{ [1] is "
         "sameas([1]) }}",
         "truetruefalsefalsetrue"},
    });
}

// Test names that are keywords or operators are reached through the table (and select/reject).
TEST(JinjaBuiltinTests, OperatorNamedRowsAndContainment) {
    using namespace Jinja;
    const auto env = Environment::make();
    const auto& table = Tests::builtIn();
    // a is the value under test and b the operand, so gt with 2 and 1 asks whether 2 > 1.
    const auto test = [&](const char* name, Value a, Value b) { return table.at(name)({a, b}, {}, *env); };
    for (const char* name : {"eq", "==", "equalto"}) EXPECT_TRUE(test(name, Value(1), Value(1.0))) << name;
    for (const char* name : {"ne", "!="}) EXPECT_TRUE(test(name, Value(1), Value(2))) << name;
    for (const char* name : {"gt", ">", "greaterthan"}) EXPECT_TRUE(test(name, Value(2), Value(1))) << name;
    for (const char* name : {"lt", "<", "lessthan"}) EXPECT_TRUE(test(name, Value(1), Value(2))) << name;
    EXPECT_TRUE(test(">=", Value(1), Value(1)));
    EXPECT_FALSE(test("<=", Value(2), Value(1)));
    // The same containment as the `in` operator: no error for mixed items, NaN matches nothing.
    const Value mixed(Array{Value(1), Value("a")});
    // For in, the value to find comes first and the container second.
    EXPECT_TRUE(test("in", Value("l"), Value("hello")));
    EXPECT_FALSE(test("in", Value(1), Value("1")));
    EXPECT_TRUE(test("in", Value("a"), Value::object({{"a", Value(1)}})));
    EXPECT_TRUE(test("in", Value("a"), mixed));
    // Containment separates 1 from 1.0, although eq calls them equal.
    EXPECT_FALSE(test("in", Value(1), Value(Array{Value(1.0), Value(2)})));
    EXPECT_FALSE(test("in", Value(std::nan("")), mixed));
    // A right side that cannot contain anything gives false, not an error.
    EXPECT_FALSE(test("in", Value(1), Value(5)));
    EXPECT_FALSE(test("in", Value("a"), Value::null()));
    const auto one = [&](const char* name, Value v) { return table.at(name)({v}, {}, *env); };
    EXPECT_TRUE(one("filter", Value("upper")));
    EXPECT_TRUE(one("filter", Value("count")));
    EXPECT_FALSE(one("filter", Value("nope")));
    EXPECT_TRUE(one("test", Value("==")));
    EXPECT_FALSE(one("test", Value(1)));
    expectCases(
        {{"{{ [1, 2, 3]|select('in', [2, 3])|list }}|{{ ['a', 'b']|select('filter')|list }}", "[2, 3]|[]"}});
}

TEST(JinjaBuiltinTests, TableRowsAndDirectCalls) {
    using namespace Jinja;
    // An alias has a row of its own, so adding or removing one changes these counts too.
    EXPECT_EQ(Filters::builtIn().size(), 54u);
    EXPECT_EQ(Tests::builtIn().size(), 39u);
    EXPECT_EQ(Globals::builtIn().size(), 8u);
    EXPECT_FALSE(Filters::builtIn().contains("Upper"));
    const auto env = Environment::make();
    // Returns the error's own text, without the 'Runtime error: ' that rendered cases show, or 'no
    // error' if the call returns, which then fails the comparison.
    const auto message = [&](auto call) {
        try {
            call();
            return std::string("no error");
        } catch (const JinjaError& e) {
            return e.message();
        }
    };
    // The shared wording says filter even when a test is called.
    EXPECT_EQ(message([&] { Tests::defined({}, {}, *env); }),
              "Missing required argument 'value' for filter.");
    EXPECT_EQ(message([&] {
                  Tests::even({Value(2)}, {{"x", Value(1)}}, *env);
              }),
              "Unexpected keyword argument 'x' for filter.");
    // The operands can also come by name, with no positional arguments.
    EXPECT_TRUE(Tests::eq({}, {{"a", Value(1)}, {"b", Value(1.0)}}, *env));
    // Aliases run the same function, messages included.
    for (const auto& [alias, name] : std::vector<std::pair<std::string, std::string>>{
             {"count", "length"}, {"d", "default"}, {"e", "escape"}})
        EXPECT_EQ(outcome(("{{ 5|" + alias + " }}").c_str(), {}),
                  outcome(("{{ 5|" + name + " }}").c_str(), {}))
            << alias;
    // Called directly without a piped value.
    EXPECT_TRUE(Filters::first({}, {}, *env).isUndefined());
    // Without input, these three fall back to the text null, 0 and an empty list, while length
    // below raises an error.
    EXPECT_EQ(Filters::tojson({}, {}, *env).asString(), "null");
    EXPECT_EQ(Filters::abs({}, {}, *env).asInt(), 0);
    EXPECT_TRUE(Filters::list({}, {}, *env).asArray().empty());
    EXPECT_EQ(message([&] { Filters::length({}, {}, *env); }),
              "length filter requires string, array, or object");
}
