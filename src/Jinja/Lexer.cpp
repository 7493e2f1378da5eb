/*
 * Turns template source into a list of tokens. The source first passes through preprocess, which
 * carries out the whitespace control of dashed delimiters as plain text rewrites, so the reader
 * needs no rule for them. Reader then scans the rewritten text once from left to right, switching
 * between text and tag mode as it emits openers and closers, with a brace depth that decides
 * whether }} ends an expression. Input that cannot be read ends in JinjaError::lexer rather than a
 * partial list.
 */
#include "Jinja/Lexer.h"

#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "Jinja/Error.h"
#include "Jinja/Text.h"
#include "Platform/Foundation/Utf8.h"

namespace Jinja {

// The enumerator's numeric value is the index, so the names must stand in the declaration order of
// Token::Kind. A new kind needs its entry at the same place and a larger array size; the index is
// not bounds-checked. The returned view points at a string literal and stays valid for the whole
// run.
std::string_view caseName(Token::Kind kind) noexcept {
    static constexpr std::array<std::string_view, 61> names{"text",
                                                            "openExpression",
                                                            "closeExpression",
                                                            "openStatement",
                                                            "closeStatement",
                                                            "string",
                                                            "number",
                                                            "boolean",
                                                            "null",
                                                            "identifier",
                                                            "openParen",
                                                            "closeParen",
                                                            "openBracket",
                                                            "closeBracket",
                                                            "openBrace",
                                                            "closeBrace",
                                                            "comma",
                                                            "dot",
                                                            "colon",
                                                            "pipe",
                                                            "equals",
                                                            "plus",
                                                            "minus",
                                                            "multiply",
                                                            "divide",
                                                            "floorDivide",
                                                            "power",
                                                            "modulo",
                                                            "concat",
                                                            "equal",
                                                            "notEqual",
                                                            "less",
                                                            "lessEqual",
                                                            "greater",
                                                            "greaterEqual",
                                                            "and",
                                                            "or",
                                                            "not",
                                                            "in",
                                                            "notIn",
                                                            "is",
                                                            "if",
                                                            "else",
                                                            "elif",
                                                            "endif",
                                                            "for",
                                                            "endfor",
                                                            "set",
                                                            "endset",
                                                            "macro",
                                                            "endmacro",
                                                            "break",
                                                            "continue",
                                                            "call",
                                                            "endcall",
                                                            "filter",
                                                            "endfilter",
                                                            "generation",
                                                            "endgeneration",
                                                            "comment",
                                                            "eof"};
    return names[static_cast<std::size_t>(kind)];
}

namespace Lexer {
namespace {

using Kind = Token::Kind;

// Built on the first call and then shared; the keys are views of literals and need no owner.
// Lookup is case-sensitive: true and True are both listed, while TRUE stays an identifier. The
// pair "not in" has no entry and comes out as two tokens.
const std::unordered_map<std::string_view, Kind>& keywords() {
    static const std::unordered_map<std::string_view, Kind> table{
        {"if", Kind::ifKeyword},
        {"else", Kind::elseKeyword},
        {"elif", Kind::elif},
        {"endif", Kind::endif},
        {"for", Kind::forKeyword},
        {"endfor", Kind::endfor},
        {"in", Kind::in},
        {"not", Kind::notKeyword},
        {"and", Kind::andKeyword},
        {"or", Kind::orKeyword},
        {"is", Kind::is},
        {"set", Kind::set},
        {"endset", Kind::endset},
        {"macro", Kind::macro},
        {"endmacro", Kind::endmacro},
        {"true", Kind::boolean},
        {"false", Kind::boolean},
        {"null", Kind::null},
        {"none", Kind::null},
        {"break", Kind::breakKeyword},
        {"continue", Kind::continueKeyword},
        {"call", Kind::call},
        {"endcall", Kind::endcall},
        {"filter", Kind::filter},
        {"endfilter", Kind::endfilter},
        {"generation", Kind::generation},
        {"endgeneration", Kind::endgeneration},
        {"True", Kind::boolean},
        {"False", Kind::boolean},
        {"None", Kind::null},
    };
    return table;
}

// The operator spelled by one or two characters.
std::optional<Kind> operatorKind(std::string_view op) {
    // The view must not be empty, since op[0] is read below. A two-character mismatch answers
    // nothing, so the caller can retry with the first character alone: <- gives nothing, then <
    // gives less.
    if (op.size() == 2) {
        const char a = op[0], b = op[1];
        if (a == '/' && b == '/') return Kind::floorDivide;
        if (a == '*' && b == '*') return Kind::power;
        // The operators left to test all end in =. For += the switch finds no match, so it reads
        // as plus followed by equals.
        if (b != '=') return std::nullopt;
        switch (a) {
        case '=':
            return Kind::equal;
        case '!':
            return Kind::notEqual;
        case '<':
            return Kind::lessEqual;
        case '>':
            return Kind::greaterEqual;
        default:
            return std::nullopt;
        }
    }
    // A lone ! has no entry here; it counts as an operator just as part of !=.
    switch (op[0]) {
    case '+':
        return Kind::plus;
    case '-':
        return Kind::minus;
    case '*':
        return Kind::multiply;
    case '/':
        return Kind::divide;
    case '%':
        return Kind::modulo;
    case '~':
        return Kind::concat;
    case '<':
        return Kind::less;
    case '>':
        return Kind::greater;
    case '=':
        return Kind::equals;
    case '|':
        return Kind::pipe;
    default:
        return std::nullopt;
    }
}

// One decoded code point with its size in bytes, so that a scan can both test it and step past it.
struct Scalar {
    char32_t value;
    std::size_t length;
};

Scalar scalarAt(std::string_view text, std::size_t i) {
    // The decoder sees the bytes from i to the end of the text, so i must lie below text.size()
    // and at the start of a scalar.
    const auto step =
        Platform::Utf8::decode(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
    return {step.scalar, step.length};
}

// Reports the byte length whether or not the scalar is whitespace, so the pointer must not be
// null. Callers need it to step over whitespace wider than one byte.
bool whitespaceAt(std::string_view text, std::size_t i, std::size_t* length) {
    const Scalar s = scalarAt(text, i);
    *length = s.length;
    return Text::isWhitespace(s.value);
}

// Returns text.size() when whitespace runs to the end, a position that substr and compare accept
// without throwing.
std::size_t skipWhitespace(std::string_view text, std::size_t i) {
    std::size_t length;
    while (i < text.size() && whitespaceAt(text, i, &length)) i += length;
    return i;
}

// Start of the scalar that ends at `end` (end > 0).
std::size_t scalarStartBefore(std::string_view text, std::size_t end) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so the walk back stops at a lead byte. The
    // cap of four bytes bounds it on malformed input.
    std::size_t s = end - 1;
    while (s > 0 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80 && end - s < 4) --s;
    return s;
}

// Two string_views have no operator+, so the result is built here with a single reservation.
std::string joined(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}

// The next occurrence of a dashed delimiter ("-%}" or "{%-"), found through its dash, which is
// rarer in templates than braces.
std::size_t findDashed(std::string_view text, std::string_view pattern, std::size_t from) {
    const std::size_t dash = pattern.find('-');
    // d tracks the dash itself, which lies 2 bytes into {%- and 0 bytes into -%}. Adding that
    // offset keeps a match from starting before `from`.
    for (std::size_t d = from + dash; d < text.size();) {
        const void* hit = std::memchr(text.data() + d, '-', text.size() - d);
        if (!hit) return std::string_view::npos;
        d = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        // A dash outside a delimiter, such as the minus in a - b, fails the comparison, and the
        // scan resumes one byte later.
        if (d >= dash && text.compare(d - dash, pattern.size(), pattern) == 0) return d - dash;
        ++d;
    }
    return std::string_view::npos;
}

// "-X\s*" -> "X"
std::string rewriteCloser(std::string_view text, std::string_view closer) {
    const std::string pattern = joined("-", closer);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t q = findDashed(text, pattern, from);
        if (q == std::string_view::npos) break;
        out.append(text.substr(from, q - from));
        out.append(closer);
        // Trims the text after the tag; whitespace ahead of the dash has already been copied. With
        // "a -%}  b", q is 2, the pattern ends at 5 and whitespace at 7, which gives "a %}b".
        from = skipWhitespace(text, q + pattern.size());
    }
    out.append(text.substr(from));
    return out;
}

// The input from start up to and including the opener's dash gives way to replacement.
struct OpenerMatch {
    std::size_t start;
    std::string replacement;
};

// Finds the dashed openers left to right without overlap. `match` sees an opener at q and the
// start x of the whitespace run before it (not reaching below the end of the previous match,
// `limit`); it answers where the match starts and what replaces the text up to the dash.
template <class Match>
std::string rewriteDashedOpeners(std::string_view text, std::string_view opener, Match match) {
    const std::string pattern = joined(opener, "-");
    std::string out;
    out.reserve(text.size());
    // emitted marks how much input has been dealt with, limit is the floor for the walk back, and
    // search is where the next opener is sought. After a match all three sit just past the dash;
    // after a refusal search alone moves, so the refused opener is copied through unchanged.
    std::size_t emitted = 0, limit = 0, search = 0;
    for (;;) {
        const std::size_t q = findDashed(text, pattern, search);
        if (q == std::string_view::npos) break;
        std::size_t x = q, length;
        // Moves by whole scalars, so multi-byte whitespace is not split. For "a  {%-", q is 3 and
        // x ends at 1.
        while (x > limit) {
            const std::size_t s = scalarStartBefore(text, x);
            if (!whitespaceAt(text, s, &length)) break;
            x = s;
        }
        if (std::optional<OpenerMatch> m = match(q, x, limit)) {
            // The start must not lie below emitted, or the unsigned length would wrap round. The
            // callbacks ensure this by not reaching below limit.
            out.append(text.substr(emitted, m->start - emitted));
            out.append(m->replacement);
            emitted = limit = search = q + pattern.size();
        } else {
            search = q + 1;
        }
    }
    out.append(text.substr(emitted));
    return out;
}

// "\{\s+<opener>-" -> "{ <opener>"
std::string rewriteBraceBeforeOpener(std::string_view text, std::string_view opener) {
    return rewriteDashedOpeners(
        text, opener, [&](std::size_t q, std::size_t x, std::size_t limit) -> std::optional<OpenerMatch> {
            // The space in the replacement keeps the brace apart from the opener; joined, {{%
            // would read as {{ followed by %. Whatever whitespace stood between them, the result
            // holds one plain space.
            if (x < q && x > limit && text[x - 1] == '{') return OpenerMatch{x - 1, joined("{ ", opener)};
            return std::nullopt;
        });
}

// "([^\{])\s*<opener>-" -> "$1<opener>"
std::string rewriteBeforeOpener(std::string_view text, std::string_view opener) {
    return rewriteDashedOpeners(
        text, opener, [&](std::size_t q, std::size_t x, std::size_t limit) -> std::optional<OpenerMatch> {
            std::size_t length;
            // For "a  {%-", s is 0 and x is 1, so the match runs from the a to the dash and leaves
            // "a{%".
            if (x > limit) {
                // The character before the whitespace is kept, unless it is a brace.
                const std::size_t s = scalarStartBefore(text, x);
                if (text[s] != '{')
                    return OpenerMatch{s, std::string(text.substr(s, x - s)) + std::string(opener)};
            }
            // Reached at the start of the text, right after the previous match, or behind a brace.
            // Two newlines and {%- at the start of the text become one newline and {%.
            if (x < q) {
                // Else the match starts with the first whitespace character it may use, which it keeps.
                whitespaceAt(text, x, &length);
                return OpenerMatch{x, joined(text.substr(x, length), opener)};
            }
            // With neither whitespace nor a usable character in front, the dash stays. A text that
            // begins with {%- is such a case, and rewriteOpenerAtStart takes it up.
            return std::nullopt;
        });
}

// "^\s*<opener>-" -> "<opener>"
std::string rewriteOpenerAtStart(std::string text, std::string_view opener) {
    const std::size_t x = skipWhitespace(text, 0);
    // compare accepts x equal to text.size(), so an empty or all-whitespace text passes through
    // unchanged. When this runs after rewriteBeforeOpener, a dashed opener still to be found here
    // stands at offset 0, as that pass consumes the ones with whitespace before them.
    if (text.compare(x, opener.size(), opener) == 0 && x + opener.size() < text.size() &&
        text[x + opener.size()] == '-') {
        text.replace(0, x + opener.size() + 1, opener);
    }
    return text;
}

// Single-use scanner over text it does not own, which must outlive it; tokens hold their own
// copies. i_ is a byte offset while position_ counts characters as cursor_ delimits them, so a
// two-byte é moves them by 2 and 1. Code that consumes input must move both, or the positions in
// later tokens and errors drift.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text), cursor_(text) {}

