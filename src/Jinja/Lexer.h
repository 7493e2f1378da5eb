#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Jinja {

struct Token {
    enum class Kind {
        text,
        openExpression,
        closeExpression,
        openStatement,
        closeStatement,
        string,
        number,
        boolean,
        null,
        identifier,
        openParen,
        closeParen,
        openBracket,
        closeBracket,
        openBrace,
        closeBrace,
        comma,
        dot,
        colon,
        pipe,
        equals,
        plus,
        minus,
        multiply,
        divide,
        floorDivide,
        power,
        modulo,
        concat,
        equal,
        notEqual,
        less,
        lessEqual,
        greater,
        greaterEqual,
        andKeyword,
        orKeyword,
        notKeyword,
        in,
        notIn,
        is,
        ifKeyword,
        elseKeyword,
        elif,
        endif,
        forKeyword,
        endfor,
        set,
        endset,
        macro,
        endmacro,
        breakKeyword,
        continueKeyword,
        call,
        endcall,
        filter,
        endfilter,
        generation,
        endgeneration,
        comment,
        eof
    };

    Kind kind;
    std::string value;
    std::int64_t position; // in characters of the rewritten source

    bool operator==(const Token&) const = default;
};

// The kind's case name, as messages print it ("closeExpression", "if").
std::string_view caseName(Token::Kind kind) noexcept;

namespace Lexer {

// The whitespace control of dashed delimiters: "-%}", "-}}" and "-#}" drop the dash and all
// whitespace after it; "{%-", "{{-" and "{#-" drop the dash and the whitespace before it.
// Linear in the text's length.
std::string preprocess(std::string_view source);

// Throws JinjaError.lexer. The list always ends in one eof token.
std::vector<Token> tokenize(std::string_view source);

} // namespace Lexer
} // namespace Jinja
