/*
 * Gives the Jinja syntax tree structural equality, matching hashes, nesting depth, operator
 * spellings and debug text. Hashing runs down the tree: a Node passes to its Statement or
 * Expression, and a statement with a body comes back through hashNodes to the Nodes inside it.
 * Equality and hashing have to agree, so a hash may use only what the matching operator==
 * compares, and the two must be changed together. These walks recurse, so stack use grows with
 * nesting. Enum values index the string tables directly, so each table must keep the order of its
 * enum.
 */
#include "Jinja/SyntaxTree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "Platform/Foundation/HashCombine.h"

namespace Jinja {

namespace {

// The position of a spelling is the numeric value of its UnaryOp, used in both directions below,
// so reordering the table or the enum alone would silently swap operators.
constexpr std::array<std::string_view, 4> unaryRaw{"not", "-", "+", "*"};
// Same rule as unaryRaw. The size is written out, so an extra spelling fails to compile, but a
// missing one leaves an empty string_view at the end without any error.
constexpr std::array<std::string_view, 18> binaryRaw{
    "+", "-", "*", "/", "//", "**", "%", "~", "==", "!=", "<", "<=", ">", ">=", "and", "or", "in", "not in"};

std::size_t hashString(std::string_view s) {
    return std::hash<std::string_view>{}(s);
}

std::size_t hashDouble(double d) {
    // 0.0 and -0.0 compare equal but have different bit patterns, so both are sent to one hash
    // before the bits are used.
    if (d == 0) return 0;
    return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d));
}

std::size_t hashOptional(const std::optional<Expression>& e) {
    // An absent expression gets a fixed nonzero value, while an Expression without data hashes to
    // 0, so the two states stay apart.
    return e ? e->hash() : 0x51ed27;
}

std::size_t hashList(const ExpressionList& list) {
    // Starting from the length makes an empty list hash to 0 and lets the element count take part
    // in the result.
    std::size_t seed = list.size();
    for (const auto& e : list) Platform::hashCombine(seed, e.hash());
    return seed;
}

std::size_t hashKeywords(const KeywordExpressions& map) {
    // Order-independent, so equal sets of pairs hash alike whatever the container's order.
    std::size_t sum = map.size();
    for (const auto& [k, v] : map) {
        // Key and value are mixed into one hash per pair before summing, so that {a: 1, b: 2} and
        // {a: 2, b: 1} do not add up from the same parts.
        std::size_t h = hashString(k);
        Platform::hashCombine(h, v.hash());
        // Addition gives the same total in any order, and unsigned overflow simply wraps around.
        sum += h;
    }
    return sum;
}

// Pairs are folded in one after another as the container yields them, so unlike in hashKeywords
// the result may depend on that order. Dictionaries that compare equal must therefore also iterate
// in the same order.
std::size_t hashDictionary(const ExpressionDictionary& dict) {
    std::size_t seed = dict.size();
    for (const auto& [k, v] : dict) {
        Platform::hashCombine(seed, hashString(k));
        Platform::hashCombine(seed, v.hash());
    }
    return seed;
}

} // namespace

// There is no range check: op must be a declared enumerator, as any other value would read past
// the table. The view refers to a string literal and stays valid for the whole run.
std::string_view rawValue(UnaryOp op) noexcept {
    return unaryRaw[static_cast<std::size_t>(op)];
}
std::string_view rawValue(BinaryOp op) noexcept {
    return binaryRaw[static_cast<std::size_t>(op)];
}

std::optional<UnaryOp> unaryOpFromRawValue(std::string_view text) noexcept {
    for (std::size_t i = 0; i < unaryRaw.size(); ++i)
        if (unaryRaw[i] == text) return static_cast<UnaryOp>(i);
    return std::nullopt;
}

// Finds an exact, case-sensitive match and turns its position into the enum value: "//" is found
// at position 4 and becomes the BinaryOp with value 4. Text that is not in the table, including
// "not", gives nullopt.
std::optional<BinaryOp> binaryOpFromRawValue(std::string_view text) noexcept {
    for (std::size_t i = 0; i < binaryRaw.size(); ++i)
        if (binaryRaw[i] == text) return static_cast<BinaryOp>(i);
    return std::nullopt;
}

