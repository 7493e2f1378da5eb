#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Jinja/Environment.h"
#include "Jinja/Error.h"
#include "Jinja/Limits.h"
#include "Jinja/SyntaxTree.h"
#include "Jinja/Value.h"

namespace Jinja {

// A compiled template: compiled once, rendered any number of times, from any thread.
class Template {
public:
    struct Options {
        // Strips blanks and tabs before a statement or comment tag that starts a line.
        bool lstripBlocks = false;
        // Removes the line end right after a statement or comment tag.
        bool trimBlocks = false;
        bool operator==(const Options&) const = default;
    };

    // Throws JinjaError (lexer or parser).
    Template(std::string_view source, Options options, Limits limits = Limits{});

    // Writes the context into `environment` (when given) and renders in a fresh root scope holding
    // a copy of its variables. Throws JinjaError, TemplateException or ControlFlow.
    std::string render(const std::unordered_map<std::string, Value>& context,
                       std::shared_ptr<Environment> environment = nullptr) const;

    const NodeList& nodes() const noexcept { return nodes_; }
    const Limits& limits() const noexcept { return limits_; }

    bool operator==(const Template& other) const { return nodes_ == other.nodes_; }
    std::size_t hash() const { return hashNodes(nodes_); }

    // The two source rewrites of the options, on their own.
    static std::string stripBlockIndentation(std::string_view source);
    static std::string trimBlockLineEnds(std::string_view source);

private:
    NodeList nodes_;
    Limits limits_;
};

} // namespace Jinja