    std::vector<Token> run() {
        std::vector<Token> tokens;
        // A guess of one token per four bytes, to limit regrowth; a wrong guess does not affect
        // the result.
        tokens.reserve(text_.size() / 4 + 1);
        while (i_ < text_.size()) {
            // Whitespace separates tokens inside a tag but is content in text mode. Skipping it
            // can reach the end of the input, hence the second bounds check; a tag cut off there
            // is followed by eof rather than an error.
            if (inTag_) {
                skipTagWhitespace();
                if (i_ >= text_.size()) break;
            }
            const std::size_t before = i_;
            Token token = extractToken();
            if (i_ <= before) // every token covers at least one character
                throw JinjaError::lexer("Unexpected character at position " + std::to_string(token.position));
            switch (token.kind) {
            case Kind::text:
                if (token.value.empty()) continue;
                break;
            case Kind::openExpression:
            case Kind::openStatement:
                inTag_ = true;
                // Braces are counted afresh for each tag, so an imbalance does not carry over into
                // the next one.
                depth_ = 0;
                break;
            case Kind::closeExpression:
            case Kind::closeStatement:
                inTag_ = false;
                break;
            // In {{ {'a': {'b': 1}} }} the depth is 2 at the first }}, which therefore becomes two
            // closing braces, and 0 at the last, which ends the expression.
            case Kind::openBrace:
                ++depth_;
                break;
            case Kind::closeBrace:
                --depth_;
                break;
            default:
                break;
            }
            tokens.push_back(std::move(token));
        }
        // Empty input yields just this token. Its position is the character count of the whole
        // text.
        tokens.push_back(Token{Kind::eof, "", position_});
        return tokens;
    }

private:
    // End of the character at `at`.
    std::size_t next(std::size_t at) { return cursor_.next(at); }

