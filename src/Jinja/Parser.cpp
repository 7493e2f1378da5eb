/*
 * Turns the lexer's token list into a tree of nodes by recursive descent. Parser moves a single
 * cursor forward and never back: parseNode picks text, output, statement or comment, statements
 * gather their bodies through parseNodesUntil, and expressions descend through one method per
 * precedence level, from parseTernary to parsePrimary. Two guards bound the result: Depth counts
 * recursion, and make checks the depth of each expression built, since loops can build deep trees
 * without recursing. Errors leave as JinjaError, except in tryElement, which may take one to mean
 * an absent slice bound.
 */
#include "Jinja/Parser.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <unordered_map>

#include "Jinja/Error.h"

namespace Jinja::Parser {
namespace {

using Kind = Token::Kind;

// Keywords that still serve as plain names where consumeIdentifier asks for one: loop variables,
// macro names, parameters and filters. parsePrimary lists the same kinds by hand, so keep the two
// in step. eof must stay out, because consumeIdentifier then indexes tokens_ without a bounds
// check.
bool allowedAsIdentifier(Kind k) {
    switch (k) {
    case Kind::identifier:
    case Kind::ifKeyword:
    case Kind::forKeyword:
    case Kind::in:
    case Kind::andKeyword:
    case Kind::orKeyword:
    case Kind::notKeyword:
    case Kind::is:
    case Kind::elseKeyword:
    case Kind::set:
    case Kind::breakKeyword:
    case Kind::continueKeyword:
        return true;
    default:
        return false;
    }
}

// After a dot any word is a member name, keywords included (msg.call, x.filter, obj.true).
bool isWord(Kind k) {
    if (allowedAsIdentifier(k)) return true;
    // These words fit after a dot but are refused as plain names: `x.endif` parses, a filter named
    // `endif` does not.
    switch (k) {
    case Kind::boolean:
    case Kind::null:
    case Kind::elif:
    case Kind::endif:
    case Kind::endfor:
    case Kind::endset:
    case Kind::macro:
    case Kind::endmacro:
    case Kind::call:
    case Kind::endcall:
    case Kind::filter:
    case Kind::endfilter:
    case Kind::generation:
    case Kind::endgeneration:
        return true;
    default:
        return false;
    }
}

// Tokens that, right after a finished operand, make parseConcat join the two, as in `"a" "b"`.
// Operator keywords are left out although parsePrimary can read them as names; with ifKeyword
// here, `x if y` would become a concatenation instead of a ternary.
bool isPrimaryStarter(Kind k) {
    switch (k) {
    case Kind::string:
    case Kind::identifier:
    case Kind::number:
    case Kind::boolean:
    case Kind::openParen:
    case Kind::openBracket:
    case Kind::openBrace:
        return true;
    default:
        return false;
    }
}

// Meant for one parse, since cursor, depth count and limit flag are not reset. It holds references
// to the tokens and limits, so both must outlive it; the nodes get their own copies of the token
// strings.
class Parser {
public:
    Parser(const std::vector<Token>& tokens, const Limits& limits) : tokens_(tokens), limits_(limits) {}

    NodeList parseAll() {
        NodeList result;
        result.reserve(tokens_.size() / 3 + 1);
        // The loop ends because parseNode either moves the cursor or throws; eof, the one case
        // that does neither, is caught here first.
        while (current_ < tokens_.size() && tokens_[current_].kind != Kind::eof)
            appendNode(result, parseNode());
        return result;
    }

private:
    // Scope guard that counts one level of recursion while a nested construct is parsed. A pair of
    // parentheses costs two levels, one in parsePrimary and one in parseTernary: with the default
    // of 200, an output expression may open 99 pairs (2 x 99 + 1 = 199).
    struct Depth {
        explicit Depth(Parser& p) : parser(p) {
            if (++parser.depth_ > parser.limits_.maxNestingDepth) {
                // Set before the throw so that tryElement can tell this error from a missing
                // bound. A throwing constructor runs no destructor, so depth_ stays one too high,
                // which does not matter once the error ends the parse.
                parser.limitHit_ = true;
                throw JinjaError::parser("Template nests deeper than " +
                                         std::to_string(parser.limits_.maxNestingDepth) + " levels");
            }
        }
        ~Depth() { --parser.depth_; }
        Parser& parser;
    };

