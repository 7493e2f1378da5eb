#include "Jinja/Template.h"

#include "Jinja/Interpreter.h"
#include "Jinja/Lexer.h"
#include "Jinja/Parser.h"

namespace Jinja {

namespace {

// Length of the line terminator at `i` (CR LF counts as one), or 0.
std::size_t lineEndAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == 0x0B || c == 0x0C) return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2; // NEL
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
        return 3; // LS, PS
    return 0;
}

} // namespace

std::string Template::stripBlockIndentation(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i <= s.size()) {
        // At a line start: drop its blanks when a statement or comment tag follows them.
        std::size_t j = i;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
        const bool tag = j + 1 < s.size() && s[j] == '{' && (s[j + 1] == '%' || s[j + 1] == '#');
        std::size_t k = tag ? j : i;
        // Copy the rest of the line with its terminator as written.
        for (;;) {
            if (k >= s.size()) {
                out.append(s.substr(tag ? j : i));
                return out;
            }
            const std::size_t end = lineEndAt(s, k);
            if (end) {
                out.append(s.substr(tag ? j : i, k + end - (tag ? j : i)));
                i = k + end;
                break;
            }
            ++k;
        }
    }
    return out;
}

std::string Template::trimBlockLineEnds(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if ((s[i] == '%' || s[i] == '#') && i + 1 < s.size() && s[i + 1] == '}') {
            out += '}';
            ++i;
            if (i + 1 < s.size() && s[i + 1] == '\n') {
                ++i;
            } else if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
                i += 2;
            }
        }
    }
    return out;
}

Template::Template(std::string_view source, Options options, Limits limits) : limits_(limits) {
    std::string text(source);
    if (options.lstripBlocks) text = stripBlockIndentation(text);
    if (options.trimBlocks) text = trimBlockLineEnds(text);
    nodes_ = Parser::parse(Lexer::tokenize(text), limits_);
}

std::string Template::render(const std::unordered_map<std::string, Value>& context,
                             std::shared_ptr<Environment> environment) const {
    ActiveLimits active(limits_);
    if (!environment) environment = Environment::make();
    for (const auto& [name, value] : context) environment->variables().insert_or_assign(name, value);
    const std::shared_ptr<Environment> root = Environment::make(nullptr, environment->variables());
    std::string out;
    out.reserve(1024);
    Interpreter::interpret(nodes_, *root, out);
    return out;
}

} // namespace Jinja