    // Whether the character at `at` is exactly the ASCII character `c`.
    bool isChar(std::size_t at, char c) { return at < text_.size() && text_[at] == c && next(at) == at + 1; }

    // Steps over a whole character, however many bytes it has, and counts it as one.
    void advanceChar() {
        i_ = next(i_);
        ++position_;
    }

    // Four bytes hold the longest UTF-8 scalar, so this slice is enough to classify the next
    // character.
    void skipTagWhitespace() {
        while (i_ < text_.size() && Text::isWhitespace(Text::firstScalar(text_.substr(i_, 4)))) advanceChar();
    }

    // chars serves as both byte and character count, which holds because callers pass ASCII
    // delimiters already checked to be one byte per character. The token is built first, as it
    // needs the old offset and position.
    Token make(Kind kind, std::size_t chars) {
        Token t{kind, std::string(text_.substr(i_, chars)), position_};
        i_ += chars;
        position_ += static_cast<std::int64_t>(chars);
        return t;
    }

    // Both symbols must be characters of their own, so a brace with a combining mark attached does
    // not open a tag. At the end of the text isChar answers false instead of reading on.
    bool isOpenerAt(std::size_t at) {
        return isChar(at, '{') && (isChar(at + 1, '{') || isChar(at + 1, '%') || isChar(at + 1, '#'));
    }

