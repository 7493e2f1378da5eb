/*
 * Renders templates that pass text, and values of other kinds, to the string filters and compares
 * the output or the error message. Widths count characters, not bytes, as the cases with accented
 * letters show. Filters differ on input that is not a string: some raise an error, some return it
 * unchanged and some print nothing.
 */
#include "BuiltinCases.h"

using namespace BuiltinTesting;

// The kind of the input is checked before the keywords, so upper on a number reports the string
// error and not bogus. trim with an empty set of characters falls back to whitespace.
TEST(JinjaStringFilters, CaseAndTrimming) {
    expectCases({
        {"{{ 'straße'|upper }}|{{ 'ÄÖÜ'|lower }}", "STRASSE|äöü"},
        {"{{ n|upper(bogus=1) }}", "Runtime error: upper filter requires string"},
        {"{{ nul|lower }}", "Runtime error: lower filter requires string"},
        {"{{ 'a'|upper(x=1) }}", "Runtime error: Unexpected keyword argument 'x' for filter."},
        {"{{ 'hELLO wORLD'|capitalize }}|{{ 'hELLO wORLD'|title }}", "Hello world|Hello World"},
        {"{{ 'éCOLE'|capitalize }}|{{ n|capitalize }}|{{ n|title }}|", "École|||"},
        {"{{ 'a\tb  c'|title }}", "A\tB  C"},
        {"[{{ '  \t\n '|trim }}]|{{ 'xyaxy'|trim('xy') }}|{{ ' a '|trim('') }}|{{ n|trim }}", "[]|a|a|"},
        {"[{{ '\u00a0ü\u3000'|trim }}]|{{ 'äaä'|trim(chars='ä') }}", "[ü]|a"},
    });
}

// An odd space goes to the right: 'ab' in width 5 gets one before and two after. indent leaves out
// the first line and blank lines unless asked, and a newline after a carriage return does not
// start a new line for it.
TEST(JinjaStringFilters, CenterAndIndent) {
    expectCases({
        {"[{{ 'ab'|center(5) }}]|[{{ 'ab'|center(2) }}]|[{{ 'ab'|center(-9223372036854775807) }}]",
         "[ ab  ]|[ab]|[ab]"},
        {"[{{ 'é'|center(4) }}]", "[ é  ]"},
        {"{{ n|center(9) }}|{{ n|center }}", "5|5"},
        {"{{ 'ab'|center }}", "Runtime error: Missing required argument 'width' for filter."},
        {"{{ 'ab'|center(5.0) }}", "Runtime error: center filter requires width parameter"},
        {"{{ 'a\nb'|indent }}", "a\n    b"},
        {"{{ 'a\nb'|indent(first=true) }}", "    a\n    b"},
        {"{{ 'a\n'|indent(2) }}|{{ 'a\n'|indent(2, blank=true) }}|", "a\n|a\n  |"},
        {"{{ 'a\nb'|indent('> ') }}|{{ 'a\r\nb'|indent(2) }}", "a\n> b|a\r\nb"},
        {"{{ 'a\n\nb'|indent(1, true) }}|{{ 'a\nb'|indent(-3) }}|{{ n|indent }}|", " a\n\n b|a\nb||"},
    });
}

// An empty search text matches before each character and at the end, so 'abc' takes four
// insertions. A count of -1 replaces nothing, and 2.0, not being an integer, sets no limit.
TEST(JinjaStringFilters, Replace) {
    expectCases({
        {"{{ 'abc'|replace('', '-') }}|{{ 'abc'|replace('', '-', 2) }}|{{ 'abc'|replace('', '-', 0) }}",
         "-a-b-c-|-a-bc|abc"},
        {"{{ 'aaa'|replace('a', 'b', 2) }}|{{ 'aaa'|replace('a', 'b', -1) }}|{{ 'aaa'|replace('a', 'b', 2.0) "
         "}}",
         "bba|aaa|bbb"},
        {"{{ 'aXbX'|replace('X', '--') }}|{{ 'aa'|replace('a', 'aa') }}", "a--b--|aaaa"},
        {"{{ n|replace('a', 'b') }}|{{ 'éé'|replace('', '.') }}", "5|.é.é."},
        {"{{ 'abc'|replace('a') }}", "Runtime error: Missing required argument 'new' for filter."},
        {"{{ 'abc'|replace('a', 1) }}",
         "Runtime error: replace() requires 'old' and 'new' string arguments."},
    });
}

