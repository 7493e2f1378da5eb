/*
 * Carries out the template operators on values: arithmetic, joining, ordering and membership. Each
 * operator tests the kinds of its operands, works on the payloads and returns a new value, leaving
 * both operands as they were. Integer pairs are handled apart from mixed numbers, and integer
 * results that do not fit raise an error instead of wrapping. Sizes of joined or repeated results
 * are checked before memory is reserved for them. Operands that do not suit an operator end in a
 * runtime error that quotes them.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "Jinja/Error.h"
#include "Jinja/Limits.h"
#include "Jinja/Text.h"
#include "Jinja/Value.h"

namespace Jinja {

namespace {

// Prints both operands through description(), so the message is subject to that walk's own charges
// and string limit.
[[noreturn]] void fail(const char* prefix, const Value& l, const Value& r) {
    throw JinjaError::runtime(std::string(prefix) + " (" + l.description() + " and " + r.description() + ")");
}

[[noreturn]] void overflow(const char* operation, const Value& l, const Value& r) {
    throw JinjaError::runtime(std::string("Integer overflow in ") + operation + " (" + l.description() +
                              " and " + r.description() + ")");
}

// Returns a reference either to the value's own string or to scratch, which avoids copying
// strings. Both v and scratch must outlive the result.
const std::string& textOf(const Value& v, std::string& scratch) {
    if (v.isString()) return v.asString();
    scratch = v.description();
    return scratch;
}

Value joinText(const Value& l, const Value& r) {
    // Two buffers are needed: with one, describing the right operand would overwrite the left
    // text.
    std::string a, b;
    const std::string& left = textOf(l, a);
    const std::string& right = textOf(r, b);
    // Runs before the reserve, so an oversized result is refused without allocating it.
    Limits::checkStringSize(left.size() + right.size());
    std::string out;
    out.reserve(left.size() + right.size());
    out += left;
    out += right;
    return Value(std::move(out));
}

// A double that must become an int: within range, or an overflow error.
std::int64_t toInt(double d, const char* operation, const Value& l, const Value& r) {
    // The upper test is >= because 2^63 is exact as a double while the largest int64 is not.
    // Casting anything outside this range, or a NaN, is undefined behaviour.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        overflow(operation, l, r);
    return static_cast<std::int64_t>(d);
}

Value repeat(const std::string& text, std::int64_t count) {
    // Besides giving the empty result, this keeps text.size() from being zero in the division
    // below.
    if (count <= 0 || text.empty()) return Value(std::string());
    const auto n = static_cast<std::uint64_t>(count);
    // Bounds n before text.size() * n can wrap. With a limit of 10 and 3 bytes of text the bound
    // is 4: a count of 5 stops here, while 4 goes on and its 12 bytes meet the exact check.
    if (n > Limits::active().maxStringBytes / text.size() + 1)
        Limits::checkStringSize(Limits::active().maxStringBytes + 1);
    Limits::checkStringSize(text.size() * n);
    // Doubling what is there: a few large copies instead of n small ones.
    const std::size_t total = text.size() * n;
    // For "ab" and 5, out grows to 2, 4 and 8 bytes, and the last copy is cut to 2 to end at 10.
    std::string out;
    out.reserve(total);
    out += text;
    while (out.size() < total) out.append(out, 0, std::min(out.size(), total - out.size()));
    return Value(std::move(out));
}

// Expects a number; asDouble() throws on other kinds. Also true for -0.0.
bool isZero(const Value& v) {
    return v.isInt() ? v.asInt() == 0 : v.asDouble() == 0;
}

} // namespace

Value Value::add(const Value& r) const {
    if (isInt() && r.isInt()) {
        std::int64_t sum;
        // Overflow is an error; the sum does not fall back to a double.
        if (__builtin_add_overflow(asInt(), r.asInt(), &sum)) overflow("addition", *this, r);
        return Value(sum);
    }
    if (isNumber() && r.isNumber()) return Value(toDouble() + r.toDouble());
    if (isArray() && r.isArray()) {
        Limits::checkCollectionSize(asArray().size() + r.asArray().size());
        Array items;
        items.reserve(asArray().size() + r.asArray().size());
        items.insert(items.end(), asArray().begin(), asArray().end());
        items.insert(items.end(), r.asArray().begin(), r.asArray().end());
        return Value(std::move(items));
    }
    // One string is enough, and the other side is printed: 1 + "a" gives "1a", and [1] + "a" gives
    // "[1]a".
    if (isString() || r.isString()) return joinText(*this, r);
    fail("Cannot add values of different types", *this, r);
}

Value Value::subtract(const Value& r) const {
    if (isInt() && r.isInt()) {
        std::int64_t difference;
        if (__builtin_sub_overflow(asInt(), r.asInt(), &difference)) overflow("subtraction", *this, r);
        return Value(difference);
    }
    if (isNumber() && r.isNumber()) return Value(toDouble() - r.toDouble());
    fail("Cannot subtract non-numeric values", *this, r);
}

Value Value::multiply(const Value& r) const {
    // Repetition works from either side, so "ab" * 3 and 3 * "ab" agree. The count must be an int;
    // a double falls through to the error.
    if (isString() && r.isInt()) return repeat(asString(), r.asInt());
    if (isInt() && r.isString()) return repeat(r.asString(), asInt());
    if (isInt() && r.isInt()) {
        std::int64_t product;
        if (__builtin_mul_overflow(asInt(), r.asInt(), &product)) overflow("multiplication", *this, r);
        return Value(product);
    }
    if (isNumber() && r.isNumber()) return Value(toDouble() * r.toDouble());
    fail("Cannot multiply values of these types", *this, r);
}

Value Value::divide(const Value& r) const {
    // The kind test has to come first, since isZero reads a numeric payload.
    if (!isNumber() || !r.isNumber()) fail("Cannot divide non-numeric values", *this, r);
    if (isZero(r)) throw JinjaError::runtime("Division by zero");
    // The result is a double even for two ints: 6 / 3 gives 2.0.
    return Value(toDouble() / r.toDouble());
}

Value Value::floorDivide(const Value& r) const {
    if (!isNumber() || !r.isNumber()) fail("Cannot floor divide non-numeric values", *this, r);
    if (isZero(r)) throw JinjaError::runtime("Division by zero");
    if (isInt() && r.isInt()) {
        // The one int64 quotient that does not fit: its true value is 2^63, and dividing would be
        // undefined behaviour.
        if (asInt() == std::numeric_limits<std::int64_t>::min() && r.asInt() == -1)
            overflow("floor division", *this, r);
        return Value(asInt() / r.asInt());
    }
    // With a double on either side the result is still an int: 7.5 and 2 give 3. A quotient
    // outside the int64 range is reported as overflow.
    return Value(toInt(std::floor(toDouble() / r.toDouble()), "floor division", *this, r));
}

Value Value::power(const Value& r) const {
    if (!isNumber() || !r.isNumber()) fail("Cannot raise non-numeric values to a power", *this, r);
    const double result = std::pow(toDouble(), r.toDouble());
    // Two ints with a non-negative exponent give an int: 2 and 3 give 8, while 2 and -1 give 0.5.
    // 2 to the 63rd no longer fits and is an overflow error.
    if (isInt() && r.isInt() && r.asInt() >= 0) return Value(toInt(std::trunc(result), "power", *this, r));
    return Value(result);
}

Value Value::modulo(const Value& r) const {
    if (!isInt() || !r.isInt()) fail("Modulo operation requires integers", *this, r);
    if (r.asInt() == 0) throw JinjaError::runtime("Modulo by zero");
    // Any integer modulo -1 is 0; answering here avoids the undefined remainder of the smallest
    // int64 by -1.
    if (r.asInt() == -1) return Value(std::int64_t{0});
    return Value(asInt() % r.asInt());
}

Value Value::concatenate(const Value& r) const {
    // At least one side must be a string, so unlike add, two numbers or two arrays are refused.
    if (!isString() && !r.isString()) fail("Cannot concatenate values of different types", *this, r);
    return joinText(*this, r);
}

int Value::compare(const Value& r) const {
    Work::steps(1);
    // Ints are compared directly, because converting large ones to double could make different
    // values look equal.
    if (isInt() && r.isInt()) return asInt() < r.asInt() ? -1 : (asInt() > r.asInt() ? 1 : 0);
    if (isNumber() && r.isNumber()) {
        const double a = toDouble(), b = r.toDouble();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (isString() && r.isString()) return Text::compare(asString(), r.asString());
    fail("Cannot compare values of different types", *this, r);
}

// The receiver is the item looked for. In an object it is looked up among the keys, not the
// values, and anything but a string is simply not found.
bool Value::isContained(const Value& container) const {
    switch (container.kind()) {
    case Kind::object:
        return isString() && findEntry(container.asObject(), asString()) != nullptr;
    case Kind::string:
        return isString() && Text::contains(container.asString(), asString());
    case Kind::array:
        // Uses the strict operator==, so 1 is not found in [1.0].
        for (const auto& item : container.asArray())
            if (item == *this) return true;
        return false;
    // A missing container counts as empty, whereas the booleans, numbers and callables below raise
    // an error.
    case Kind::null:
    case Kind::undefined:
        return false;
    default:
        throw JinjaError::runtime("'in' operator requires iterable on right side (" +
                                  container.description() + ")");
    }
}

} // namespace Jinja