// Takes the largest depth() among the direct children and adds one for this level. Children of
// depths 1 and 2 raise d to 2 and give 3; a payload without children leaves d at 0 and gives 1. It
// needs only the payload, so it can run before an Expression is wrapped around it.
int expressionDepth(const ExpressionPayload& payload) noexcept {
    int d = 0;
    auto take = [&d](const Expression& e) { d = std::max(d, e.depth()); };
    auto takeOptional = [&](const std::optional<Expression>& e) {
        if (e) take(*e);
    };
    // Kinds without a branch count as leaves. A new payload type that holds expressions compiles
    // without a branch here, but its children would then be left out of the depth.
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Expr::Array> || std::is_same_v<T, Expr::Tuple>) {
                for (const auto& e : p.items) take(e);
            } else if constexpr (std::is_same_v<T, Expr::Object>) {
                for (const auto& [k, e] : p.entries) take(e);
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                take(p.operand);
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                take(p.left);
                take(p.right);
            } else if constexpr (std::is_same_v<T, Expr::Ternary>) {
                take(p.value);
                take(p.test);
                // An absent alternate adds nothing, as do absent slice bounds below.
                takeOptional(p.alternate);
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                take(p.callee);
                for (const auto& e : p.args) take(e);
                for (const auto& [k, e] : p.kwargs) take(e);
            } else if constexpr (std::is_same_v<T, Expr::Member>) {
                take(p.object);
                take(p.property);
            } else if constexpr (std::is_same_v<T, Expr::Slice>) {
                take(p.value);
                takeOptional(p.start);
                takeOptional(p.stop);
                takeOptional(p.step);
            } else if constexpr (std::is_same_v<T, Expr::Filter>) {
                take(p.operand);
                for (const auto& e : p.args) take(e);
                for (const auto& [k, e] : p.kwargs) take(e);
            } else if constexpr (std::is_same_v<T, Expr::Test>) {
                take(p.operand);
                for (const auto& e : p.args) take(e);
            }
        },
        payload);
    return d + 1;
}

bool Expression::operator==(const Expression& other) const {
    // Sharing the same data settles the answer without walking the tree, and also makes two empty
    // expressions equal. Past the next line both sides are known to have data.
    if (data_ == other.data_) return true;
    if (!data_ || !other.data_) return false;
    // Comparing the variants checks the held alternative first, so payloads of different kinds are
    // unequal whatever they contain.
    return data_->payload == other.data_->payload;
}

std::size_t Expression::hash() const {
    if (!data_) return 0;
    // The alternative's index starts the hash, so an array and a tuple with the same items begin
    // from different seeds even though they share a branch below.
    std::size_t seed = data_->payload.index();
    // A payload type without a branch hashes to its index alone. That still agrees with equality,
    // but all values of such a type would collide.
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Expr::String>) {
                Platform::hashCombine(seed, hashString(p.value));
            } else if constexpr (std::is_same_v<T, Expr::Number>) {
                Platform::hashCombine(seed, hashDouble(p.value));
            } else if constexpr (std::is_same_v<T, Expr::Integer>) {
                Platform::hashCombine(seed, std::hash<std::int64_t>{}(p.value));
            } else if constexpr (std::is_same_v<T, Expr::Boolean>) {
                Platform::hashCombine(seed, p.value ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Expr::Null>) {
            } else if constexpr (std::is_same_v<T, Expr::Array> || std::is_same_v<T, Expr::Tuple>) {
                Platform::hashCombine(seed, hashList(p.items));
            } else if constexpr (std::is_same_v<T, Expr::Object>) {
                Platform::hashCombine(seed, hashDictionary(p.entries));
            } else if constexpr (std::is_same_v<T, Expr::Identifier>) {
                Platform::hashCombine(seed, hashString(p.name));
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                Platform::hashCombine(seed, static_cast<std::size_t>(p.op));
                Platform::hashCombine(seed, p.operand.hash());
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                Platform::hashCombine(seed, static_cast<std::size_t>(p.op));
                Platform::hashCombine(seed, p.left.hash());
                Platform::hashCombine(seed, p.right.hash());
            } else if constexpr (std::is_same_v<T, Expr::Ternary>) {
                Platform::hashCombine(seed, p.value.hash());
                Platform::hashCombine(seed, p.test.hash());
                Platform::hashCombine(seed, hashOptional(p.alternate));
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                Platform::hashCombine(seed, p.callee.hash());
                Platform::hashCombine(seed, hashList(p.args));
                // Keyword arguments are hashed without regard to order, while the positional ones
                // above are hashed as a sequence.
                Platform::hashCombine(seed, hashKeywords(p.kwargs));
            } else if constexpr (std::is_same_v<T, Expr::Member>) {
                Platform::hashCombine(seed, p.object.hash());
                Platform::hashCombine(seed, p.property.hash());
                // The flag keeps two member accesses apart when only computed differs.
                Platform::hashCombine(seed, p.computed ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Expr::Slice>) {
                Platform::hashCombine(seed, p.value.hash());
                Platform::hashCombine(seed, hashOptional(p.start));
                Platform::hashCombine(seed, hashOptional(p.stop));
                Platform::hashCombine(seed, hashOptional(p.step));
            } else if constexpr (std::is_same_v<T, Expr::Filter>) {
                Platform::hashCombine(seed, p.operand.hash());
                Platform::hashCombine(seed, hashString(p.name));
                Platform::hashCombine(seed, hashList(p.args));
                Platform::hashCombine(seed, hashKeywords(p.kwargs));
            } else if constexpr (std::is_same_v<T, Expr::Test>) {
                Platform::hashCombine(seed, p.operand.hash());
                Platform::hashCombine(seed, hashString(p.name));
                Platform::hashCombine(seed, hashList(p.args));
                Platform::hashCombine(seed, p.negated ? 1 : 0);
            }
        },
        data_->payload);
    return seed;
}