    // Builds every expression node here and checks the finished tree. Depth cannot see chains: `a
    // + a + a` comes from a loop that puts one more level on top of the left operand each round,
    // so the length of such a chain is bounded by this check.
    template <class Payload> Expression make(Payload payload) {
        Expression e = Expression::make(std::move(payload));
        if (e.depth() > limits_.maxExpressionDepth) {
            limitHit_ = true;
            throw JinjaError::parser("Expression nests deeper than " +
                                     std::to_string(limits_.maxExpressionDepth) + " levels");
        }
        return e;
    }

    // Keeps two rules for node lists: no empty text node, and no two text nodes side by side. Text
    // `a` followed by text `b` becomes one node `ab`; a comment or other node between them keeps
    // them apart.
    static void appendNode(NodeList& list, Node node) {
        if (auto* text = std::get_if<Node::Text>(&node.value)) {
            if (!list.empty())
                if (auto* last = std::get_if<Node::Text>(&list.back().value)) {
                    last->text += text->text;
                    return;
                }
            if (text->text.empty()) return;
        }
        list.push_back(std::move(node));
    }

    // Past the end this gives a static eof token, so the rest of the parser can test kind()
    // without asking whether tokens are left.
    const Token& current() const {
        static const Token eofToken{Kind::eof, "", 0};
        return current_ < tokens_.size() ? tokens_[current_] : eofToken;
    }
    Kind kind() const { return current().kind; }
    Kind peekKind(std::size_t ahead) const {
        return current_ + ahead < tokens_.size() ? tokens_[current_ + ahead].kind : Kind::eof;
    }
    void advance() { ++current_; }

    // Returns a copy of the token and steps past it, or throws with the cursor unmoved. Asking for
    // eof always fails.
    Token consume(Kind wanted, const char* message) {
        if (current_ < tokens_.size() && kind() != Kind::eof && kind() == wanted) return tokens_[current_++];
        throw JinjaError::parser(std::string(message) + ". Got " + std::string(caseName(kind())) +
                                 " instead");
    }

    std::string consumeIdentifier() {
        if (!allowedAsIdentifier(kind()))
            throw JinjaError::parser("Expected identifier but found " + std::string(caseName(kind())) + ".");
        return tokens_[current_++].value;
    }

    // Reads one node and leaves the cursor on the first token after it. For a block statement that
    // is behind its end tag.
    Node parseNode() {
        switch (kind()) {
        case Kind::text: {
            Node n{Node::Text{current().value}};
            advance();
            return n;
        }
        case Kind::openExpression: {
            consume(Kind::openExpression, "Expected '{{'.");
            Expression e = parseTernary();
            consume(Kind::closeExpression, "Expected '}}' after expression.");
            return Node{Node::ExpressionNode{std::move(e)}};
        }
        case Kind::openStatement: {
            consume(Kind::openStatement, "Expected '{%'.");
            return Node{Node::StatementNode{parseStatement()}};
        }
        case Kind::comment: {
            Node n{Node::Comment{current().value}};
            advance();
            return n;
        }
        case Kind::eof:
            return Node{Node::Text{""}};
        default:
            throw JinjaError::parser("Unexpected token type: " + std::string(caseName(kind())));
        }
    }

    // Collects a block's body up to, but not including, the `{%` of a tag named in stops, so the
    // caller can see which tag ended it. A wrong end tag is no stop: an `endfor` inside an `if`
    // reaches parseStatement and fails as an unknown statement. Running out of tokens returns
    // normally, so callers must check for the `{%` themselves.
    NodeList parseNodesUntil(std::initializer_list<Kind> stops) {
        NodeList list;
        for (;;) {
            if (current_ >= tokens_.size() || kind() == Kind::eof) return list;
            if (kind() == Kind::openStatement) {
                // Inner blocks need no counting, since parseNode consumes them together with their
                // own end tags.
                const Kind next = peekKind(1);
                for (Kind s : stops)
                    if (s == next) return list;
            }
            appendNode(list, parseNode());
        }
    }

    // The first consume is also what reports an unclosed block, because parseNodesUntil stops
    // silently at eof.
    void consumeEnd(Kind endKind, const char* open, const char* end, const char* close) {
        consume(Kind::openStatement, open);
        consume(endKind, end);
        consume(Kind::closeStatement, close);
    }

