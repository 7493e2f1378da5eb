#include "Jinja/SyntaxTree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

namespace Jinja {

namespace {

constexpr std::array<std::string_view, 4> unaryRaw{"not", "-", "+", "*"};
constexpr std::array<std::string_view, 18> binaryRaw{
    "+", "-", "*", "/", "//", "**", "%", "~", "==", "!=", "<", "<=", ">", ">=", "and", "or", "in", "not in"};

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashString(std::string_view s) {
    return std::hash<std::string_view>{}(s);
}

std::size_t hashDouble(double d) {
    if (d == 0) return 0;
    return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d));
}

std::size_t hashOptional(const std::optional<Expression>& e) {
    return e ? e->hash() : 0x51ed27;
}

std::size_t hashList(const ExpressionList& list) {
    std::size_t seed = list.size();
    for (const auto& e : list) combine(seed, e.hash());
    return seed;
}

std::size_t hashKeywords(const KeywordExpressions& map) {
    // Order-independent, so equal sets of pairs hash alike whatever the container's order.
    std::size_t sum = map.size();
    for (const auto& [k, v] : map) {
        std::size_t h = hashString(k);
        combine(h, v.hash());
        sum += h;
    }
    return sum;
}

std::size_t hashDictionary(const ExpressionDictionary& dict) {
    std::size_t seed = dict.size();
    for (const auto& [k, v] : dict) {
        combine(seed, hashString(k));
        combine(seed, v.hash());
    }
    return seed;
}

} // namespace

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

std::optional<BinaryOp> binaryOpFromRawValue(std::string_view text) noexcept {
    for (std::size_t i = 0; i < binaryRaw.size(); ++i)
        if (binaryRaw[i] == text) return static_cast<BinaryOp>(i);
    return std::nullopt;
}

int expressionDepth(const ExpressionPayload& payload) noexcept {
    int d = 0;
    auto take = [&d](const Expression& e) { d = std::max(d, e.depth()); };
    auto takeOptional = [&](const std::optional<Expression>& e) {
        if (e) take(*e);
    };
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
    if (data_ == other.data_) return true;
    if (!data_ || !other.data_) return false;
    return data_->payload == other.data_->payload;
}

std::size_t Expression::hash() const {
    if (!data_) return 0;
    std::size_t seed = data_->payload.index();
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Expr::String>) {
                combine(seed, hashString(p.value));
            } else if constexpr (std::is_same_v<T, Expr::Number>) {
                combine(seed, hashDouble(p.value));
            } else if constexpr (std::is_same_v<T, Expr::Integer>) {
                combine(seed, std::hash<std::int64_t>{}(p.value));
            } else if constexpr (std::is_same_v<T, Expr::Boolean>) {
                combine(seed, p.value ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Expr::Null>) {
            } else if constexpr (std::is_same_v<T, Expr::Array> || std::is_same_v<T, Expr::Tuple>) {
                combine(seed, hashList(p.items));
            } else if constexpr (std::is_same_v<T, Expr::Object>) {
                combine(seed, hashDictionary(p.entries));
            } else if constexpr (std::is_same_v<T, Expr::Identifier>) {
                combine(seed, hashString(p.name));
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                combine(seed, static_cast<std::size_t>(p.op));
                combine(seed, p.operand.hash());
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                combine(seed, static_cast<std::size_t>(p.op));
                combine(seed, p.left.hash());
                combine(seed, p.right.hash());
            } else if constexpr (std::is_same_v<T, Expr::Ternary>) {
                combine(seed, p.value.hash());
                combine(seed, p.test.hash());
                combine(seed, hashOptional(p.alternate));
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                combine(seed, p.callee.hash());
                combine(seed, hashList(p.args));
                combine(seed, hashKeywords(p.kwargs));
            } else if constexpr (std::is_same_v<T, Expr::Member>) {
                combine(seed, p.object.hash());
                combine(seed, p.property.hash());
                combine(seed, p.computed ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Expr::Slice>) {
                combine(seed, p.value.hash());
                combine(seed, hashOptional(p.start));
                combine(seed, hashOptional(p.stop));
                combine(seed, hashOptional(p.step));
            } else if constexpr (std::is_same_v<T, Expr::Filter>) {
                combine(seed, p.operand.hash());
                combine(seed, hashString(p.name));
                combine(seed, hashList(p.args));
                combine(seed, hashKeywords(p.kwargs));
            } else if constexpr (std::is_same_v<T, Expr::Test>) {
                combine(seed, p.operand.hash());
                combine(seed, hashString(p.name));
                combine(seed, hashList(p.args));
                combine(seed, p.negated ? 1 : 0);
            }
        },
        data_->payload);
    return seed;
}

