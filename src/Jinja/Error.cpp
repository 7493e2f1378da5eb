/*
 * Builds the engine's error from a kind and a message, putting a prefix chosen by kind before the
 * text.
 */
#include "Jinja/Error.h"

namespace Jinja {

namespace {
const char* prefix(JinjaError::Kind kind) {
    switch (kind) {
    case JinjaError::Kind::lexer:
        return "Lexer error: ";
    case JinjaError::Kind::parser:
        return "Parser error: ";
    case JinjaError::Kind::runtime:
        return "Runtime error: ";
    case JinjaError::Kind::syntax:
        return "Syntax error: ";
    }
    return "";
}
} // namespace

// The base is initialised before the members, so the message is joined to its prefix before it is
// moved away.
JinjaError::JinjaError(Kind kind, std::string message)
    : Platform::Error(prefix(kind) + message), kind_(kind), message_(std::move(message)) {}

} // namespace Jinja