    Statement parseStatement() {
        // Held until the end tag is read, so each enclosing block counts as a level for everything
        // inside it.
        Depth depth(*this);
        switch (kind()) {
        case Kind::ifKeyword:
            advance();
            return parseIf();
        case Kind::forKeyword:
            advance();
            return parseFor();
        case Kind::set:
            advance();
            return parseSet();
        case Kind::macro:
            advance();
            return parseMacro();
        case Kind::breakKeyword:
            advance();
            consume(Kind::closeStatement, "Expected '%}' after break.");
            return Statement::make(Stmt::Break{});
        case Kind::continueKeyword:
            advance();
            consume(Kind::closeStatement, "Expected '%}' after continue.");
            return Statement::make(Stmt::Continue{});
        case Kind::call:
            advance();
            return parseCallBlock();
        case Kind::filter:
            advance();
            return parseFilterBlock();
        case Kind::generation:
            advance();
            return parseGeneration();
        default:
            throw JinjaError::parser("Unknown statement: " + current().value);
        }
    }

    // Starts behind the `if` or `elif` keyword and reads through the closing endif. An elif
    // becomes an alternate list holding one nested If, parsed by a recursive call that also
    // consumes the single endif the chain shares. So if a, elif b, else c gives If a, whose
    // alternate is If b, whose alternate is c.
    Statement parseIf() {
        // Needed beside the guard in parseStatement because elif recursion comes straight here. An
        // `if` costs two levels and each elif one more; with the test's own level, a top-level
        // chain fits at most 197 elifs under the default 200.
        Depth depth(*this);
        Expression test = parseTernary();
        consume(Kind::closeStatement, "Expected '%}' after if condition.");
        NodeList body = parseNodesUntil({Kind::elif, Kind::elseKeyword, Kind::endif});
        // The body also ends at eof, and only a `{%` proves that a stop tag follows. After advance
        // the cursor is therefore on elif, else or endif.
        if (kind() != Kind::openStatement) throw JinjaError::parser("Unclosed if statement");
        advance();
        NodeList alternate;
        if (kind() == Kind::elif) {
            advance();
            alternate.push_back(Node{Node::StatementNode{parseIf()}});
        } else if (kind() == Kind::elseKeyword) {
            advance();
            consume(Kind::closeStatement, "Expected '%}' after else.");
            alternate = parseNodesUntil({Kind::endif});
            consumeEnd(Kind::endif, "Expected '{%' for endif.", "Expected 'endif'.",
                       "Expected '%}' after endif.");
        } else {
            consume(Kind::endif, "Expected 'endif'.");
            consume(Kind::closeStatement, "Expected '%}' after endif.");
        }
        return Statement::make(Stmt::If{std::move(test), std::move(body), std::move(alternate)});
    }

    // Reads the names, the iterable, an optional `if` test and an optional else body. One name is
    // stored as a plain string and several as a list: `for x in d` gives the string x, `for k, v
    // in d` the list k, v.
    Statement parseFor() {
        std::vector<std::string> names{consumeIdentifier()};
        while (kind() == Kind::comma) {
            advance();
            names.push_back(consumeIdentifier());
        }
        LoopVar loopVar;
        if (names.size() == 1) {
            loopVar.names = std::move(names[0]);
        } else {
            loopVar.names = std::move(names);
        }
        consume(Kind::in, "Expected 'in' in for loop.");
        // Parsed below ternary level so that an `if` behind the iterable is left for the loop's
        // own test; parseTernary would take `items if x` as a conditional expression. parseFilter
        // also stops at `+` and comparisons, so an iterable that uses them needs parentheses.
        Expression iterable = parseFilter();
        std::optional<Expression> test;
        if (kind() == Kind::ifKeyword) {
            advance();
            test = parseTernary();
        }
        consume(Kind::closeStatement, "Expected '%}' after for loop.");
        NodeList body = parseNodesUntil({Kind::elseKeyword, Kind::endfor});
        if (kind() != Kind::openStatement) throw JinjaError::parser("Unclosed for loop");
        advance();
        NodeList elseBody;
        if (kind() == Kind::elseKeyword) {
            advance();
            consume(Kind::closeStatement, "Expected '%}' after else.");
            elseBody = parseNodesUntil({Kind::endfor});
            consumeEnd(Kind::endfor, "Expected '{%' for endfor.", "Expected 'endfor'.",
                       "Expected '%}' after endfor.");
        } else {
            consume(Kind::endfor, "Expected 'endfor'.");
            consume(Kind::closeStatement, "Expected '%}' after endfor.");
        }
        return Statement::make(Stmt::For{std::move(loopVar), std::move(iterable), std::move(body),
                                         std::move(elseBody), std::move(test)});
    }