// The ending is added on top of the length: 'hello world foo' is cut to eight characters, 'hello
// wo', and then back to the last space. With a leeway of 2, seven characters pass a length of 5
// whole and eight are cut.
TEST(JinjaStringFilters, TruncateAndWordwrap) {
    // 'aaa bbb ccc' needs 11 columns, so width 10 breaks before ccc.
    expectCases({
        {"{{ 'hello world foo'|truncate(8, leeway=0) }}|{{ 'hello world foo'|truncate(8, true, leeway=0) }}",
         "hello...|hello wo..."},
        {"{{ 'abcdefg'|truncate(5, leeway=2) }}|{{ 'abcdefgh'|truncate(5, leeway=2) }}", "abcdefg|abcde..."},
        {"{{ 'abcdefgh'|truncate(5, leeway=-4) }}|{{ 'abcdefgh'|truncate(5, end='~', leeway=0) }}",
         "abcde...|abcde~"},
        {"{{ 'abc def'|truncate(-5, leeway=0) }}|{{ 'x'|truncate(9223372036854775807) }}", "...|x"},
        {"{{ 'aaa bbb ccc ddd'|wordwrap(10) }}", "aaa bbb\nccc ddd"},
        {"{{ 'abcdefghijkl'|wordwrap(5) }}|{{ 'abcdefghijkl'|wordwrap(5, false) }}",
         "abcde\nfghij\nkl|abcdefghijkl"},
        {"{{ 'ab-cdefgh'|wordwrap(6) }}|{{ 'ab-cdefgh'|wordwrap(6, break_on_hyphens=false) }}",
         "ab-\ncdefgh|ab-cde\nfgh"},
        {"{{ 'a\n\nb'|wordwrap }}|{{ 'a b c'|wordwrap(1, wrapstring='<br>') }}", "a\nb|a<br>b<br>c"},
        {"{{ 'ab'|wordwrap(0) }}", "Runtime error: wordwrap filter requires a width of at least 1"},
        {"{{ 'ab'|wordwrap(0, false) }}|{{ ''|wordwrap(0) }}|{{ n|wordwrap }}|", "ab|||"},
        {"{{ 'ä ö ü'|wordwrap(3) }}", "ä ö\nü"},
    });
}

// format fills %s in order and leaves %d, %%s and any %s without a value as they are.
TEST(JinjaStringFilters, CountFormatStringStriptags) {
    expectCases({
        {"{{ '  one two\tthree  '|wordcount }}|{{ ''|wordcount }}|{{ n|wordcount }}", "3|0|0"},
        {"{{ '%s + %s = %s'|format(1, 2) }}|{{ '100%'|format(1) }}|{{ '%d'|format(1) }}",
         "1 + 2 = %s|100%|%d"},
        {"{{ '%%s'|format('x') }}|{{ '%s'|format }}|{{ n|format(1) }}|{{ '%s'|format(none) }}|",
         "%%s|%s|5||"},
        {"{{ '%s'|format(1, x=2) }}", "Runtime error: Unexpected keyword argument 'x' for filter."},
        {"{{ nul|string }}|{{ arr|string }}|{{ obj|string }}|{{ 2.0|string }}",
         "|[1, 'a', ]|{b: 1, a: 2}|2.0"},
        {"{{ 'a <b>bold</b>  text'|striptags }}|{{ '<>'|striptags }}|{{ 'a < b'|striptags }}",
         "a bold text|<>|a < b"},
        {"{{ ' x <B\nclass=y> \n y '|striptags }}|{{ n|striptags }}|", "x y||"},
    });
}

// The replacement of 40000000 bytes is within the limit by itself; three insertions into 'ab'
// would make 120000002 bytes, so the check has to cover the result.
TEST(JinjaStringFilters, SizesATemplateChoosesAreBounded) {
    expectCases({
        {"{{ 'a'|center(9223372036854775807) }}",
         "Runtime error: String exceeds the limit of 67108864 bytes"},
        {"{{ 'a\nb'|indent(9000000000) }}", "Runtime error: String exceeds the limit of 67108864 bytes"},
        {"{{ 'ab'|replace('', 'x' * 40000000) }}",
         "Runtime error: String exceeds the limit of 67108864 bytes"},
    });
}
