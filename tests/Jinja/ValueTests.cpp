/*
 * Checks Value on its own, without templates: how values print, compare, hash, convert from
 * std::any and behave under the operators. Failing operations go through runtimeError, which runs
 * a callable, checks the error kind and hands back the bare message for comparison. Printed text
 * is the common yardstick in the larger tables. Strict equality and the looser isEquivalent are
 * tested side by side, because array containment follows the strict one.
 */
#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <limits>
#include <map>

#include "Jinja/Error.h"
#include "Jinja/Value.h"
#include "Values.h"

using namespace Jinja;
using JinjaTesting::arr;

namespace {

// Returns 'no error' when f finishes normally, which then fails the caller's comparison.
// Exceptions other than JinjaError propagate.
std::string runtimeError(const std::function<void()>& f) {
    try {
        f();
    } catch (const JinjaError& e) {
        EXPECT_EQ(e.kind(), JinjaError::Kind::runtime);
        return e.message();
    }
    return "no error";
}

} // namespace

TEST(JinjaValueTest, Descriptions) {
    // The doubles sit on both sides of the switch to exponent form: 0.0001 is plain but 0.00001
    // gives 1e-05, and 1234567890123456.0 is plain but 1e16 gives 1e+16. Strings are quoted as
    // array elements but not at top level or as object values. null prints as nothing, so an array
    // holding one null looks like an empty array.
    struct Case {
        Value value;
        const char* text;
    } cases[] = {
        {Value(true), "true"},
        {Value(-7), "-7"},
        {Value(1.0), "1.0"},
        {Value(0.5), "0.5"},
        {Value(100.0), "100.0"},
        {Value(0.0001), "0.0001"},
        {Value(123.456), "123.456"},
        {Value(1e20), "1e+20"},
        {Value(0.00001), "1e-05"},
        {Value(1.5e300), "1.5e+300"},
        {Value(1e16), "1e+16"},
        {Value(1234567890123456.0), "1234567890123456.0"},
        {Value(0.0), "0.0"},
        {Value(-0.0), "-0.0"},
        {Value(std::numeric_limits<double>::infinity()), "inf"},
        {Value(-std::numeric_limits<double>::infinity()), "-inf"},
        {Value(std::nan("")), "nan"},
        {Value("it's"), "it's"},
        {Value::null(), ""},
        {Value::undefined(), ""},
        {arr({Value(1), Value("a"), Value::null(), arr({Value("b")})}), "[1, 'a', , ['b']]"},
        {arr({Value::null()}), "[]"},
        {arr({Value(1), Value::null()}), "[1, ]"},
        {arr({Value("it's")}), "['it's']"},
        {Value::object({{"k", Value("v")}, {"n", arr({Value(1), Value("x")})}}), "{k: v, n: [1, 'x']}"},
        {arr({Value::object({{"a", Value("b")}})}), "[{a: b}]"},
        {Value(Array{}), "[]"},
        {Value(Object{}), "{}"},
        {Value::function([](const Array&, const KeywordArguments&, Environment&) { return Value(); }),
         "[Function]"},
        {Value::macro(Macro{"m", {}, {}, {}}), "[Macro m]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text);
}

TEST(JinjaValueTest, TruthinessEqualityAndEquivalence) {
    for (const Value& v : {Value(0.0), Value(-0.0), Value(""), Value(Array{}), Value(Object{}),
                           Value::undefined(), Value::null(), Value(0), Value(false)})
        EXPECT_FALSE(v.isTruthy()) << v.description();
    const Value function =
        Value::function([](const Array&, const KeywordArguments&, Environment&) { return Value(); });
    // A string's truth depends on its length, not its content, so a single space counts as true;
    // so does NaN, which is not equal to zero.
    for (const Value& v : {Value(std::nan("")), Value(" "), function, Value(-1)}) EXPECT_TRUE(v.isTruthy());

    EXPECT_FALSE(Value(1) == Value(1.0));
    // isEquivalent bridges integer and number, also inside arrays, but not boolean and integer or
    // null and undefined.
    EXPECT_TRUE(Value(1).isEquivalent(Value(1.0)));
    EXPECT_FALSE(Value(true) == Value(1));
    EXPECT_FALSE(Value(true).isEquivalent(Value(1)));
    // A function value is unequal even to itself, so it cannot be found again by equality.
    EXPECT_FALSE(function == function);
    EXPECT_TRUE(Value::null() == Value::null());
    EXPECT_FALSE(Value::null() == Value::undefined());
    EXPECT_FALSE(Value::null().isEquivalent(Value::undefined()));
    const Value ab = Value::object({{"a", Value(1)}, {"b", Value(2)}});
    const Value ba = Value::object({{"b", Value(2)}, {"a", Value(1)}});
    // Key order is part of an object's value under both comparisons.
    EXPECT_FALSE(ab == ba);
    EXPECT_FALSE(ab.isEquivalent(ba));
    EXPECT_TRUE(arr({Value(1), Value(2.0)}).isEquivalent(arr({Value(1.0), Value(2)})));
    // Canonically equivalent strings are equal and hash alike.
    const Value composed("\u00e9"), decomposed("e\u0301");
    EXPECT_TRUE(composed == decomposed);
    EXPECT_EQ(composed.hash(), decomposed.hash());
    // 0.0 and -0.0 are equal as doubles, so different hashes would break the rule that equal
    // values hash alike.
    EXPECT_EQ(Value(0.0).hash(), Value(-0.0).hash());
    EXPECT_EQ(arr({composed}).hash(), arr({decomposed}).hash());
}

TEST(JinjaValueTest, ObjectsKeepFirstPositionAndLastValue) {
    const Value v = Value::object({{"x", Value(1)}, {"y", Value(2)}, {"x", Value(3)}});
    // The repeated x replaces the value 1 but keeps its slot ahead of y.
    EXPECT_EQ(v.description(), "{x: 3, y: 2}");
}

TEST(JinjaValueTest, FromAnySortsKeysAndRefusesOtherTypes) {
    std::map<std::string, std::any> map{{"b", std::any(std::int64_t{1})}, {"a", std::any()}};
    // An unordered_map has no fixed iteration order, so the expected text can hold only because
    // fromAny sorts the keys.
    std::unordered_map<std::string, std::any> unordered{
        {"z", std::any(std::string("s"))},
        {"y", std::any(std::vector<std::any>{std::any(2.5), std::any(true)})}};
    EXPECT_EQ(Value::fromAny(map).description(), "{a: , b: 1}");
    EXPECT_TRUE(Value::fromAny(map).asObject().find("a")->isNull());
    EXPECT_EQ(Value::fromAny(unordered).description(), "{y: [2.5, true], z: s}");
    EXPECT_EQ(Value::fromAny(std::any(1.5f)).asDouble(), 1.5);
    EXPECT_EQ(Value::fromAny(std::any(Value(3))).asInt(), 3);
    const char* message = "Cannot convert value of type Optional<Any> to Jinja Value";
    EXPECT_EQ(runtimeError([] { Value::fromAny(std::any(1)); }), message); // a 32-bit int
    // One bad element fails the conversion of the whole list. The text is the same for int and
    // char, as it does not name the stored type.
    EXPECT_EQ(runtimeError([] {
                  Value::fromAny(std::vector<std::any>{std::any(std::int64_t{1}), std::any('c')});
              }),
              message);
}

TEST(JinjaValueTest, NestingDepthIsBounded) {
    Value v(Array{});
    EXPECT_EQ(runtimeError([&] {
                  // The error is raised while the new value is being built, before the assignment,
                  // so v keeps the deepest value allowed, which the last check confirms as 256
                  // levels.
                  for (int i = 0; i < 100000; ++i) v = Value(Array{v});
              }),
              "Value nests deeper than 256 levels");
    EXPECT_EQ(v.depth(), 256);
}

TEST(JinjaValueTest, OperatorResults) {
    struct Case {
        Value result;
        const char* description;
        Value::Kind kind;
    };
    const Value a("a"), ab("ab"), one(1), two(2.0);
    // Integer floorDivide truncates toward zero, so -7 by 2 gives -3, while a double operand takes
    // the floor of -3.5 and gives -4; both return integers. modulo follows the sign of the left
    // operand: -7 by 3 gives -1. The smallest integer modulo -1 must give 0 without a bare C++ %,
    // which would overflow. A negative exponent makes power return a double, here 0.25. Results
    // are computed while the array is built, so an operator that throws ends the test before the
    // loop.
    const Case cases[] = {
        {Value(1).add(Value(2)), "3", Value::Kind::integer},
        {Value(1).add(Value(2.0)), "3.0", Value::Kind::number},
        {Value(1.5).add(Value(1)), "2.5", Value::Kind::number},
        {a.add(one), "a1", Value::Kind::string},
        {one.add(a), "1a", Value::Kind::string},
        {a.add(Value::null()), "a", Value::Kind::string},
        {Value::null().add(a), "a", Value::Kind::string},
        {arr({one}).add(Value("x")), "[1]x", Value::Kind::string},
        {arr({one}).add(arr({Value(2)})), "[1, 2]", Value::Kind::array},
        {ab.multiply(Value(3)), "ababab", Value::Kind::string},
        {Value(3).multiply(ab), "ababab", Value::Kind::string},
        {ab.multiply(Value(0)), "", Value::Kind::string},
        {ab.multiply(Value(-2)), "", Value::Kind::string},
        {Value(7).divide(Value(2)), "3.5", Value::Kind::number},
        {Value(6).divide(Value(3)), "2.0", Value::Kind::number},
        {Value(7).floorDivide(Value(2)), "3", Value::Kind::integer},
        {Value(-7).floorDivide(Value(2)), "-3", Value::Kind::integer},
        {Value(7).floorDivide(Value(-2)), "-3", Value::Kind::integer},
        {Value(-7.0).floorDivide(Value(2)), "-4", Value::Kind::integer},
        {Value(7.9).floorDivide(Value(1)), "7", Value::Kind::integer},
        {Value(-7).modulo(Value(3)), "-1", Value::Kind::integer},
        {Value(7).modulo(Value(-3)), "1", Value::Kind::integer},
        {Value(std::numeric_limits<std::int64_t>::min()).modulo(Value(-1)), "0", Value::Kind::integer},
        {Value(2).power(Value(3)), "8", Value::Kind::integer},
        {Value(2).power(Value(10)), "1024", Value::Kind::integer},
        {Value(2).power(Value(-2)), "0.25", Value::Kind::number},
        {Value(2.0).power(Value(3)), "8.0", Value::Kind::number},
        {a.concatenate(one), "a1", Value::Kind::string},
        {one.concatenate(a), "1a", Value::Kind::string},
        {Value("").concatenate(Value::null()), "", Value::Kind::string},
        {Value(5).subtract(two), "3.0", Value::Kind::number},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.description(), c.description);
        // Text alone cannot tell an integer 3 from a string 3, so the kind is checked too.
        EXPECT_EQ(c.result.kind(), c.kind) << c.description;
    }
}

TEST(JinjaValueTest, OperatorMessages) {
    const Value max(std::numeric_limits<std::int64_t>::max()), min(std::numeric_limits<std::int64_t>::min());
    // Operand types are checked before the divisor, so 'a' by 0 reports non-numeric values, and
    // -0.0 counts as zero. The smallest integer divided by -1 would be 9223372036854775808, one
    // above the maximum. 1e300 by 1e-300 exceeds even the range of double. Repeating 'a' 2^40
    // times would need that many bytes, far above the limit of 67108864, and is refused with an
    // error.
    struct Case {
        std::function<void()> operation;
        const char* message;
    } cases[] = {
        {[] { Value(true).add(Value(1)); }, "Cannot add values of different types (true and 1)"},
        {[] { Value("a").subtract(Value(1)); }, "Cannot subtract non-numeric values (a and 1)"},
        {[] { Value("ab").multiply(Value(1.5)); }, "Cannot multiply values of these types (ab and 1.5)"},
        {[] { Value(1).divide(Value(0)); }, "Division by zero"},
        {[] { Value(1.0).divide(Value(0.0)); }, "Division by zero"},
        {[] { Value(1).divide(Value(-0.0)); }, "Division by zero"},
        {[] { Value("a").divide(Value(0)); }, "Cannot divide non-numeric values (a and 0)"},
        {[] { Value(1).floorDivide(Value(0)); }, "Division by zero"},
        {[] { Value(Array{}).floorDivide(Value(1)); }, "Cannot floor divide non-numeric values ([] and 1)"},
        {[] { Value(7.0).modulo(Value(2)); }, "Modulo operation requires integers (7.0 and 2)"},
        {[] { Value(5).modulo(Value(0)); }, "Modulo by zero"},
        {[] { Value("a").power(Value(2)); }, "Cannot raise non-numeric values to a power (a and 2)"},
        {[] { Value(1).concatenate(Value(2)); }, "Cannot concatenate values of different types (1 and 2)"},
        {[] { Value(true).compare(Value(false)); },
         "Cannot compare values of different types (true and false)"},
        {[] { Value(1).compare(Value("1")); }, "Cannot compare values of different types (1 and 1)"},
        {[] { Value(1).isContained(Value(5)); }, "'in' operator requires iterable on right side (5)"},
        // Checked integer arithmetic.
        {[&] { max.add(Value(1)); }, "Integer overflow in addition (9223372036854775807 and 1)"},
        {[&] { min.subtract(Value(1)); }, "Integer overflow in subtraction (-9223372036854775808 and 1)"},
        {[&] { max.multiply(Value(2)); }, "Integer overflow in multiplication (9223372036854775807 and 2)"},
        {[&] { min.floorDivide(Value(-1)); },
         "Integer overflow in floor division (-9223372036854775808 and -1)"},
        {[] { Value(1e300).floorDivide(Value(1e-300)); },
         "Integer overflow in floor division (1e+300 and 1e-300)"},
        {[] { Value(std::nan("")).floorDivide(Value(1)); }, "Integer overflow in floor division (nan and 1)"},
        {[] { Value(2).power(Value(64)); }, "Integer overflow in power (2 and 64)"},
        {[] { Value("a").multiply(Value(std::int64_t{1} << 40)); },
         "String exceeds the limit of 67108864 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(runtimeError(c.operation), c.message);
}

TEST(JinjaValueTest, CompareAndContainment) {
    EXPECT_EQ(Value(1).compare(Value(1.0)), 0);
    EXPECT_EQ(Value("a").compare(Value("b")), -1);
    // NaN is neither below nor above 1, so compare gives 0; a result of 0 therefore does not prove
    // equality.
    EXPECT_EQ(Value(std::nan("")).compare(Value(1)), 0);
    EXPECT_TRUE(Value("").isContained(Value("")));
    EXPECT_TRUE(Value("b").isContained(Value("abc")));
    EXPECT_FALSE(Value(1).isContained(Value("1")));
    EXPECT_TRUE(Value("a").isContained(Value::object({{"a", Value(1)}})));
    // Objects are searched by key, and the integer 1 is not converted to match the key '1'.
    EXPECT_FALSE(Value(1).isContained(Value::object({{"1", Value(1)}})));
    // Arrays are searched with strict equality, so 1 is not found in [1.0], though the two are
    // equivalent.
    EXPECT_FALSE(Value(1).isContained(arr({Value(1.0)})));
    EXPECT_TRUE(Value(1).isContained(arr({Value(1.0), Value(1)})));
    // null and undefined act as empty on the right side, whereas a plain 5 there raises an error
    // in OperatorMessages.
    EXPECT_FALSE(Value(1).isContained(Value::null()));
    EXPECT_FALSE(Value(1).isContained(Value::undefined()));
    // Substring search respects canonical equivalence too: the decomposed é is found in composed
    // text.
    EXPECT_TRUE(Value("e\u0301").isContained(Value("caf\u00e9!")));
}