    // With `=` the value follows and the body stays empty; without it the value is nullopt and the
    // nodes up to endset form the body. Target and value may each be a bare sequence: `set a, b =
    // 1, 2` has a Tuple on both sides.
    Statement parseSet() {
        Expression target = parseExpressionSequence();
        if (kind() == Kind::equals) {
            advance();
            Expression value = parseExpressionSequence();
            consume(Kind::closeStatement, "Expected '%}' after set statement.");
            return Statement::make(Stmt::Set{std::move(target), std::move(value), {}});
        }
        consume(Kind::closeStatement, "Expected '%}' after set statement.");
        NodeList body = parseNodesUntil({Kind::endset});
        consumeEnd(Kind::endset, "Expected '{%' for endset.", "Expected 'endset'.",
                   "Expected '%}' after endset.");
        return Statement::make(Stmt::Set{std::move(target), std::nullopt, std::move(body)});
    }

    // Adds entries in source order; a repeated key keeps its first place and takes the later
    // value, so `{a: 1, b: 2, a: 3}` becomes a: 3, b: 2. index maps each key to its position in
    // dict, which spares a scan and requires that the two are filled together.
    static void storeEntry(ExpressionDictionary& dict, std::unordered_map<std::string, std::size_t>& index,
                           std::string key, Expression value) {
        const auto found = index.find(key);
        if (found != index.end()) {
            dict[found->second].second = std::move(value);
            return;
        }
        // Must run before the next line: dict.size() is still the new entry's position, and key
        // has not been moved away yet.
        index.emplace(key, dict.size());
        dict.emplace_back(std::move(key), std::move(value));
    }

    // Every parameter name goes into parameters, and one with a default also into defaults: `macro
    // m(a, b=1)` gives parameters a, b and defaults b: 1. A trailing comma is an error, since a
    // name must follow each comma.
    Statement parseMacro() {
        Macro macro;
        macro.name = consumeIdentifier();
        consume(Kind::openParen, "Expected '(' after macro name.");
        std::unordered_map<std::string, std::size_t> index;
        if (kind() != Kind::closeParen) {
            for (;;) {
                std::string name = consumeIdentifier();
                macro.parameters.push_back(name);
                if (kind() == Kind::equals) {
                    advance();
                    storeEntry(macro.defaults, index, std::move(name), parseTernary());
                }
                if (kind() != Kind::comma) break;
                advance();
            }
        }
        consume(Kind::closeParen, "Expected ')' after macro parameters.");
        consume(Kind::closeStatement, "Expected '%}' after macro definition.");
        macro.body = parseNodesUntil({Kind::endmacro});
        consumeEnd(Kind::endmacro, "Expected '{%' for endmacro.", "Expected 'endmacro'.",
                   "Expected '%}' after endmacro.");
        return Statement::make(std::move(macro));
    }

    // In `call(x) f(y)` the list right after the keyword becomes callerArgs and `f(y)` the
    // callable. callerArgs is nullopt without that list but an empty list for `call() f(y)`, so
    // the two forms stay distinct.
    Statement parseCallBlock() {
        std::optional<ExpressionList> callerArgs;
        if (kind() == Kind::openParen) {
            advance();
            callerArgs = parseArguments().first;
            consume(Kind::closeParen, "Expected ')' after caller arguments.");
        }
        Expression callable = parseTernary();
        consume(Kind::closeStatement, "Expected '%}' after call statement.");
        NodeList body = parseNodesUntil({Kind::endcall});
        consumeEnd(Kind::endcall, "Expected '{%' for endcall.", "Expected 'endcall'.",
                   "Expected '%}' after endcall.");
        return Statement::make(Stmt::CallBlock{std::move(callable), std::move(callerArgs), std::move(body)});
    }

    // The filter is parsed as an ordinary expression, so `filter upper` yields an Identifier and
    // `filter replace(a, b)` a Call; the text to be filtered is kept apart as the body.
    Statement parseFilterBlock() {
        Expression filterExpr = parseTernary();
        consume(Kind::closeStatement, "Expected '%}' after filter statement.");
        NodeList body = parseNodesUntil({Kind::endfilter});
        consumeEnd(Kind::endfilter, "Expected '{%' for endfilter.", "Expected 'endfilter'.",
                   "Expected '%}' after endfilter.");
        return Statement::make(Stmt::FilterBlock{std::move(filterExpr), std::move(body)});
    }

