/*
 * Holds a parsed template as a tree of expressions, statements and nodes. Expression::make and
 * Statement::make store a payload struct in a std::variant behind a shared pointer, and kind() and
 * as() read it back through the variant's index, so each enum and its variant must keep the same
 * order. The tree closes on itself through NodeList: a Node can hold a Statement, whose payload
 * can hold a list of Nodes. That is why the types are forward declared and then defined in the
 * order their members need, with Node near the end.
 */
#pragma once

// The syntax tree: immutable values shared through reference-counted boxes, with structural
// equality and hashing. Every expression knows its depth, so the parser can refuse trees that
// would make evaluation, comparison or destruction recurse too deeply.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Jinja {

enum class UnaryOp { notOp, minus, plus, splat };
enum class BinaryOp {
    add,
    subtract,
    multiply,
    divide,
    floorDivide,
    power,
    modulo,
    concat,
    equal,
    notEqual,
    less,
    lessEqual,
    greater,
    greaterEqual,
    andOp,
    orOp,
    in,
    notIn
};

std::string_view rawValue(UnaryOp op) noexcept;
std::string_view rawValue(BinaryOp op) noexcept;
std::optional<UnaryOp> unaryOpFromRawValue(std::string_view text) noexcept;
std::optional<BinaryOp> binaryOpFromRawValue(std::string_view text) noexcept;

class Expression;
struct Node;
class Statement;
using NodeList = std::vector<Node>;
using ExpressionList = std::vector<Expression>;
// Keyword arguments: compared as sets of pairs, kept sorted by name.
using KeywordExpressions = std::map<std::string, Expression>;
// Object literals and macro defaults: keys unique, in the order they were first written.
using ExpressionDictionary = std::vector<std::pair<std::string, Expression>>;

// A handle on a shared, immutable expression.
class Expression {
public:
    // The order repeats the alternatives of ExpressionPayload, because kind() casts the variant
    // index to this enum. Expr::Number is alternative 1 and so reads as number; a case inserted
    // here alone would shift the kinds after it.
    enum class Kind {
        string,
        number,
        integer,
        boolean,
        null,
        array,
        tuple,
        object,
        identifier,
        unary,
        binary,
        ternary,
        call,
        member,
        slice,
        filter,
        test
    };
    // Left incomplete here because its payload holds Expressions by value. shared_ptr accepts an
    // incomplete type, and the inline bodies that look inside follow the definition of Data.
    struct Data;

    template <class Payload> static Expression make(Payload payload);

    Kind kind() const noexcept;
    int depth() const noexcept;
    const Data& data() const noexcept { return *data_; }
    template <class Payload> const Payload* as() const noexcept;

    bool operator==(const Expression& other) const;
    std::size_t hash() const;

private:
    // Null in a default-constructed handle until make() fills it. The accessors dereference it
    // without a check, so they need a handle that came from make().
    std::shared_ptr<const Data> data_;
};

namespace Expr {
// Compared byte for byte, unlike Text::equal, so two canonically equivalent spellings make
// different nodes.
struct String {
    std::string value;
    bool operator==(const String&) const = default;
};
// The defaulted comparison follows IEEE rules: 0.0 equals -0.0, so both have to hash alike, and a
// NaN differs even from itself.
struct Number {
    double value;
    bool operator==(const Number&) const = default;
};
// A separate alternative from Number: the literals 1 and 1.0 are different payloads and do not
// compare equal as variants.
struct Integer {
    std::int64_t value;
    bool operator==(const Integer&) const = default;
};
struct Boolean {
    bool value;
    bool operator==(const Boolean&) const = default;
};
struct Null {
    bool operator==(const Null&) const = default;
};
struct Array {
    ExpressionList items;
    bool operator==(const Array&) const = default;
};
// Same shape as Array but its own type, so the variant index alone keeps a tuple apart from an
// array with the same items.
struct Tuple {
    ExpressionList items;
    bool operator==(const Tuple&) const = default;
};
// The entries are a vector, so equality depends on order: a:1, b:2 differs from b:2, a:1, whereas
// keyword arguments in a map would compare equal.
struct Object {
    ExpressionDictionary entries;
    bool operator==(const Object&) const = default;
};
struct Identifier {
    std::string name;
    bool operator==(const Identifier&) const = default;
};
struct Unary {
    UnaryOp op;
    Expression operand;
    bool operator==(const Unary&) const = default;
};
struct Binary {
    BinaryOp op;
    Expression left;
    Expression right;
    bool operator==(const Binary&) const = default;
};
struct Ternary {
    Expression value;
    Expression test;
    std::optional<Expression> alternate;
    bool operator==(const Ternary&) const = default;
};
struct Call {
    Expression callee;
    ExpressionList args;
    KeywordExpressions kwargs;
    bool operator==(const Call&) const = default;
};
struct Member {
    Expression object;
    Expression property;
    bool computed;
    bool operator==(const Member&) const = default;
};
// An absent bound is an empty optional, which differs from a bound that is present and holds
// Expr::Null.
struct Slice {
    Expression value;
    std::optional<Expression> start;
    std::optional<Expression> stop;
    std::optional<Expression> step;
    bool operator==(const Slice&) const = default;
};
struct Filter {
    Expression operand;
    std::string name;
    ExpressionList args;
    KeywordExpressions kwargs;
    bool operator==(const Filter&) const = default;
};
struct Test {
    Expression operand;
    std::string name;
    ExpressionList args;
    bool negated;
    bool operator==(const Test&) const = default;
};
} // namespace Expr

