#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Jinja/Environment.h"
#include "Jinja/SyntaxTree.h"
#include "Jinja/Value.h"

// The tree-walking interpreter. Renders run on the caller's thread, within Limits::active():
// evaluation steps, output size and macro call depth are counted per render.
namespace Jinja::Interpreter {

// Renders in a fresh root scope holding a copy of `environment`'s own variables.
std::string interpret(const NodeList& nodes, const Environment& environment);
void interpret(const NodeList& nodes, Environment& env, std::string& out);
void interpretNode(const Node& node, Environment& env, std::string& out);
void executeStatementWithOutput(const Statement& statement, Environment& env, std::string& out);

Value evaluateExpression(const Expression& expression, Environment& env);
bool evaluateTest(const std::string& name, const Array& args, Environment& env);
Value evaluateUnaryValue(UnaryOp op, const Value& operand);
Value evaluateBinaryValues(BinaryOp op, const Value& left, const Value& right);
Value evaluateComputedMember(const Value& container, const Value& key);

void assign(const Expression& target, const Value& value, Environment& env);
Value callMacro(const Macro& macro, const Array& args, const KeywordArguments& kwargs, Environment& env);

} // namespace Jinja::Interpreter