    Statement parseGeneration() {
        consume(Kind::closeStatement, "Expected '%}' after generation statement.");
        NodeList body = parseNodesUntil({Kind::endgeneration});
        consumeEnd(Kind::endgeneration, "Expected '{%' for endgeneration.", "Expected 'endgeneration'.",
                   "Expected '%}' after endgeneration.");
        return Statement::make(Stmt::Generation{std::move(body)});
    }

    // ---- expressions

    Expression parseTernary() {
        Depth depth(*this);
        Expression value = parseOr();
        if (kind() != Kind::ifKeyword) return value;
        advance();
        // The test stops below ternary level and the else branch recurses, so conditionals group
        // to the right: `a if b else c if d else e` is `a if b else (c if d else e)`. Without an
        // else, alternate stays nullopt.
        Expression test = parseOr();
        std::optional<Expression> alternate;
        if (kind() == Kind::elseKeyword) {
            advance();
            alternate = parseTernary();
        }
        return make(Expr::Ternary{std::move(value), std::move(test), std::move(alternate)});
    }

    // Loops instead of recursing, as the other binary levels do, so operators of one level group
    // to the left: `a or b or c` is `(a or b) or c`. Taking operands from parseAnd makes `and`
    // bind tighter.
    Expression parseOr() {
        Expression left = parseAnd();
        while (kind() == Kind::orKeyword) {
            advance();
            left = make(Expr::Binary{BinaryOp::orOp, std::move(left), parseAnd()});
        }
        return left;
    }

    Expression parseAnd() {
        Expression left = parseNot();
        while (kind() == Kind::andKeyword) {
            advance();
            left = make(Expr::Binary{BinaryOp::andOp, std::move(left), parseNot()});
        }
        return left;
    }

    // `not` covers a whole comparison: `not a == b` is `not (a == b)`. The guard bounds a run such
    // as `not not not x`, which recurses without passing parseTernary.
    Expression parseNot() {
        if (kind() == Kind::notKeyword) {
            Depth depth(*this);
            advance();
            return make(Expr::Unary{UnaryOp::notOp, parseNot()});
        }
        return parseComparison();
    }

    // Comparisons, membership and tests share one level and group to the left, so `a < b == c`
    // compares the result of `a < b` with c.
    Expression parseComparison() {
        Expression left = parseTerm();
        for (;;) {
            std::optional<BinaryOp> op;
            switch (kind()) {
            case Kind::equal:
                op = BinaryOp::equal;
                break;
            case Kind::notEqual:
                op = BinaryOp::notEqual;
                break;
            case Kind::less:
                op = BinaryOp::less;
                break;
            case Kind::lessEqual:
                op = BinaryOp::lessEqual;
                break;
            case Kind::greater:
                op = BinaryOp::greater;
                break;
            case Kind::greaterEqual:
                op = BinaryOp::greaterEqual;
                break;
            case Kind::in:
                op = BinaryOp::in;
                break;
            default:
                break;
            }
            if (op) {
                advance();
                left = make(Expr::Binary{*op, std::move(left), parseTerm()});
                continue;
            }
            // Both tokens must be there; a `not` without `in` behind it does not continue a
            // comparison and is left to the caller.
            if (kind() == Kind::notKeyword && peekKind(1) == Kind::in) {
                advance();
                advance();
                left = make(Expr::Binary{BinaryOp::notIn, std::move(left), parseTerm()});
                continue;
            }
            if (kind() == Kind::is) {
                advance();
                bool negated = false;
                if (kind() == Kind::notKeyword) {
                    advance();
                    negated = true;
                }
                std::string name;
                if (kind() == Kind::boolean || kind() == Kind::null) {
                    name = current().value;
                    advance();
                } else if (kind() == Kind::identifier) {
                    name = consumeIdentifier();
                } else {
                    throw JinjaError::parser("Expected test name but found " + std::string(caseName(kind())) +
                                             ".");
                }
                ExpressionList args;
                // One argument may follow the name without parentheses: `n is divisibleby 3` gets
                // the argument 3. Other kinds start none, so `x is defined and y` leaves `and` to
                // parseAnd. The bare form ends before a comparison: `n is divisibleby 3 == true`
                // compares the test's result with true.
                switch (kind()) {
                case Kind::string:
                case Kind::number:
                case Kind::boolean:
                case Kind::null:
                case Kind::identifier:
                    args.push_back(parseConcat());
                    break;
                case Kind::openParen:
                    advance();
                    args = parseArguments().first;
                    consume(Kind::closeParen, "Expected ')' after test arguments.");
                    break;
                default:
                    break;
                }
                left = make(Expr::Test{std::move(left), std::move(name), std::move(args), negated});
                continue;
            }
            return left;
        }
    }