using ExpressionPayload =
    std::variant<Expr::String, Expr::Number, Expr::Integer, Expr::Boolean, Expr::Null, Expr::Array,
                 Expr::Tuple, Expr::Object, Expr::Identifier, Expr::Unary, Expr::Binary, Expr::Ternary,
                 Expr::Call, Expr::Member, Expr::Slice, Expr::Filter, Expr::Test>;

struct Expression::Data {
    ExpressionPayload payload;
    int depth;
};

// Called by make() for each new expression. The children are finished handles by then and already
// carry their own depth.
int expressionDepth(const ExpressionPayload& payload) noexcept;

template <class Payload> Expression Expression::make(Payload payload) {
    Expression e;
    ExpressionPayload p(std::move(payload));
    // Measured before the payload is moved into Data; afterwards p would be left in a moved-from
    // state. Storing the result makes depth() a plain read.
    const int d = expressionDepth(p);
    e.data_ = std::make_shared<const Data>(Data{std::move(p), d});
    return e;
}

inline Expression::Kind Expression::kind() const noexcept {
    return static_cast<Kind>(data_->payload.index());
}
inline int Expression::depth() const noexcept {
    return data_->depth;
}
// Returns null when the payload is of another type. The pointer leads into the shared data, so it
// is valid while some handle still holds that data.
template <class Payload> const Payload* Expression::as() const noexcept {
    return std::get_if<Payload>(&data_->payload);
}

// The target(s) of a for loop.
struct LoopVar {
    // The form counts as well as the names: the string x has index 0 and a one-element vector with
    // x has index 1, so isTuple() is true for the second and the two are unequal.
    std::variant<std::string, std::vector<std::string>> names; // single, tuple
    bool isTuple() const noexcept { return names.index() == 1; }
    bool operator==(const LoopVar&) const = default;
};

// A macro: the payload of the macro statement and of a macro value.
struct Macro {
    std::string name;
    std::vector<std::string> parameters;
    ExpressionDictionary defaults;
    NodeList body;
    // Not defaulted in the class, because comparing body needs a complete Node and Node is defined
    // further down. The Stmt types that hold a NodeList are handled the same way.
    bool operator==(const Macro&) const;
    std::size_t hash() const;
};

namespace Stmt {
struct Program {
    NodeList body;
    bool operator==(const Program&) const;
};
struct Set {
    Expression target;
    std::optional<Expression> value;
    NodeList body;
    bool operator==(const Set&) const;
};
struct If {
    Expression test;
    NodeList body;
    NodeList alternate;
    bool operator==(const If&) const;
};
struct For {
    LoopVar loopVar;
    Expression iterable;
    NodeList body;
    NodeList elseBody;
    std::optional<Expression> test;
    bool operator==(const For&) const;
};
struct Break {
    bool operator==(const Break&) const = default;
};
struct Continue {
    bool operator==(const Continue&) const = default;
};
struct CallBlock {
    Expression callable;
    // An empty optional and a present but empty list are different values and compare unequal.
    std::optional<ExpressionList> callerArgs;
    NodeList body;
    bool operator==(const CallBlock&) const;
};
struct FilterBlock {
    Expression filterExpr;
    NodeList body;
    bool operator==(const FilterBlock&) const;
};
struct Generation {
    NodeList body;
    bool operator==(const Generation&) const;
};
} // namespace Stmt

using StatementPayload = std::variant<Stmt::Program, Stmt::Set, Stmt::If, Stmt::For, Macro, Stmt::Break,
                                      Stmt::Continue, Stmt::CallBlock, Stmt::FilterBlock, Stmt::Generation>;

class Statement {
public:
    // Same order as StatementPayload, because kind() casts the index. Macro sits fifth in both
    // lists although it is declared outside Stmt; moving it in one means moving it in the other.
    enum class Kind {
        program,
        set,
        ifStmt,
        forStmt,
        macro,
        breakStmt,
        continueStmt,
        call,
        filter,
        generation
    };
    template <class Payload> static Statement make(Payload payload) {
        Statement s;
        s.data_ = std::make_shared<const StatementPayload>(std::move(payload));
        return s;
    }
    Kind kind() const noexcept { return static_cast<Kind>(data_->index()); }
    const StatementPayload& payload() const noexcept { return *data_; }
    template <class Payload> const Payload* as() const noexcept { return std::get_if<Payload>(data_.get()); }
    bool operator==(const Statement& other) const;
    std::size_t hash() const;

private:
    // As in Expression, null until make() sets it, and kind(), payload() and operator overloads
    // rely on a handle that was made. Copies of a handle share one payload.
    std::shared_ptr<const StatementPayload> data_;
};

struct Node {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct ExpressionNode {
        Expression expression;
        bool operator==(const ExpressionNode&) const = default;
    };
    struct StatementNode {
        Statement statement;
        bool operator==(const StatementNode&) const = default;
    };
    // The text takes part in the defaulted equality, so node lists that differ in nothing but a
    // comment are unequal.
    struct Comment {
        std::string text;
        bool operator==(const Comment&) const = default;
    };
    // Follows the order of the alternatives in value, since kind() casts the index: text is 0,
    // comment is 3.
    enum class Kind { text, expression, statement, comment };

    std::variant<Text, ExpressionNode, StatementNode, Comment> value;

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    bool operator==(const Node&) const = default;
    std::size_t hash() const;
};

// Template::hash() returns this next to an equality on the same lists, so lists that compare equal
// must give the same hash.
std::size_t hashNodes(const NodeList& nodes);

// Case names as messages and the coded form print them.
std::string_view caseName(Expression::Kind kind) noexcept;
std::string_view caseName(Statement::Kind kind) noexcept;
std::string_view caseName(Node::Kind kind) noexcept;

// A readable rendering of an expression ("identifier(x)", "integer(1)"), for messages.
std::string debugDescription(const Expression& expression);

} // namespace Jinja