bool Macro::operator==(const Macro& o) const {
    return name == o.name && parameters == o.parameters && defaults == o.defaults && body == o.body;
}

// Draws on the same four fields that operator== compares. The defaults go through hashDictionary,
// so their iteration order can matter.
std::size_t Macro::hash() const {
    std::size_t seed = hashString(name);
    // The count goes in before the names, so the length of the parameter list is part of the hash
    // and not only its contents.
    Platform::hashCombine(seed, parameters.size());
    for (const auto& p : parameters) Platform::hashCombine(seed, hashString(p));
    Platform::hashCombine(seed, hashDictionary(defaults));
    Platform::hashCombine(seed, hashNodes(body));
    return seed;
}

namespace Stmt {
bool Program::operator==(const Program& o) const {
    return body == o.body;
}
bool Set::operator==(const Set& o) const {
    return target == o.target && value == o.value && body == o.body;
}
bool If::operator==(const If& o) const {
    return test == o.test && body == o.body && alternate == o.alternate;
}
// The chain stops at the first difference, so loops with different variables are told apart
// without comparing their iterables or bodies.
bool For::operator==(const For& o) const {
    return loopVar == o.loopVar && iterable == o.iterable && body == o.body && elseBody == o.elseBody &&
           test == o.test;
}
bool CallBlock::operator==(const CallBlock& o) const {
    return callable == o.callable && callerArgs == o.callerArgs && body == o.body;
}
bool FilterBlock::operator==(const FilterBlock& o) const {
    return filterExpr == o.filterExpr && body == o.body;
}
bool Generation::operator==(const Generation& o) const {
    return body == o.body;
}
} // namespace Stmt

// Works like Expression::operator==, with shared data as the shortcut, except that data_ points
// straight at the variant and there is no payload member in between.
bool Statement::operator==(const Statement& other) const {
    if (data_ == other.data_) return true;
    if (!data_ || !other.data_) return false;
    return *data_ == *other.data_;
}

std::size_t Statement::hash() const {
    if (!data_) return 0;
    // The index separates statements that share a branch, such as Program and Generation with
    // equal bodies. Statements that match no branch below hash to this index alone.
    std::size_t seed = data_->index();
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Stmt::Program> || std::is_same_v<T, Stmt::Generation>) {
                Platform::hashCombine(seed, hashNodes(p.body));
            } else if constexpr (std::is_same_v<T, Stmt::Set>) {
                Platform::hashCombine(seed, p.target.hash());
                Platform::hashCombine(seed, hashOptional(p.value));
                Platform::hashCombine(seed, hashNodes(p.body));
            } else if constexpr (std::is_same_v<T, Stmt::If>) {
                Platform::hashCombine(seed, p.test.hash());
                Platform::hashCombine(seed, hashNodes(p.body));
                Platform::hashCombine(seed, hashNodes(p.alternate));
            } else if constexpr (std::is_same_v<T, Stmt::For>) {
                // The loop variable is either one name or a list of names. Neither the form nor
                // the count is mixed in, so "x" and a list holding just "x" add the same value; a
                // hash may collide like this, but equality must not rely on it.
                if (const auto* single = std::get_if<std::string>(&p.loopVar.names)) {
                    Platform::hashCombine(seed, hashString(*single));
                } else {
                    for (const auto& n : std::get<std::vector<std::string>>(p.loopVar.names))
                        Platform::hashCombine(seed, hashString(n));
                }
                Platform::hashCombine(seed, p.iterable.hash());
                Platform::hashCombine(seed, hashNodes(p.body));
                Platform::hashCombine(seed, hashNodes(p.elseBody));
                Platform::hashCombine(seed, hashOptional(p.test));
            } else if constexpr (std::is_same_v<T, Macro>) {
                Platform::hashCombine(seed, p.hash());
            } else if constexpr (std::is_same_v<T, Stmt::CallBlock>) {
                Platform::hashCombine(seed, p.callable.hash());
                // An absent argument list gets the fixed value and an empty one gets hashList's 0,
                // so a call block without a list and one with an empty list hash apart here.
                Platform::hashCombine(seed, p.callerArgs ? hashList(*p.callerArgs) : 0x51ed27);
                Platform::hashCombine(seed, hashNodes(p.body));
            } else if constexpr (std::is_same_v<T, Stmt::FilterBlock>) {
                Platform::hashCombine(seed, p.filterExpr.hash());
                Platform::hashCombine(seed, hashNodes(p.body));
            }
        },
        *data_);
    return seed;
}

