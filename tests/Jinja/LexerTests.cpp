#include <gtest/gtest.h>

#include "Jinja/Error.h"
#include "Jinja/Lexer.h"

using namespace Jinja;
using Kind = Token::Kind;

namespace {

std::string kinds(std::string_view source) {
    std::string out;
    for (const auto& t : Lexer::tokenize(source)) {
        if (!out.empty()) out += ' ';
        out += std::string(caseName(t.kind));
        if (t.kind == Kind::text || t.kind == Kind::identifier || t.kind == Kind::string ||
            t.kind == Kind::number || t.kind == Kind::comment)
            out += "(" + t.value + ")";
        out += "@" + std::to_string(t.position);
    }
    return out;
}

std::string lexerError(std::string_view source) {
    try {
        Lexer::tokenize(source);
    } catch (const JinjaError& e) {
        EXPECT_EQ(e.kind(), JinjaError::Kind::lexer);
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(JinjaLexerTest, TokensWithKindsAndCharacterPositions) {
    struct Case {
        const char* source;
        const char* tokens;
    } cases[] = {
        {"", "eof@0"},
        {"hello", "text(hello)@0 eof@5"},
        {"{{ x }}", "openExpression@0 identifier(x)@3 closeExpression@5 eof@7"},
        {"{% if a %}\n{{ b }}", "openStatement@0 if@3 identifier(a)@6 closeStatement@8 text(\n)@10 "
                                "openExpression@11 identifier(b)@14 "
                                "closeExpression@16 eof@18"},
        {"{{a==b}}", "openExpression@0 identifier(a)@2 equal@3 identifier(b)@5 closeExpression@6 eof@8"},
        {"{{a=b ** c // d}}",
         "openExpression@0 identifier(a)@2 equals@3 identifier(b)@4 power@6 identifier(c)@9 floorDivide@11 "
         "identifier(d)@14 closeExpression@15 eof@17"},
        {"{{ -1}}", "openExpression@0 minus@3 number(1)@4 closeExpression@5 eof@7"},
        {"{{ 1.5.2 }}", "openExpression@0 number(1.5)@3 dot@6 number(2)@7 closeExpression@9 eof@11"},
        // Two closing braces inside an object literal are braces, not the tag's closer.
        {"{{ {'a': {'b': 1}} }}",
         "openExpression@0 openBrace@3 string(a)@4 colon@7 openBrace@9 string(b)@10 colon@13 number(1)@15 "
         "closeBrace@16 closeBrace@17 closeExpression@19 eof@21"},
        {"{{ True TRUE endfor end_for }}", "openExpression@0 boolean@3 identifier(TRUE)@8 endfor@13 "
                                           "identifier(end_for)@20 closeExpression@28 eof@30"},
        {"{{ _x1 größe }}",
         "openExpression@0 identifier(_x1)@3 identifier(größe)@7 closeExpression@13 eof@15"},
        {"{{ 'it\\'s' \"q\\q\" }}",
         "openExpression@0 string(it's)@3 string(qq)@11 closeExpression@17 eof@19"},
        {"{{ '\\u00e4\\n' }}", "openExpression@0 string(ä\n)@3 closeExpression@14 eof@16"},
        {"{# a {# b #}", "comment( a {# b )@0 eof@12"},
        {"{{ x {# c #} }}", "openExpression@0 identifier(x)@3 comment( c )@5 closeExpression@13 eof@15"},
        // Outside tags only the openers are special: closers are text (JSON examples in prompts).
        {"a}} b %} c #}", "text(a}} b %} c #})@0 eof@13"},
        {"{\"a\": {\"b\": 1}}", "text({\"a\": {\"b\": 1}})@0 eof@15"},
        // Positions count characters: CR LF and a letter with a combining mark are one each.
        {"\r\né{{ x }}", "text(\r\né)@0 openExpression@2 identifier(x)@5 closeExpression@7 eof@9"},
        // Digits beyond ASCII start no number.
        {"{{ 三 }}", "openExpression@0 identifier(三)@3 closeExpression@5 eof@7"},
    };
    for (const auto& c : cases) EXPECT_EQ(kinds(c.source), c.tokens) << c.source;
}

TEST(JinjaLexerTest, FailuresCarryTheirPosition) {
    EXPECT_EQ(lexerError("{{ 'abc"), "Lexer error: Unclosed string at position 3");
    EXPECT_EQ(lexerError("{{ 'abc\\"), "Lexer error: Unclosed string at position 3");
    EXPECT_EQ(lexerError("{# x"), "Lexer error: Unclosed comment at position 0");
    EXPECT_EQ(lexerError("ab{#"), "Lexer error: Unclosed comment at position 2");
    EXPECT_EQ(lexerError("{{ x !}}"), "Lexer error: Unexpected character '!' at position 5");
    EXPECT_EQ(lexerError("{{ x # }}"), "Lexer error: Unexpected character '#' at position 5");
    EXPECT_EQ(lexerError("{{ ² }}"), "Lexer error: Unexpected character '²' at position 3");
    EXPECT_EQ(lexerError("é{{ $ }}"), "Lexer error: Unexpected character '$' at position 4");
}

TEST(JinjaLexerTest, DashRewrites) {
    struct Case {
        const char* source;
        const char* rewritten;
    } cases[] = {
        {"a -%}  \n\t b", "a %}b"},
        {"a -}}\n\nb", "a }}b"},
        {"a  \n {%- x", "a{% x"},
        {"a \n{{- x", "a{{ x"},
        {"{%- x", "{% x"},
        {"{{- x", "{{ x"},
        // Leading whitespace before a dashed opener keeps its first character.
        {"  {%- if", " {% if"},
        {" \n{{- x", " {{ x"},
        // A brace separated by whitespace from a dashed opener stays text, one blank apart.
        {"{  \n{%- x", "{ {% x"},
        {"{{%- x", "{{%- x"},
        // Comments take the same dashes.
        {"a\n  {#- c -#}\n  b", "a{# c #}b"},
        {"x -#} \n", "x #}"},
        // Several in a row, and openers whose captured character is another opener's dash.
        {"a {%- b -%} {%- c -%} d", "a{% b %}{% c %}d"},
        {"{%-{%-", "{%{%"},
        {"é \u00a0{{- x", "é{{ x"},
        {"no dashes {% x %}", "no dashes {% x %}"},
    };
    for (const auto& c : cases) EXPECT_EQ(Lexer::preprocess(c.source), c.rewritten) << c.source;
}

TEST(JinjaLexerTest, RewritesAndTokenizingAreLinearOnLongBlankRuns) {
    // A backtracking pattern would take quadratic time (or overflow its stack) here.
    const std::string blanks(2'000'000, ' ');
    const std::string source = "a" + blanks + "{%- if x %}" + blanks + "b{% endif %}";
    const auto tokens = Lexer::tokenize(source);
    ASSERT_GE(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].value, "a");
    EXPECT_EQ(tokens[1].kind, Kind::openStatement);
}