    // Concatenation binds tighter than plus and minus, because the operands come from parseConcat:
    // `a + b ~ c` is `a + (b ~ c)`.
    Expression parseTerm() {
        Expression left = parseConcat();
        while (kind() == Kind::plus || kind() == Kind::minus) {
            const BinaryOp op = kind() == Kind::plus ? BinaryOp::add : BinaryOp::subtract;
            advance();
            left = make(Expr::Binary{op, std::move(left), parseConcat()});
        }
        return left;
    }

    Expression parseConcat() {
        Expression left = parseFilter();
        for (;;) {
            // An explicit operator has to be stepped over. For two adjacent operands the cursor
            // must stay, as it is already on the right-hand side.
            if (kind() == Kind::concat) {
                advance();
            } else if (!(current_ < tokens_.size() && kind() != Kind::eof && isPrimaryStarter(kind()))) {
                return left;
            }
            left = make(Expr::Binary{BinaryOp::concat, std::move(left), parseFilter()});
        }
    }

    // A filter applies to the whole product before it, not to the last factor: `a * b | f` is `(a
    // * b) | f`. Each further pipe wraps the result so far, so in `x | f | g` the node of f is the
    // operand of g.
    Expression parseFilter() {
        Expression left = parseFactor();
        while (kind() == Kind::pipe) {
            advance();
            std::string name = consumeIdentifier();
            ExpressionList args;
            KeywordExpressions kwargs;
            if (kind() == Kind::openParen) {
                advance();
                std::tie(args, kwargs) = parseArguments();
                consume(Kind::closeParen, "Expected ')' after filter arguments.");
            }
            left = make(Expr::Filter{std::move(left), std::move(name), std::move(args), std::move(kwargs)});
        }
        return left;
    }

    Expression parseFactor() {
        Expression left = parseExponent();
        for (;;) {
            BinaryOp op;
            switch (kind()) {
            case Kind::multiply:
                op = BinaryOp::multiply;
                break;
            case Kind::divide:
                op = BinaryOp::divide;
                break;
            case Kind::floorDivide:
                op = BinaryOp::floorDivide;
                break;
            case Kind::modulo:
                op = BinaryOp::modulo;
                break;
            default:
                return left;
            }
            advance();
            left = make(Expr::Binary{op, std::move(left), parseExponent()});
        }
    }

    // Groups to the left, so `2 ** 3 ** 2` is `(2 ** 3) ** 2`. A sign belongs to the operand: `-x
    // ** 2` is `(-x) ** 2`.
    Expression parseExponent() {
        Expression left = parseUnary();
        while (kind() == Kind::power) {
            advance();
            left = make(Expr::Binary{BinaryOp::power, std::move(left), parseUnary()});
        }
        return left;
    }

    // The guard counts each sign, because a run like `- - - x` recurses here without passing
    // parseTernary. Accesses bind tighter: `-a.b` negates the member.
    Expression parseUnary() {
        if (kind() == Kind::plus || kind() == Kind::minus) {
            Depth depth(*this);
            const UnaryOp op = kind() == Kind::plus ? UnaryOp::plus : UnaryOp::minus;
            advance();
            return make(Expr::Unary{op, parseUnary()});
        }
        return parseAccess();
    }

    // A failed attempt at an optional slice bound leaves no bound; limit errors still end parsing.
    std::optional<Expression> tryElement() {
        try {
            return parseTernary();
        } catch (const JinjaError&) {
            // Swallowing a limit error would turn "too deep" into a missing bound and go on with a
            // depth count that is too high. After other errors the Depth destructors have already
            // restored the count.
            if (limitHit_) throw;
            return std::nullopt;
        }
    }