// kind() must name the alternative that value really holds, because std::get throws
// std::bad_variant_access on a mismatch. The index seed keeps a text and a comment with the same
// characters apart.
std::size_t Node::hash() const {
    std::size_t seed = value.index();
    switch (kind()) {
    case Kind::text:
        Platform::hashCombine(seed, hashString(std::get<Text>(value).text));
        break;
    case Kind::expression:
        Platform::hashCombine(seed, std::get<ExpressionNode>(value).expression.hash());
        break;
    case Kind::statement:
        Platform::hashCombine(seed, std::get<StatementNode>(value).statement.hash());
        break;
    case Kind::comment:
        Platform::hashCombine(seed, hashString(std::get<Comment>(value).text));
        break;
    }
    return seed;
}

// Closes the recursion for statement bodies: each Node may hold a Statement whose hash calls back
// here. An empty list hashes to 0, and otherwise the nodes are folded in list order after the
// count.
std::size_t hashNodes(const NodeList& nodes) {
    std::size_t seed = nodes.size();
    for (const auto& n : nodes) Platform::hashCombine(seed, n.hash());
    return seed;
}

// The names must stand in the order of Expression::Kind, since the value is used as an index
// without a check. The table is static, so the returned view outlives the call.
std::string_view caseName(Expression::Kind kind) noexcept {
    static constexpr std::array<std::string_view, 17> names{
        "string", "number", "integer", "boolean", "null",   "array", "tuple",  "object", "identifier",
        "unary",  "binary", "ternary", "call",    "member", "slice", "filter", "test"};
    return names[static_cast<std::size_t>(kind)];
}

// Follows the order of Statement::Kind. "filter" appears here and among the expression names, so a
// name alone does not tell which of the two enums it came from.
std::string_view caseName(Statement::Kind kind) noexcept {
    static constexpr std::array<std::string_view, 10> names{
        "program", "set", "if", "for", "macro", "break", "continue", "call", "filter", "generation"};
    return names[static_cast<std::size_t>(kind)];
}

std::string_view caseName(Node::Kind kind) noexcept {
    static constexpr std::array<std::string_view, 4> names{"text", "expression", "statement", "comment"};
    return names[static_cast<std::size_t>(kind)];
}

// Builds a nested text of the form kind(contents) by calling itself on the operands. Adding the
// identifier a and the integer 1 gives binary(+, identifier(a), integer(1)). The text is lossy, so
// equal descriptions do not mean equal expressions. Kinds without a branch, such as array, ternary
// or slice, show empty parentheses.
std::string debugDescription(const Expression& e) {
    std::string out(caseName(e.kind()));
    out += '(';
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Expr::String>) {
                // The value is copied between the quotes without escaping, so a quote inside the
                // string appears as it is.
                out += '"' + p.value + '"';
            } else if constexpr (std::is_same_v<T, Expr::Number> || std::is_same_v<T, Expr::Integer>) {
                // std::to_string on a double prints six decimals before C++26, so a very small
                // number can show as zero.
                out += std::to_string(p.value);
            } else if constexpr (std::is_same_v<T, Expr::Boolean>) {
                out += p.value ? "true" : "false";
            } else if constexpr (std::is_same_v<T, Expr::Identifier>) {
                out += p.name;
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                out += std::string(rawValue(p.op)) + ", " + debugDescription(p.operand);
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                out += std::string(rawValue(p.op)) + ", " + debugDescription(p.left) + ", " +
                       debugDescription(p.right);
            } else if constexpr (std::is_same_v<T, Expr::Member>) {
                out += debugDescription(p.object) + ", " + debugDescription(p.property) +
                       (p.computed ? ", computed" : "");
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                // Only the callee is shown, so calls that differ just in their arguments look the
                // same. Filters and tests below leave out their arguments too, and a test also
                // leaves out its negated flag.
                out += debugDescription(p.callee);
            } else if constexpr (std::is_same_v<T, Expr::Filter> || std::is_same_v<T, Expr::Test>) {
                out += debugDescription(p.operand) + ", " + p.name;
            }
        },
        e.data().payload);
    out += ')';
    return out;
}

} // namespace Jinja
