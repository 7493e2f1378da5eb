/*
 * Turns template source into nodes once and renders them on demand. The constructor applies the
 * optional whitespace rewrites to a copy of the source, then tokenizes and parses it; render()
 * feeds the stored nodes to the interpreter with a new root environment. Both rewrites are single
 * forward passes that copy the kept stretches into a new string.
 */
#include "Jinja/Template.h"

#include <cstring>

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
    std::size_t i = 0; // a line start
    while (i < s.size()) {
        // Drop the line's leading blanks when a statement or comment tag follows them.
        std::size_t j = i;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
        // An opening brace followed by another brace is not a tag here, so blanks before printed
        // expressions are kept.
        const bool tag = j + 1 < s.size() && s[j] == '{' && (s[j + 1] == '%' || s[j + 1] == '#');
        const std::size_t from = tag ? j : i;
        // The rest of the line with its terminator as written.
        std::size_t k = j, end = 0;
        for (; k < s.size(); ++k) {
            const auto c = static_cast<unsigned char>(s[k]);
            // A cheap filter: these are the only first bytes that lineEndAt can accept. C2 and E2
            // also start ordinary characters, for which it returns 0 and the scan goes on.
            if ((c <= 0x0D && c >= 0x0A) || c == 0xC2 || c == 0xE2)
                if ((end = lineEndAt(s, k))) break;
        }
        out.append(s.substr(from, k + end - from));
        // Always moves forward: either a terminator of at least one byte was found, or k reached
        // the end of the text and end is 0.
        i = k + end;
    }
    return out;
}

std::string Template::trimBlockLineEnds(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t from = 0;
    // Starts at 1 because the test below reads the byte before the brace.
    for (std::size_t i = 1; i < s.size(); ++i) {
        const void* hit = std::memchr(s.data() + i, '}', s.size() - i);
        if (!hit) break;
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
        if (s[i - 1] != '%' && s[i - 1] != '#') continue;
        std::size_t drop = 0;
        // At most one line end goes, so a blank line after a tag survives as one line end. A lone
        // CR is kept.
        if (i + 1 < s.size() && s[i + 1] == '\n') {
            drop = 1;
        } else if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
            drop = 2;
        }
        if (!drop) continue;
        out.append(s.substr(from, i + 1 - from));
        from = i + 1 + drop;
        // Together with the loop's ++i this resumes right after the dropped bytes. With a brace at
        // 1 and LF at 2, from becomes 3 and the search continues at 3.
        i += drop;
    }
    out.append(s.substr(from));
    return out;
}

Template::Template(std::string_view source, Options options, Limits limits) : limits_(limits) {
    std::string text(source);
    // Stripping must come before trimming. Trimming joins the next line to the tag, and its
    // indentation would then no longer be at a line start and would stay in the output.
    if (options.lstripBlocks) text = stripBlockIndentation(text);
    if (options.trimBlocks) text = trimBlockLineEnds(text);
    nodes_ = Parser::parse(Lexer::tokenize(text), limits_);
}

std::string Template::render(const std::unordered_map<std::string, Value>& context,
                             std::shared_ptr<Environment> environment) const {
    ActiveLimits active(limits_);
    if (!environment) environment = Environment::make();
    // The values go into the caller's environment itself, not into the copy made next, so they
    // remain there after the call.
    for (const auto& [name, value] : context) environment->set(name, value);
    const std::shared_ptr<Environment> root = Environment::make(nullptr, environment->variables());
    std::string out;
    out.reserve(1024);
    // Text collects in the local string, so an exception from here discards the partial output.
    Interpreter::interpret(nodes_, *root, out);
    return out;
}

} // namespace Jinja