    // Applies calls, member names and subscripts from left to right, each wrapping the expression
    // so far: `a.b[0](x)` is a Call on a Member on a Member. The last field of Member is false for
    // a name after a dot and true for an expression in brackets.
    Expression parseAccess() {
        Expression e = parsePrimary();
        for (;;) {
            switch (kind()) {
            case Kind::openParen: {
                advance();
                auto [args, kwargs] = parseArguments();
                consume(Kind::closeParen, "Expected ')' after arguments.");
                e = make(Expr::Call{std::move(e), std::move(args), std::move(kwargs)});
                break;
            }
            case Kind::dot: {
                advance();
                if (!isWord(kind()))
                    throw JinjaError::parser("Expected identifier but found " +
                                             std::string(caseName(kind())) + ".");
                std::string name = current().value;
                advance();
                e = make(Expr::Member{std::move(e), make(Expr::Identifier{std::move(name)}), false});
                break;
            }
            case Kind::openBracket: {
                advance();
                // In `[:5]` parsePrimary refuses the colon without moving past it, so start is
                // empty and the colon is still there for the test below. `[::2]` takes this path
                // for both bounds and then reads the step, which is required after a second colon.
                std::optional<Expression> start = tryElement();
                if (kind() == Kind::colon) {
                    advance();
                    std::optional<Expression> stop = tryElement();
                    std::optional<Expression> step;
                    if (kind() == Kind::colon) {
                        advance();
                        step = parseTernary();
                    }
                    e = make(Expr::Slice{std::move(e), std::move(start), std::move(stop), std::move(step)});
                } else {
                    if (!start) throw JinjaError::parser("Invalid subscript");
                    e = make(Expr::Member{std::move(e), std::move(*start), true});
                }
                consume(Kind::closeBracket, "Expected ']' after index.");
                break;
            }
            default:
                return e;
            }
        }
    }

    // A dot in the text selects a double, anything else a 64-bit integer. An integer out of range
    // throws instead of being adjusted: 9223372036854775807 parses, 9223372036854775808 does not.
    Expression parseNumber(const std::string& text) {
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (text.find('.') != std::string::npos) {
            double d = 0;
            const auto result = std::from_chars(first, last, d);
            // from_chars leaves d unchanged on a range error, so the value is chosen here. A
            // nonzero digit before the dot means overflow, as in 1 with 400 zeros and then `.0`;
            // if the first one comes after 400 zeros behind the dot, the result is 0.
            if (result.ec == std::errc::result_out_of_range) {
                // Plain digits only overflow (to infinity) or underflow (to zero).
                d = text.find_first_of("123456789") < text.find('.') ? std::numeric_limits<double>::infinity()
                                                                     : 0.0;
            } else if (result.ec != std::errc() || result.ptr != last) {
                d = 0.0;
            }
            return make(Expr::Number{d});
        }
        std::int64_t i = 0;
        const auto result = std::from_chars(first, last, i);
        if (result.ec != std::errc() || result.ptr != last)
            throw JinjaError::parser("Integer literal out of range: " + text);
        return make(Expr::Integer{i});
    }

    // Comma-separated elements up to `closer`; a trailing comma is allowed.
    ExpressionList parseElements(Kind closer) {
        ExpressionList items;
        if (kind() == closer) return items;
        for (;;) {
            items.push_back(parseTernary());
            if (kind() != Kind::comma) break;
            advance();
            // The comma is already consumed, so the closer here means it was a trailing one. The
            // closer itself is left for the caller.
            if (kind() == closer) break;
        }
        return items;
    }

