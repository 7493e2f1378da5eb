#pragma once

#include <vector>

#include "Jinja/Lexer.h"
#include "Jinja/Limits.h"
#include "Jinja/SyntaxTree.h"

namespace Jinja::Parser {

// Throws JinjaError.parser, also when the source nests deeper than the limits allow.
NodeList parse(const std::vector<Token>& tokens, const Limits& limits = Limits::defaults());

} // namespace Jinja::Parser