bool Macro::operator==(const Macro& o) const {
    return name == o.name && parameters == o.parameters && defaults == o.defaults && body == o.body;
}

std::size_t Macro::hash() const {
    std::size_t seed = hashString(name);
    combine(seed, parameters.size());
    for (const auto& p : parameters) combine(seed, hashString(p));
    combine(seed, hashDictionary(defaults));
    combine(seed, hashNodes(body));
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

bool Statement::operator==(const Statement& other) const {
    if (data_ == other.data_) return true;
    if (!data_ || !other.data_) return false;
    return *data_ == *other.data_;
}

std::size_t Statement::hash() const {
    if (!data_) return 0;
    std::size_t seed = data_->index();
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Stmt::Program> || std::is_same_v<T, Stmt::Generation>) {
                combine(seed, hashNodes(p.body));
            } else if constexpr (std::is_same_v<T, Stmt::Set>) {
                combine(seed, p.target.hash());
                combine(seed, hashOptional(p.value));
                combine(seed, hashNodes(p.body));
            } else if constexpr (std::is_same_v<T, Stmt::If>) {
                combine(seed, p.test.hash());
                combine(seed, hashNodes(p.body));
                combine(seed, hashNodes(p.alternate));
            } else if constexpr (std::is_same_v<T, Stmt::For>) {
                if (const auto* single = std::get_if<std::string>(&p.loopVar.names)) {
                    combine(seed, hashString(*single));
                } else {
                    for (const auto& n : std::get<std::vector<std::string>>(p.loopVar.names))
                        combine(seed, hashString(n));
                }
                combine(seed, p.iterable.hash());
                combine(seed, hashNodes(p.body));
                combine(seed, hashNodes(p.elseBody));
                combine(seed, hashOptional(p.test));
            } else if constexpr (std::is_same_v<T, Macro>) {
                combine(seed, p.hash());
            } else if constexpr (std::is_same_v<T, Stmt::CallBlock>) {
                combine(seed, p.callable.hash());
                combine(seed, p.callerArgs ? hashList(*p.callerArgs) : 0x51ed27);
                combine(seed, hashNodes(p.body));
            } else if constexpr (std::is_same_v<T, Stmt::FilterBlock>) {
                combine(seed, p.filterExpr.hash());
                combine(seed, hashNodes(p.body));
            }
        },
        *data_);
    return seed;
}

std::size_t Node::hash() const {
    std::size_t seed = value.index();
    switch (kind()) {
    case Kind::text:
        combine(seed, hashString(std::get<Text>(value).text));
        break;
    case Kind::expression:
        combine(seed, std::get<ExpressionNode>(value).expression.hash());
        break;
    case Kind::statement:
        combine(seed, std::get<StatementNode>(value).statement.hash());
        break;
    case Kind::comment:
        combine(seed, hashString(std::get<Comment>(value).text));
        break;
    }
    return seed;
}

std::size_t hashNodes(const NodeList& nodes) {
    std::size_t seed = nodes.size();
    for (const auto& n : nodes) combine(seed, n.hash());
    return seed;
}

std::string_view caseName(Expression::Kind kind) noexcept {
    static constexpr std::array<std::string_view, 17> names{
        "string", "number", "integer", "boolean", "null",   "array", "tuple",  "object", "identifier",
        "unary",  "binary", "ternary", "call",    "member", "slice", "filter", "test"};
    return names[static_cast<std::size_t>(kind)];
}

std::string_view caseName(Statement::Kind kind) noexcept {
    static constexpr std::array<std::string_view, 10> names{
        "program", "set", "if", "for", "macro", "break", "continue", "call", "filter", "generation"};
    return names[static_cast<std::size_t>(kind)];
}

std::string_view caseName(Node::Kind kind) noexcept {
    static constexpr std::array<std::string_view, 4> names{"text", "expression", "statement", "comment"};
    return names[static_cast<std::size_t>(kind)];
}

std::string debugDescription(const Expression& e) {
    std::string out(caseName(e.kind()));
    out += '(';
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Expr::String>) {
                out += '"' + p.value + '"';
            } else if constexpr (std::is_same_v<T, Expr::Number> || std::is_same_v<T, Expr::Integer>) {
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