    Expression parsePrimary() {
        switch (kind()) {
        case Kind::string: {
            Expression e = make(Expr::String{current().value});
            advance();
            return e;
        }
        case Kind::number: {
            const std::string text = current().value;
            advance();
            return parseNumber(text);
        }
        case Kind::boolean: {
            const bool value = current().value == "true" || current().value == "True";
            advance();
            return make(Expr::Boolean{value});
        }
        case Kind::null:
            advance();
            return make(Expr::Null{});
        // A keyword that gets this far stands where an operand is expected and is read as a
        // variable name. A leading `not` is normally taken by parseNot first, but after `a +` it
        // is a name.
        case Kind::identifier:
        case Kind::andKeyword:
        case Kind::orKeyword:
        case Kind::notKeyword:
        case Kind::in:
        case Kind::is:
        case Kind::ifKeyword:
        case Kind::elseKeyword:
        case Kind::forKeyword:
        case Kind::set:
        case Kind::breakKeyword:
        case Kind::continueKeyword: {
            Expression e = make(Expr::Identifier{current().value});
            advance();
            return e;
        }
        case Kind::multiply: {
            Depth depth(*this);
            advance();
            return make(Expr::Unary{UnaryOp::splat, parsePrimary()});
        }
        // The comma makes the tuple, not the parentheses: `()` is an empty Tuple, `(a)` is just a,
        // and `(a,)` is a Tuple of one.
        case Kind::openParen: {
            Depth depth(*this);
            advance();
            if (kind() == Kind::closeParen) {
                advance();
                return make(Expr::Tuple{});
            }
            Expression first = parseTernary();
            if (kind() == Kind::comma) {
                advance();
                ExpressionList items{std::move(first)};
                ExpressionList rest = parseElements(Kind::closeParen);
                for (auto& e : rest) items.push_back(std::move(e));
                consume(Kind::closeParen, "Expected ')' after tuple.");
                return make(Expr::Tuple{std::move(items)});
            }
            consume(Kind::closeParen, "Expected ')' after expression.");
            return first;
        }
        case Kind::openBracket: {
            Depth depth(*this);
            advance();
            ExpressionList items = parseElements(Kind::closeBracket);
            consume(Kind::closeBracket, "Expected ']' after array literal.");
            return make(Expr::Array{std::move(items)});
        }
        case Kind::openBrace: {
            Depth depth(*this);
            advance();
            ExpressionDictionary entries;
            std::unordered_map<std::string, std::size_t> index;
            if (kind() != Kind::closeBrace) {
                for (;;) {
                    std::string key;
                    // A bare name is stored as the key's text, not looked up as a variable.
                    // Keyword tokens such as `if` are refused here and have to be written as
                    // strings.
                    if (kind() == Kind::identifier) {
                        key = consume(Kind::identifier, "Expected identifier for object key.").value;
                    } else if (kind() == Kind::string) {
                        key = consume(Kind::string, "Expected string literal for object key.").value;
                    } else {
                        throw JinjaError::parser(
                            "Expected string literal or identifier for object key. Got " +
                            std::string(caseName(kind())) + " instead");
                    }
                    consume(Kind::colon, "Expected ':' after object key.");
                    storeEntry(entries, index, std::move(key), parseTernary());
                    if (kind() == Kind::comma) {
                        advance();
                        if (kind() == Kind::closeBrace) break;
                        continue;
                    }
                    break;
                }
            }
            consume(Kind::closeBrace, "Expected '}' after object literal.");
            return make(Expr::Object{std::move(entries)});
        }
        default:
            throw JinjaError::parser("Unexpected token for primary expression: " +
                                     std::string(caseName(kind())));
        }
    }

public:
    // A comma turns the sequence into a Tuple; a single expression comes back unwrapped. Unlike in
    // parentheses, a trailing comma is an error, because parseTernary must find an operand after
    // each comma.
    Expression parseExpressionSequence() {
        Expression first = parseTernary();
        if (kind() != Kind::comma) return first;
        ExpressionList items{std::move(first)};
        while (kind() == Kind::comma) {
            advance();
            items.push_back(parseTernary());
        }
        return make(Expr::Tuple{std::move(items)});
    }

    // Stops at the closing parenthesis and leaves it to the caller. Positional and keyword
    // arguments may be mixed and go to separate containers; a repeated keyword keeps its last
    // value, so `f(a=1, a=2)` passes a as 2.
    std::pair<ExpressionList, KeywordExpressions> parseArguments() {
        ExpressionList args;
        KeywordExpressions kwargs;
        if (kind() == Kind::closeParen) return {std::move(args), std::move(kwargs)};
        for (;;) {
            // The second token decides, since a name alone may also start a positional argument
            // such as `a + 1`.
            if (kind() == Kind::identifier && peekKind(1) == Kind::equals) {
                std::string name = current().value;
                advance();
                advance();
                kwargs.insert_or_assign(std::move(name), parseTernary());
            } else {
                args.push_back(parseTernary());
            }
            if (kind() != Kind::comma) break;
            advance();
        }
        return {std::move(args), std::move(kwargs)};
    }

private:
    const std::vector<Token>& tokens_;
    const Limits& limits_;
    std::size_t current_ = 0;
    int depth_ = 0;
    // Never cleared once set, so a limit error passes through every enclosing tryElement.
    bool limitHit_ = false;
};

} // namespace

// Gives the complete list or throws. A token list without a final eof token is accepted too.
NodeList parse(const std::vector<Token>& tokens, const Limits& limits) {
    return Parser(tokens, limits).parseAll();
}

} // namespace Jinja::Parser