    Token extractToken() {
        // Openers are tested before the mode, so a comment is recognised inside a tag as well as
        // in text.
        if (isChar(i_, '{')) {
            if (isChar(i_ + 1, '{')) return make(Kind::openExpression, 2);
            if (isChar(i_ + 1, '%')) return make(Kind::openStatement, 2);
            if (isChar(i_ + 1, '#')) return extractComment();
        }
        if (!inTag_) return extractText();
        // With {{ {'a': 1}}} the first } is met at depth 1 and becomes a closing brace; the
        // remaining two then match here.
        if (depth_ == 0 && isChar(i_, '}') && isChar(i_ + 1, '}')) return make(Kind::closeExpression, 2);
        // Must come before the operator tests, which would take the % as modulo. Unlike }}, it
        // closes the tag at whatever brace depth.
        if (isChar(i_, '%') && isChar(i_ + 1, '}')) return make(Kind::closeStatement, 2);

        const std::size_t end = next(i_);
        const std::string_view c = text_.substr(i_, end - i_);
        if (c.size() == 1) {
            switch (c[0]) {
            case '(':
                return make(Kind::openParen, 1);
            case ')':
                return make(Kind::closeParen, 1);
            case '[':
                return make(Kind::openBracket, 1);
            case ']':
                return make(Kind::closeBracket, 1);
            case '{':
                return make(Kind::openBrace, 1);
            case '}':
                return make(Kind::closeBrace, 1);
            case ',':
                return make(Kind::comma, 1);
            case '.':
                return make(Kind::dot, 1);
            case ':':
                return make(Kind::colon, 1);
            case '|':
                return make(Kind::pipe, 1);
            default:
                break;
            }
            // The longer operator goes first, or // would come out as two divide tokens.
            if (end < text_.size() && next(end) == end + 1)
                if (const auto kind = operatorKind(text_.substr(i_, 2))) return make(*kind, 2);
            if (const auto kind = operatorKind(c)) return make(*kind, 1);
            if (c[0] == '\'' || c[0] == '"') return extractString(c[0]);
            if (c[0] >= '0' && c[0] <= '9') return extractNumber();
        }
        // Multi-byte characters reach this point too, so a name may start with a letter outside
        // ASCII. ASCII digits were taken above and cannot start one.
        const char32_t first = Text::firstScalar(c);
        if (first == '_' || Text::isLetter(first)) return extractIdentifier();
        throw JinjaError::lexer("Unexpected character '" + std::string(c) + "' at position " +
                                std::to_string(position_));
    }

