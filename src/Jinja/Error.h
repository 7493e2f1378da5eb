#pragma once

#include <optional>
#include <string>

#include "Platform/Foundation/Error.h"

namespace Jinja {

// The engine's one error type. `what()` and `localizedDescription()` are the description
// ("Runtime error: ..."); `message()` is the text without its prefix.
class JinjaError : public Platform::Error {
public:
    enum class Kind { lexer, parser, runtime, syntax };

    JinjaError(Kind kind, std::string message);

    static JinjaError lexer(std::string message) { return {Kind::lexer, std::move(message)}; }
    static JinjaError parser(std::string message) { return {Kind::parser, std::move(message)}; }
    static JinjaError runtime(std::string message) { return {Kind::runtime, std::move(message)}; }
    static JinjaError syntax(std::string message) { return {Kind::syntax, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    std::string errorDescription() const { return what(); }

private:
    Kind kind_;
    std::string message_;
};

// Thrown by the template's own raise_exception(); not a JinjaError, so a host can tell a
// template's deliberate refusal from an engine failure.
class TemplateException : public Platform::Error {
public:
    explicit TemplateException(std::optional<std::string> message = std::nullopt)
        : Platform::Error(message ? *message : std::string("Template raised an exception")),
          message_(std::move(message)) {}
    const std::optional<std::string>& message() const noexcept { return message_; }

private:
    std::optional<std::string> message_;
};

// A break or continue that no loop caught; leaves render() only when written outside any loop.
class ControlFlow : public Platform::Error {
public:
    enum class Kind { breakLoop, continueLoop };
    explicit ControlFlow(Kind kind)
        : Platform::Error(kind == Kind::breakLoop ? "break outside of a loop" : "continue outside of a loop"),
          kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    bool operator==(const ControlFlow& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

} // namespace Jinja
