/*
 * Renders a parsed template by walking its node tree and appending text to one output string. The
 * entry points open a RenderScope, then render passes nodes to renderNode, which appends text and
 * expression values or hands statements to execute. Expressions are evaluated recursively into
 * Values, and macros and caller() lead from there back into rendering with a buffer of their own.
 * Break and continue travel up as Flow results and turn into a thrown ControlFlow where they must
 * cross an expression. A thread-local state counts call depth, and work is charged along the way,
 * so both need a render to be open first.
 */
#include "Jinja/Interpreter.h"

#include <limits>

#include "Jinja/Builtins.h"
#include "Jinja/Error.h"
#include "Jinja/Limits.h"
#include "Jinja/Text.h"

namespace Jinja::Interpreter {

namespace {

// What a statement leaves behind: loops consume break and continue; where a signal would cross an
// expression (a macro or caller() call) it travels as a thrown ControlFlow instead.
enum class Flow { normal, breakLoop, continueLoop };

// Lives inside the outermost RenderScope of a thread. The limits pointer is taken when that scope
// opens, and callDepth is the number of macro and caller() calls now running.
struct RenderState {
    const Limits* limits;
    int callDepth = 0;
};

thread_local RenderState* state = nullptr;

// Gives a render its counters and its work budget; nested renders on the same thread share the
// outer ones.
class RenderScope {
public:
    // Only the scope that finds no state installs its own and becomes the owner. A nested one
    // leaves the pointer alone, so its calls keep counting on the outer depth.
    RenderScope() : budget_(Limits::active().maxSteps) {
        if (!state) {
            own_.limits = &Limits::active();
            state = &own_;
            owner_ = true;
        }
    }
    // Runs on exceptions too, so a failed render does not leave the thread pointing at a destroyed
    // own_.
    ~RenderScope() {
        if (owner_) state = nullptr;
    }

private:
    Work::Budget budget_;
    RenderState own_{nullptr};
    bool owner_ = false;
};

inline void tick() {
    Work::steps(1);
}

// Checked after the append, so the buffer may overshoot by the last piece before the error is
// raised. A size equal to the limit still passes. Bodies captured for set, filter, macro and
// caller go through the same check on their own buffers as they are rendered.
void checkOutput(const std::string& out) {
    const std::size_t limit = Limits::active().maxOutputBytes;
    if (out.size() > limit)
        throw JinjaError::runtime("Output exceeds the limit of " + std::to_string(limit) + " bytes");
}

// Counts one call for as long as the object lives, so it must be a named local that lasts through
// the whole body of the call.
class CallDepth {
public:
    CallDepth() {
        // With no render open on this thread there is nothing to count in; counted_ stays false
        // and the destructor leaves the counter alone.
        if (!state) return;
        // The test comes before the increment, so a throw here leaves the counter balanced even
        // though the destructor will not run. With a limit of 2, calls made at depths 0 and 1 pass
        // and one made at depth 2 throws.
        if (state->callDepth >= state->limits->maxCallDepth)
            throw JinjaError::runtime("Maximum recursion depth exceeded");
        ++state->callDepth;
        counted_ = true;
    }
    ~CallDepth() {
        if (counted_) --state->callDepth;
    }

private:
    bool counted_ = false;
};

// Needs env to be owned by a shared_ptr, as make() ensures; otherwise shared_from_this throws
// std::bad_weak_ptr. The child shares ownership of env, so the parent outlives it.
std::shared_ptr<Environment> childOf(Environment& env) {
    return Environment::make(env.shared_from_this());
}

Flow render(const NodeList& nodes, Environment& env, std::string& out);
Flow execute(const Statement& statement, Environment& env, std::string& out);

// Does nothing for Flow::normal, so callers can wrap a render in it without testing the result
// first.
void throwFlow(Flow flow) {
    if (flow == Flow::breakLoop) throw ControlFlow(ControlFlow::Kind::breakLoop);
    if (flow == Flow::continueLoop) throw ControlFlow(ControlFlow::Kind::continueLoop);
}

Flow renderNode(const Node& node, Environment& env, std::string& out) {
    tick();
    switch (node.kind()) {
    case Node::Kind::text:
        // The size is charged before the text is copied, so the work is accounted for ahead of the
        // append.
        Work::built(std::get<Node::Text>(node.value).text.size());
        out += std::get<Node::Text>(node.value).text;
        checkOutput(out);
        return Flow::normal;
    case Node::Kind::expression: {
        const Value v = evaluateExpression(std::get<Node::ExpressionNode>(node.value).expression, env);
        v.appendDescription(out);
        checkOutput(out);
        return Flow::normal;
    }
    case Node::Kind::statement:
        return execute(std::get<Node::StatementNode>(node.value).statement, env, out);
    case Node::Kind::comment:
        return Flow::normal;
    }
    return Flow::normal;
}

Flow render(const NodeList& nodes, Environment& env, std::string& out) {
    // The first signal ends the list: later siblings are not rendered, and what was already
    // appended stays in out.
    for (const auto& node : nodes) {
        const Flow flow = renderNode(node, env, out);
        if (flow != Flow::normal) return flow;
    }
    return Flow::normal;
}

// Renders a body that is called like a function (macro, caller): a loop signal leaves it as a
// thrown ControlFlow.
std::string renderCalledBody(const NodeList& nodes, Environment& env) {
    std::string out;
    throwFlow(render(nodes, env, out));
    return out;
}

// Positional arguments with *splat unpacking.
Array evaluateArguments(const ExpressionList& args, Environment& env) {
    Array values;
    values.reserve(args.size());
    for (const auto& arg : args) {
        // A splat is recognised here, before evaluateExpression sees it, because that function
        // rejects the operator. For f(1, *[2, 3]) the result is the flat list 1, 2, 3.
        if (const auto* unary = arg.as<Expr::Unary>(); unary && unary->op == UnaryOp::splat) {
            const Value v = evaluateExpression(unary->operand, env);
            if (!v.isArray()) throw JinjaError::runtime("Cannot unpack non-array value");
            values.insert(values.end(), v.asArray().begin(), v.asArray().end());
            // One short splat can bring in a large array, so the total is checked again after each
            // one; the reserve above counts expressions, not values.
            Limits::checkCollectionSize(values.size());
        } else {
            values.push_back(evaluateExpression(arg, env));
        }
    }
    return values;
}

// Keys are made canonical so that they match parameter names however the template spells them. If
// two keywords reduce to one key, the one visited last wins.
KeywordArguments evaluateKeywords(const KeywordExpressions& kwargs, Environment& env) {
    KeywordArguments values;
    for (const auto& [name, expr] : kwargs) values.insert_or_assign(Text::key(name), evaluateExpression(expr, env));
    return values;
}

// A built-in reads what it is given: its strings byte by byte, its arrays and objects item by item.
// Nested contents are charged where they are walked (comparison, description, coding).
void chargeRead(const Value& v) {
    if (v.isString()) {
        Work::decoded(v.asString().size());
    } else if (v.isArray()) {
        Work::steps(v.asArray().size());
    } else if (v.isObject()) {
        Work::steps(v.asObject().size());
    }
}

void chargeRead(const Array& args, const KeywordArguments& kwargs) {
    // Binding the arguments by name costs about what a few evaluations do.
    Work::steps(8);
    for (const auto& v : args) chargeRead(v);
    for (const auto& [name, v] : kwargs) chargeRead(v);
}

// Functions are charged for reading their arguments; a macro is not, since its body is charged
// node by node as it renders. The env handed on is the calling scope, which callMacro uses as the
// parent of the macro's scope.
Value callValue(const Value& callee, const Array& args, const KeywordArguments& kwargs, Environment& env) {
    if (callee.isFunction()) {
        chargeRead(args, kwargs);
        return callee.asFunction()(args, kwargs, env);
    }
    if (callee.isMacro()) return callMacro(callee.asMacro(), args, kwargs, env);
    throw JinjaError::runtime("Cannot call non-function value");
}

Value applyFilter(const std::string& name, const Array& args, const KeywordArguments& kwargs,
                  Environment& env) {
    chargeRead(args, kwargs);
    // A function visible in the scope chain takes precedence over a built-in filter of the same
    // name. A variable of that name holding something else is passed over, so it does not hide the
    // filter. Callers put the filtered value at args[0].
    if (const Value* inScope = env.find(name); inScope && inScope->isFunction())
        return inScope->asFunction()(args, kwargs, env);
    const auto& table = Filters::builtIn();
    const auto found = table.find(name);
    if (found == table.end()) throw JinjaError::runtime("Unknown filter: " + name);
    return found->second(args, kwargs, env);
}

// Index of the first character of a text and the character count, as byte offsets.
std::int64_t characterCount(const std::string& s, std::vector<std::size_t>& boundaries) {
    // Leaving boundaries empty tells characterAt that characters and bytes coincide. Otherwise the
    // vector holds one offset more than there are characters, the last being the end of the text,
    // hence the minus one below.
    if (Text::isAscii(s)) return static_cast<std::int64_t>(s.size());
    boundaries = Text::graphemeBoundaries(s);
    return static_cast<std::int64_t>(boundaries.size()) - 1;
}

// The index must already lie between 0 and the count, as nothing is checked here. For a text of
// one 1-byte and one 2-byte character the boundaries are 0, 1, 3, so character 1 is the two bytes
// from offset 1. The view points into s and must not outlive it.
std::string_view characterAt(const std::string& s, const std::vector<std::size_t>& boundaries,
                             std::int64_t i) {
    if (boundaries.empty()) return std::string_view(s).substr(static_cast<std::size_t>(i), 1);
    const auto k = static_cast<std::size_t>(i);
    return std::string_view(s).substr(boundaries[k], boundaries[k + 1] - boundaries[k]);
}

// A bound that evaluates to something other than an integer counts as not given, so the slice
// falls back to its default for that end.
std::optional<std::int64_t> intBound(const std::optional<Expression>& e, Environment& env) {
    if (!e) return std::nullopt;
    const Value v = evaluateExpression(*e, env);
    if (v.isInt()) return v.asInt();
    return std::nullopt;
}

Value evaluateSlice(const Expr::Slice& slice, Environment& env) {
    const Value value = evaluateExpression(slice.value, env);
    const std::optional<std::int64_t> start = intBound(slice.start, env);
    const std::optional<std::int64_t> stop = intBound(slice.stop, env);
    // A step that is missing or not an integer leaves 1 in place; only an integer zero is an
    // error, as the walk would never advance.
    std::int64_t step = 1;
    if (slice.step) {
        const Value s = evaluateExpression(*slice.step, env);
        if (s.isInt()) {
            if (s.asInt() == 0) throw JinjaError::runtime("Slice step cannot be zero");
            step = s.asInt();
        }
    }
    if (!value.isArray() && !value.isString()) throw JinjaError::runtime("Slice requires array or string");

    std::vector<std::size_t> boundaries;
    const std::int64_t n = value.isArray() ? static_cast<std::int64_t>(value.asArray().size())
                                           : characterCount(value.asString(), boundaries);
    using Wide = __int128;
    // A negative bound counts from the end: with n = 5, -2 becomes 3. Missing bounds depend on the
    // direction: 0 up to n for a positive step, n - 1 down to an exclusive -1 for a negative one.
    // The 128-bit type keeps extreme 64-bit bounds and steps from overflowing in these sums.
    Wide first = start ? (*start < 0 ? Wide(*start) + n : Wide(*start)) : (step > 0 ? Wide(0) : Wide(n) - 1);
    const Wide last = stop ? (*stop < 0 ? Wide(*stop) + n : Wide(*stop)) : (step > 0 ? Wide(n) : Wide(-1));
    // Jump straight to the first index inside the value: the walk costs the result, not the bounds.
    const Wide s = step;
    Wide end;
    if (step > 0) {
        // Rounds up to whole steps, so the walk keeps its rhythm. With first = -3 and step 2, (3 +
        // 2 - 1) / 2 gives 2 steps, and first becomes 1, as in -3, -1, 1.
        if (first < 0) first += ((-first + s - 1) / s) * s;
        end = last < n ? last : Wide(n);
    } else {
        // The mirror case, walking down. With n = 5, first = 9 and step -2, (5 + 2 - 1) / 2 gives
        // 3 steps, and first becomes 3, as in 9, 7, 5, 3.
        if (first > n - 1) first -= ((first - (n - 1) + (-s) - 1) / (-s)) * (-s);
        end = last > -1 ? last : Wide(-1);
    }
    Array items;
    std::string text;
    for (Wide i = first; step > 0 ? i < end : i > end; i += s) {
        if (i < 0 || i >= n) continue;
        // Each item taken costs a step, so a long slice draws on the work budget in proportion to
        // its result.
        tick();
        if (value.isArray()) {
            items.push_back(value.asArray()[static_cast<std::size_t>(i)]);
        } else {
            text += characterAt(value.asString(), boundaries, static_cast<std::int64_t>(i));
        }
    }
    if (value.isArray()) return Value(std::move(items));
    return Value(std::move(text));
}

// Takes a zero-based index and the full count. For index 0 of 3, index is 1, revindex is 3 and
// revindex0 is 2; on the last element these two are 1 and 0.
Value makeLoopObject(std::int64_t index, std::int64_t count) {
    Object loop;
    loop.updateValue(Value(index + 1), "index");
    loop.updateValue(Value(index), "index0");
    loop.updateValue(Value(index == 0), "first");
    loop.updateValue(Value(index == count - 1), "last");
    loop.updateValue(Value(count), "length");
    loop.updateValue(Value(count - index), "revindex");
    loop.updateValue(Value(count - index - 1), "revindex0");
    loop.updateValue(
        Value::function([index](const Array& args, const KeywordArguments&, Environment&) -> Value {
            if (args.empty()) return Value(std::string());
            // Wraps around the arguments: at index 3 with two arguments, 3 % 2 picks the second.
            // The empty case is handled above because the remainder would divide by zero.
            return args[static_cast<std::size_t>(index % static_cast<std::int64_t>(args.size()))];
        }),
        "cycle");
    return Value(std::move(loop));
}

// A non-null entryValue means the loop runs over an object, with element as the key. A single name
// then receives just the key; a list of names receives key, value, and undefined for the rest.
void bindLoopTarget(const LoopVar& target, Environment& scope, const Value& element,
                    const Value* entryValue) {
    if (const auto* single = std::get_if<std::string>(&target.names)) {
        scope.set(*single, element);
        return;
    }
    const auto& names = std::get<std::vector<std::string>>(target.names);
    for (std::size_t k = 0; k < names.size(); ++k) {
        Value v;
        if (entryValue) {
            v = k == 0 ? element : (k == 1 ? *entryValue : Value::undefined());
        } else if (element.isArray()) {
            // The lengths need not agree: [1, 2] bound to a, b, c leaves c undefined, and surplus
            // elements are ignored.
            if (k < element.asArray().size()) v = element.asArray()[k];
        } else if (element.isString()) {
            if (k == 0) v = element;
        }
        // An element that is neither unpacks to undefined names, so nothing of the previous
        // element leaks into this one.
        scope.set(names[k], std::move(v));
    }
}

// The iterable is evaluated once and kept in a local for the whole loop, so rebinding its variable
// in the body changes neither the elements nor the count.
Flow executeFor(const Stmt::For& loop, Environment& env, std::string& out) {
    const Value iterable = evaluateExpression(loop.iterable, env);
    std::vector<Value> characters;
    std::size_t n;
    if (iterable.isString()) {
        for (auto& c : Text::splitGraphemes(iterable.asString())) characters.emplace_back(std::move(c));
        n = characters.size();
    } else if (iterable.isArray()) {
        n = iterable.asArray().size();
    } else if (iterable.isObject()) {
        n = iterable.asObject().size();
    } else {
        throw JinjaError::runtime("Cannot iterate over non-iterable value");
    }
    // The else body runs in the enclosing scope, so names it sets remain after the loop.
    if (n == 0) return render(loop.elseBody, env, out);

    // One scope serves all iterations: a name set in the body is still there in the next round and
    // disappears when the loop ends. The target names and loop are overwritten each time.
    const std::shared_ptr<Environment> scope = childOf(env);
    const auto count = static_cast<std::int64_t>(n);
    // Returns false only to stop the loop; a continue and a failed test both return true and move
    // on to the next element.
    auto runOne = [&](std::int64_t i, const Value& element, const Value* entryValue) -> bool {
        tick();
        bindLoopTarget(loop.loopVar, *scope, element, entryValue);
        scope->set("loop", makeLoopObject(i, count));
        // The test is evaluated after the target and loop are bound, because it may refer to them.
        if (loop.test && !evaluateExpression(*loop.test, *scope).isTruthy()) return true;
        Flow flow;
        try {
            flow = render(loop.body, *scope, out);
        } catch (const ControlFlow& signal) {
            flow = signal.kind() == ControlFlow::Kind::breakLoop ? Flow::breakLoop : Flow::continueLoop;
        }
        return flow != Flow::breakLoop;
    };
    if (iterable.isString()) {
        for (std::int64_t i = 0; i < count; ++i)
            if (!runOne(i, characters[static_cast<std::size_t>(i)], nullptr)) break;
    } else if (iterable.isArray()) {
        const Array& items = iterable.asArray();
        for (std::int64_t i = 0; i < count; ++i)
            if (!runOne(i, items[static_cast<std::size_t>(i)], nullptr)) break;
    } else {
        std::int64_t i = 0;
        for (const auto& [key, value] : iterable.asObject()) {
            if (!runOne(i++, Value(key), &value)) break;
        }
    }
    // Signals end here: a break has stopped this loop and must not reach an enclosing one.
    return Flow::normal;
}

Flow executeFilterBlock(const Stmt::FilterBlock& block, Environment& env, std::string& out) {
    // The body is rendered into its own buffer because the filter needs the complete text. If a
    // loop signal cuts it short, the partial text is dropped and the filter does not run.
    std::string body;
    const Flow flow = render(block.body, env, body);
    if (flow != Flow::normal) return flow;
    std::string name;
    Array args;
    // A bare name means a filter with no further arguments; in the other form the written
    // arguments follow the body, which stays at args[0].
    if (const auto* identifier = block.filterExpr.as<Expr::Identifier>()) {
        name = identifier->name;
        args.push_back(Value(std::move(body)));
    } else if (const auto* filter = block.filterExpr.as<Expr::Filter>()) {
        name = filter->name;
        args.reserve(filter->args.size() + 1);
        args.push_back(Value(std::move(body)));
        for (const auto& arg : filter->args) args.push_back(evaluateExpression(arg, env));
    } else {
        throw JinjaError::runtime("Invalid filter expression in filter statement");
    }
    applyFilter(name, args, {}, env).appendDescription(out);
    checkOutput(out);
    return Flow::normal;
}

// Renders a call whose callee can render the block's body by calling caller(). Without an argument
// list, the callable itself is evaluated and called with no arguments.
Flow executeCallBlock(const Stmt::CallBlock& block, Environment& env, std::string& out) {
    const Expression* calleeExpr = &block.callable;
    const ExpressionList* argExprs = nullptr;
    const KeywordExpressions* kwargExprs = nullptr;
    if (const auto* call = block.callable.as<Expr::Call>()) {
        calleeExpr = &call->callee;
        argExprs = &call->args;
        kwargExprs = &call->kwargs;
    }
    const Value callee = evaluateExpression(*calleeExpr, env);
    // Holds caller and nothing else, and reaches the callee as its calling environment. The
    // enclosing scope is left unchanged, so caller is not visible there after the block.
    const std::shared_ptr<Environment> callScope = childOf(env);
    // The caller holds its defining scope weakly: a caller() kept beyond its call block cannot
    // keep scopes alive in a cycle; calling it then is an error.
    std::weak_ptr<Environment> defining = env.shared_from_this();
    // The parameters and body are captured by value, so the function does not refer back to the
    // block object. The locked pointer inside keeps the defining scope alive for the length of the
    // call.
    callScope->set("caller",
                   Value::function([defining, params = block.callerArgs, body = block.body](
                                       const Array& args, const KeywordArguments&, Environment&) -> Value {
                       const std::shared_ptr<Environment> scope = defining.lock();
                       if (!scope) throw JinjaError::runtime("caller() used after its call block ended");
                       CallDepth depth;
                       // A fresh scope for each call keeps one call's arguments out of the next.
                       // Its parent is the scope where the block is written, not the macro's, so
                       // the body does not see the macro's local names.
                       const std::shared_ptr<Environment> callerScope = childOf(*scope);
                       if (params) {
                           // Stops at the shorter list: surplus arguments are ignored, and a
                           // parameter without an argument is not bound in this scope.
                           for (std::size_t j = 0; j < params->size() && j < args.size(); ++j) {
                               const auto* name = (*params)[j].as<Expr::Identifier>();
                               if (!name) throw JinjaError::runtime("Caller parameter must be an identifier");
                               callerScope->set(name->name, args[j]);
                           }
                       }
                       return Value(renderCalledBody(body, *callerScope));
                   }));
    // Arguments are evaluated in env rather than callScope, so a caller used among them is the
    // outer one, if there is one.
    const Array args = argExprs ? evaluateArguments(*argExprs, env) : Array{};
    const KeywordArguments kwargs = kwargExprs ? evaluateKeywords(*kwargExprs, env) : KeywordArguments{};
    callValue(callee, args, kwargs, *callScope).appendDescription(out);
    checkOutput(out);
    return Flow::normal;
}

Flow execute(const Statement& statement, Environment& env, std::string& out) {
    switch (statement.kind()) {
    case Statement::Kind::program:
        return render(statement.as<Stmt::Program>()->body, env, out);
    case Statement::Kind::generation:
        return render(statement.as<Stmt::Generation>()->body, env, out);
    case Statement::Kind::ifStmt: {
        const auto& s = *statement.as<Stmt::If>();
        // Branches render in the current scope, with no child made, so a name set inside an if
        // stays visible after it.
        return render(evaluateExpression(s.test, env).isTruthy() ? s.body : s.alternate, env, out);
    }
    case Statement::Kind::set: {
        const auto& s = *statement.as<Stmt::Set>();
        if (s.value) {
            assign(s.target, evaluateExpression(*s.value, env), env);
            return Flow::normal;
        }
        std::string body;
        const Flow flow = render(s.body, env, body);
        // A loop signal inside a set block abandons the assignment, and the target keeps its
        // previous value.
        if (flow != Flow::normal) return flow;
        assign(s.target, Value(std::move(body)), env);
        return Flow::normal;
    }
    case Statement::Kind::forStmt:
        return executeFor(*statement.as<Stmt::For>(), env, out);
    case Statement::Kind::macro: {
        const auto& m = *statement.as<Macro>();
        // The macro becomes an ordinary variable of the current scope when this statement runs, so
        // a call placed earlier in the same template does not find this definition.
        env.set(m.name, Value::macro(m));
        return Flow::normal;
    }
    case Statement::Kind::breakStmt:
        return Flow::breakLoop;
    case Statement::Kind::continueStmt:
        return Flow::continueLoop;
    case Statement::Kind::call:
        return executeCallBlock(*statement.as<Stmt::CallBlock>(), env, out);
    case Statement::Kind::filter:
        return executeFilterBlock(*statement.as<Stmt::FilterBlock>(), env, out);
    }
    return Flow::normal;
}

// Square brackets evaluate the property and index with the result; a dot needs a plain name. A dot
// on a value that is neither a string nor an object gives undefined instead of an error.
Value evaluateMember(const Expr::Member& member, Environment& env) {
    const Value object = evaluateExpression(member.object, env);
    if (member.computed) return evaluateComputedMember(object, evaluateExpression(member.property, env));
    const auto* identifier = member.property.as<Expr::Identifier>();
    if (!identifier) throw JinjaError::runtime("Property access requires identifier");
    // A string's methods read the whole string.
    if (object.isString()) chargeRead(object);
    if (object.isString()) return PropertyMembers::evaluateStringProperty(object, identifier->name);
    if (object.isObject()) return PropertyMembers::evaluateObjectProperty(object, identifier->name);
    return Value::undefined();
}

} // namespace

// Works on a fresh root filled with a copy of the environment's own variables, so names the
// template sets do not appear in the caller's environment.
std::string interpret(const NodeList& nodes, const Environment& environment) {
    const std::shared_ptr<Environment> root = Environment::make(nullptr, environment.variables());
    std::string out;
    out.reserve(1024);
    interpret(nodes, *root, out);
    return out;
}

// Renders directly in env, so names the template sets remain there afterwards. A signal that
// reached the top becomes an exception, and the text produced before it is already in out.
void interpret(const NodeList& nodes, Environment& env, std::string& out) {
    RenderScope scope;
    throwFlow(render(nodes, env, out));
}

void interpretNode(const Node& node, Environment& env, std::string& out) {
    RenderScope scope;
    throwFlow(renderNode(node, env, out));
}

void executeStatementWithOutput(const Statement& statement, Environment& env, std::string& out) {
    RenderScope scope;
    throwFlow(execute(statement, env, out));
}

// Charges one step per expression node and opens no RenderScope itself, relying on an entry point
// for that. Operands are evaluated from left to right, as the separate statements below ensure.
Value evaluateExpression(const Expression& expression, Environment& env) {
    tick();
    const ExpressionPayload& payload = expression.data().payload;
    switch (expression.kind()) {
    case Expression::Kind::string:
        return Value(std::get<Expr::String>(payload).value);
    case Expression::Kind::number:
        return Value(std::get<Expr::Number>(payload).value);
    case Expression::Kind::integer:
        return Value(std::get<Expr::Integer>(payload).value);
    case Expression::Kind::boolean:
        return Value(std::get<Expr::Boolean>(payload).value);
    case Expression::Kind::null:
        return Value::null();
    case Expression::Kind::array:
    // Tuples become array values, so indexing, unpacking and iteration treat both alike.
    case Expression::Kind::tuple: {
        const ExpressionList& items = expression.kind() == Expression::Kind::array
                                          ? std::get<Expr::Array>(payload).items
                                          : std::get<Expr::Tuple>(payload).items;
        Array values;
        values.reserve(items.size());
        for (const auto& item : items) values.push_back(evaluateExpression(item, env));
        return Value(std::move(values));
    }
    case Expression::Kind::object: {
        Object entries;
        for (const auto& [key, expr] : std::get<Expr::Object>(payload).entries)
            entries.updateValue(evaluateExpression(expr, env), key);
        return Value(std::move(entries));
    }
    case Expression::Kind::identifier: {
        // An unknown name evaluates to undefined and is not an error at this point.
        const Value* v = env.find(std::get<Expr::Identifier>(payload).name);
        return v ? *v : Value::undefined();
    }
    case Expression::Kind::unary: {
        const auto& unary = std::get<Expr::Unary>(payload);
        // Call arguments have their splats taken out by evaluateArguments, so one that arrives
        // here stands elsewhere, such as in an array literal or a filter's arguments.
        if (unary.op == UnaryOp::splat)
            throw JinjaError::runtime("Unpacking operator can only be used in function calls");
        return evaluateUnaryValue(unary.op, evaluateExpression(unary.operand, env));
    }
    case Expression::Kind::binary: {
        const auto& binary = std::get<Expr::Binary>(payload);
        Value left = evaluateExpression(binary.left, env);
        // The right side is evaluated only when it decides the result, and the result is the
        // operand itself, not a boolean: a or b yields a when a is truthy.
        if (binary.op == BinaryOp::andOp)
            return left.isTruthy() ? evaluateExpression(binary.right, env) : left;
        if (binary.op == BinaryOp::orOp)
            return left.isTruthy() ? left : evaluateExpression(binary.right, env);
        return evaluateBinaryValues(binary.op, left, evaluateExpression(binary.right, env));
    }
    case Expression::Kind::ternary: {
        const auto& ternary = std::get<Expr::Ternary>(payload);
        if (evaluateExpression(ternary.test, env).isTruthy()) return evaluateExpression(ternary.value, env);
        // A conditional without an else part yields null when its test fails, not undefined.
        return ternary.alternate ? evaluateExpression(*ternary.alternate, env) : Value::null();
    }
    case Expression::Kind::call: {
        const auto& call = std::get<Expr::Call>(payload);
        const Value callee = evaluateExpression(call.callee, env);
        const Array args = evaluateArguments(call.args, env);
        const KeywordArguments kwargs = evaluateKeywords(call.kwargs, env);
        return callValue(callee, args, kwargs, env);
    }
    case Expression::Kind::member:
        return evaluateMember(std::get<Expr::Member>(payload), env);
    case Expression::Kind::slice:
        return evaluateSlice(std::get<Expr::Slice>(payload), env);
    case Expression::Kind::filter: {
        const auto& filter = std::get<Expr::Filter>(payload);
        Array args;
        args.reserve(filter.args.size() + 1);
        // The operand goes first, since filters and tests expect their subject at args[0] and the
        // written arguments after it.
        args.push_back(evaluateExpression(filter.operand, env));
        for (const auto& arg : filter.args) args.push_back(evaluateExpression(arg, env));
        const KeywordArguments kwargs = evaluateKeywords(filter.kwargs, env);
        return applyFilter(filter.name, args, kwargs, env);
    }
    case Expression::Kind::test: {
        const auto& test = std::get<Expr::Test>(payload);
        Array args;
        args.reserve(test.args.size() + 1);
        args.push_back(evaluateExpression(test.operand, env));
        for (const auto& arg : test.args) args.push_back(evaluateExpression(arg, env));
        // The comparison flips the result only for a negated test: true with negated set gives
        // false, and without it stays true.
        return Value(evaluateTest(test.name, args, env) != test.negated);
    }
    }
    return Value::undefined();
}

bool evaluateTest(const std::string& name, const Array& args, Environment& env) {
    chargeRead(args, {});
    // As with filters, a function in scope wins over the built-in test of that name, and other
    // kinds of value are ignored.
    if (const Value* inScope = env.find(name); inScope && inScope->isFunction()) {
        const Value result = inScope->asFunction()(args, {}, env);
        // A function from the scope may return any kind of value, so a non-boolean result is
        // reduced to its truth value.
        return result.isBoolean() ? result.asBool() : result.isTruthy();
    }
    const auto& table = Tests::builtIn();
    const auto found = table.find(name);
    if (found == table.end()) throw JinjaError::runtime("Unknown test: " + name);
    return found->second(args, {}, env);
}

Value evaluateUnaryValue(UnaryOp op, const Value& operand) {
    switch (op) {
    case UnaryOp::notOp:
        return Value(!operand.isTruthy());
    case UnaryOp::minus:
        if (operand.isInt()) {
            // The smallest 64-bit integer has no positive counterpart, as the range ends one short
            // of it, and negating it would be undefined behaviour in C++.
            if (operand.asInt() == std::numeric_limits<std::int64_t>::min())
                throw JinjaError::runtime("Integer overflow in negation (" + operand.description() + ")");
            return Value(-operand.asInt());
        }
        if (operand.isDouble()) return Value(-operand.asDouble());
        throw JinjaError::runtime("Cannot negate non-numeric value");
    case UnaryOp::plus:
        if (operand.isNumber()) return operand;
        throw JinjaError::runtime("Cannot apply unary plus to non-numeric value");
    case UnaryOp::splat:
        break;
    }
    throw JinjaError::runtime("Unpacking operator can only be used in function calls");
}

// Takes operands that are already evaluated, so it cannot skip the right side. The and and or
// cases just choose between two values; evaluateExpression settles those operators itself and does
// not reach them here.
Value evaluateBinaryValues(BinaryOp op, const Value& left, const Value& right) {
    switch (op) {
    case BinaryOp::add:
        return left.add(right);
    case BinaryOp::subtract:
        return left.subtract(right);
    case BinaryOp::multiply:
        return left.multiply(right);
    case BinaryOp::divide:
        return left.divide(right);
    case BinaryOp::floorDivide:
        return left.floorDivide(right);
    case BinaryOp::power:
        return left.power(right);
    case BinaryOp::modulo:
        return left.modulo(right);
    case BinaryOp::concat:
        return left.concatenate(right);
    case BinaryOp::equal:
        return Value(left.isEquivalent(right));
    case BinaryOp::notEqual:
        return Value(!left.isEquivalent(right));
    case BinaryOp::less:
        return Value(left.compare(right) < 0);
    case BinaryOp::lessEqual:
        return Value(left.compare(right) <= 0);
    case BinaryOp::greater:
        return Value(left.compare(right) > 0);
    case BinaryOp::greaterEqual:
        return Value(left.compare(right) >= 0);
    case BinaryOp::in:
        return Value(left.isContained(right));
    case BinaryOp::notIn:
        return Value(!left.isContained(right));
    case BinaryOp::andOp:
        return left.isTruthy() ? right : left;
    case BinaryOp::orOp:
        return left.isTruthy() ? left : right;
    }
    return Value::undefined();
}

// Strings are indexed by character and arrays by position, both with an integer key; objects need
// a string key. Other pairings and missing entries give undefined instead of throwing.
Value evaluateComputedMember(const Value& container, const Value& key) {
    if (container.isString() && key.isInt()) {
        std::vector<std::size_t> boundaries;
        const std::int64_t n = characterCount(container.asString(), boundaries);
        std::int64_t i = key.asInt();
        // Negative indexes count from the end: with n = 5, -1 becomes 4, while -6 becomes -1 and
        // is rejected by the next check.
        if (i < 0) i += n;
        if (i < 0 || i >= n) return Value::undefined();
        return Value(characterAt(container.asString(), boundaries, i));
    }
    if (container.isArray() && key.isInt()) {
        const auto n = static_cast<std::int64_t>(container.asArray().size());
        std::int64_t i = key.asInt();
        if (i < 0) i += n;
        if (i < 0 || i >= n) return Value::undefined();
        return container.asArray()[static_cast<std::size_t>(i)];
    }
    if (container.isObject() && key.isString()) {
        if (const Value* v = findEntry(container.asObject(), key.asString())) return *v;
    }
    return Value::undefined();
}

void assign(const Expression& target, const Value& value, Environment& env) {
    if (const auto* identifier = target.as<Expr::Identifier>()) {
        // Writes to the current scope only, so an outer variable of the same name is hidden, not
        // changed.
        env.set(identifier->name, value);
        return;
    }
    if (const auto* tuple = target.as<Expr::Tuple>()) {
        if (!value.isArray())
            throw JinjaError::runtime("Cannot unpack non-array value for tuple assignment.");
        const Array& items = value.asArray();
        // The lengths must match exactly, and this is tested before the first write, so a mismatch
        // here assigns none of this tuple's names.
        if (items.size() != tuple->items.size())
            throw JinjaError::runtime("Tuple assignment mismatch: " + std::to_string(tuple->items.size()) +
                                      " variables and " + std::to_string(items.size()) + " values.");
        // Recursion lets targets nest: a, (b, c) set from [1, [2, 3]] gives a = 1, b = 2 and c =
        // 3.
        for (std::size_t k = 0; k < items.size(); ++k) assign(tuple->items[k], items[k], env);
        return;
    }
    if (const auto* member = target.as<Expr::Member>()) {
        const Value object = evaluateExpression(member->object, env);
        std::string key;
        if (member->computed) {
            const Value k = evaluateExpression(member->property, env);
            if (!k.isString()) throw JinjaError::runtime("Computed property key must be a string");
            key = k.asString();
        } else {
            const auto* name = member->property.as<Expr::Identifier>();
            if (!name) throw JinjaError::runtime("Property assignment requires identifier");
            key = name->name;
        }
        if (!object.isObject()) return;
        // The object is changed in a copy, which then has to replace the original under its name.
        Object updated = object.asObject();
        updated.updateValue(value, key);
        // Uses the chain so that the copy lands in the scope that holds the object. An object
        // defined at the root and updated inside a loop is replaced at the root, and the change
        // outlives the loop's scope.
        if (const auto* owner = member->object.as<Expr::Identifier>())
            env.setInChain(owner->name, Value(std::move(updated)));
        return;
    }
    throw JinjaError::runtime("Invalid target for assignment: " + debugDescription(target));
}

// The macro's scope hangs below the calling scope, not the one that defined it, so the body can
// read variables visible at the call. Binding order decides who wins: defaults, then positional
// arguments, then keywords.
Value callMacro(const Macro& macro, const Array& args, const KeywordArguments& kwargs, Environment& env) {
    CallDepth depth;
    const std::shared_ptr<Environment> scope = childOf(env);
    if (const Value* caller = env.find("caller"); caller && !caller->isUndefined())
        scope->set("caller", *caller);
    // Defaults are evaluated anew on each call and inside the new scope, so one can refer to names
    // already bound there.
    for (const auto& [name, expr] : macro.defaults) scope->set(name, evaluateExpression(expr, env));
    for (std::size_t i = 0; i < macro.parameters.size(); ++i) {
        const std::string& name = macro.parameters[i];
        // Without a positional argument the name is rebound to what it already resolves to, which
        // is its default if it has one. Arguments beyond the parameter list are ignored.
        scope->set(name, i < args.size() ? args[i] : (*scope)[name]);
    }
    // Comes last so that keywords override: with b defaulting to 2, a call passing b=5 sets b to
    // 2, keeps it in the parameter loop, and ends with 5. Keywords that match no parameter still
    // become variables of the body.
    for (const auto& [key, value] : kwargs) scope->set(key, value);
    return Value(renderCalledBody(macro.body, *scope));
}

} // namespace Jinja::Interpreter