    // extractToken calls this outside a tag, once it has ruled out an opener, so at least one
    // character is taken. A single { or a stray }} does not end the text.
    Token extractText() {
        const std::size_t start = i_;
        const std::int64_t startPosition = position_;
        while (i_ < text_.size() && !isOpenerAt(i_)) advanceChar();
        return Token{Kind::text, std::string(text_.substr(start, i_ - start)), startPosition};
    }

    Token extractComment() {
        const std::int64_t startPosition = position_;
        // Both characters of {# are consumed before the search, so the # in {#} cannot also serve
        // for the closer. The first #} ends the comment, which means comments do not nest.
        advanceChar();
        advanceChar();
        const std::size_t contentStart = i_;
        while (i_ < text_.size()) {
            if (isChar(i_, '#') && isChar(i_ + 1, '}')) {
                Token t{Kind::comment, std::string(text_.substr(contentStart, i_ - contentStart)),
                        startPosition};
                advanceChar();
                advanceChar();
                return t;
            }
            advanceChar();
        }
        throw JinjaError::lexer("Unclosed comment at position " + std::to_string(startPosition));
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // \uXXXX: four hex digits after the u; the scalar, or nothing when the digits are missing.
    bool readUnicodeEscape(std::string& value) {
        char32_t scalar = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (i_ + k >= text_.size()) return false;
            const int d = hexDigit(text_[i_ + k]);
            if (d < 0) return false;
            scalar = scalar * 16 + static_cast<char32_t>(d);
        }
        Text::appendScalar(value, scalar);
        i_ += 4;
        position_ += 4;
        return true;
    }

    // The token holds the decoded content without its quotes, so its length can differ from the
    // span in the text; its position is that of the opening quote. The other kind of quote is
    // ordinary content.
    Token extractString(char delimiter) {
        const std::int64_t startPosition = position_;
        advanceChar();
        std::string value;
        while (i_ < text_.size()) {
            const std::size_t end = next(i_);
            const std::string_view c = text_.substr(i_, end - i_);
            if (c.size() == 1 && c[0] == delimiter) {
                advanceChar();
                return Token{Kind::string, std::move(value), startPosition};
            }
            if (c.size() == 1 && c[0] == '\\') {
                advanceChar();
                // A backslash at the very end leaves the loop and is reported as an unclosed
                // string.
                if (i_ >= text_.size()) break;
                const std::size_t escapeEnd = next(i_);
                const std::string_view e = text_.substr(i_, escapeEnd - i_);
                advanceChar();
                if (e.size() == 1) {
                    // Here continue moves on to the next character of the string, while break
                    // falls through to the append below.
                    switch (e[0]) {
                    case 'n':
                        value += '\n';
                        continue;
                    case 't':
                        value += '\t';
                        continue;
                    case 'r':
                        value += '\r';
                        continue;
                    case 'b':
                        value += '\b';
                        continue;
                    case 'f':
                        value += '\f';
                        continue;
                    case 'v':
                        value += '\v';
                        continue;
                    case 'u':
                        if (readUnicodeEscape(value)) continue;
                        break;
                    default:
                        break;
                    }
                }
                value.append(e);
                continue;
            }
            value.append(c);
            advanceChar();
        }
        throw JinjaError::lexer("Unclosed string at position " + std::to_string(startPosition));
    }

    // Only ASCII digits make numbers: other numeric characters would read as 0.
    Token extractNumber() {
        const std::size_t start = i_;
        const std::int64_t startPosition = position_;
        bool point = false;
        while (i_ < text_.size()) {
            const char c = text_[i_];
            const bool digit = c >= '0' && c <= '9';
            // A second point ends the number, so 1.2.3 gives the number 1.2, a dot and the number
            // 3. A sign is not part of it: -1 is minus followed by 1.
            if (!(digit || (c == '.' && !point)) || next(i_) != i_ + 1) break;
            if (c == '.') point = true;
            advanceChar();
        }
        return Token{Kind::number, std::string(text_.substr(start, i_ - start)), startPosition};
    }

    Token extractIdentifier() {
        const std::size_t start = i_;
        const std::int64_t startPosition = position_;
        while (i_ < text_.size()) {
            const char32_t c = Text::firstScalar(text_.substr(i_, 4));
            if (!(c == '_' || Text::isLetter(c) || Text::isNumeric(c))) break;
            advanceChar();
        }
        std::string word(text_.substr(start, i_ - start));
        // The whole word is looked up, so iffy is one identifier and not a keyword with a rest.
        // The token keeps its spelling, which is what tells true from false, as both have the kind
        // boolean.
        const auto found = keywords().find(word);
        const Kind kind = found == keywords().end() ? Kind::identifier : found->second;
        return Token{kind, std::move(word), startPosition};
    }

    std::string_view text_;
    Text::GraphemeCursor cursor_;
    std::size_t i_ = 0;
    std::int64_t position_ = 0;
    // Starts false because a template begins as text.
    bool inTag_ = false;
    std::int64_t depth_ = 0;
};

} // namespace

// Each pass works on the result of the one before. In "x {%- if a -%} y" the closer pass first
// removes the space before y, then the opener pass the one after x, which leaves "x{% if a %}y".
std::string preprocess(std::string_view source) {
    std::string text(source);
    // Each pass runs only where its delimiter occurs at all.
    auto closer = [&text](std::string_view delimiter) {
        if (findDashed(text, joined("-", delimiter), 0) != std::string_view::npos)
            text = rewriteCloser(text, delimiter);
    };
    auto opener = [&text](std::string_view delimiter) {
        if (findDashed(text, joined(delimiter, "-"), 0) == std::string_view::npos) return;
        // The brace case goes first: rewriteBeforeOpener would match it as well, but would keep
        // the original whitespace character, perhaps a newline, instead of a space. The start of
        // the text comes last, for the opener that the other two leave alone.
        text = rewriteBraceBeforeOpener(text, delimiter);
        text = rewriteBeforeOpener(text, delimiter);
        text = rewriteOpenerAtStart(std::move(text), delimiter);
    };
    closer("%}");
    closer("}}");
    opener("{%");
    opener("{{");
    // Comments take the same dashes as statements and expressions.
    closer("#}");
    opener("{#");
    return text;
}

std::vector<Token> tokenize(std::string_view source) {
    // This local keeps alive the bytes that Reader views. Token positions count characters of this
    // text, so removed dashes and whitespace shift them against the source.
    const std::string text = preprocess(source);
    return Reader(text).run();
}

} // namespace Lexer
} // namespace Jinja
