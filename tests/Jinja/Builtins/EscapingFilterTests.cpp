/*
 * Renders small templates through the filters that write values as HTML, XML attributes, JSON,
 * URLs, sizes or indented text, and compares the whole output. A row often joins several
 * expressions with "|", and a closing "|" or brackets make an empty result visible. An error
 * replaces the entire output of its row, so the rows that expect one hold a single expression.
 */
#include "BuiltinCases.h"

using namespace BuiltinTesting;

// Escaping is not idempotent: the & of an existing &lt; is escaped again. A number gives an empty
// text under escape but passes through safe. In xmlattr, entries with a none value are dropped
// before their key is checked, so 'bad key' fails with 1 and vanishes with none.
TEST(JinjaEscapingFilters, EscapeSafeXmlattr) {
    expectCases({
        {"{{ \"<a href='x'>&</a>\"|escape }}", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"},
        {"{{ '&lt;\"'|e }}|{{ '&lt;'|forceescape }}|{{ n|escape }}|", "&amp;lt;&#34;|&amp;lt;||"},
        {"{{ 'a'|e(x=1) }}", "Runtime error: Unexpected keyword argument 'x' for filter."},
        {"{{ n|safe }}|{{ '<b>'|safe }}", "5|<b>"},
        {"{{ {'class': 'a\"b', 'id': none}|xmlattr }}|{{ {'c': 1}|xmlattr(false) }}|[{{ {}|xmlattr }}]",
         " class=\"a&quot;b\"|c=\"1\"|[]"},
        {"{{ {'bad key': 1}|xmlattr }}", "Runtime error: Invalid character in XML attribute key: 'bad key'"},
        {"[{{ {'bad key': none}|xmlattr }}]|[{{ arr|xmlattr }}]", "[]|[]"},
    });
}

// A value that JSON cannot hold turns the whole result into null, not just its own place: [1,
// func] gives null, not [1,null]. Only a positive integer indent breaks lines; 0, -1 and the
// string '2' stay compact.
TEST(JinjaEscapingFilters, Tojson) {
    expectCases({
        {"{{ {'b': 1, 'a': {'d': [1, 2.0, none], 'c': true}}|tojson }}",
         R"({"a":{"c":true,"d":[1,2.0,null]},"b":1})"},
        {"{{ 'é'|tojson }}|{{ 'é'|tojson(ensure_ascii=false) }}|{{ '😀'|tojson }}",
         R"("\u00e9"|"é"|"\ud83d\ude00")"},
        {"{{ 'a/b\"\n\t\x01'|tojson }}", R"("a\/b\"\n\t\u0001")"},
        {"{{ func|tojson }}|{{ [1, func]|tojson }}|{{ nan|tojson }}|{{ {'x': inf}|tojson }}",
         "null|null|null|null"},
        {"{{ undefined_name|tojson }}|{{ nul|tojson }}|{{ 0.5|tojson }}|{{ -0.0|tojson }}",
         "null|null|0.5|-0.0"},
        {"{{ {'a': [1, {}], 'b': []}|tojson(indent=2) }}",
         "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}"},
        {"{{ [1]|tojson(4) }}|{{ [1]|tojson(0) }}|{{ [1]|tojson(-1) }}|{{ [1]|tojson('2') }}",
         "[\n  1\n]|[1]|[1]|[1]"},
        {"{{ [1]|tojson(foo=1) }}", "Runtime error: Unexpected keyword argument 'foo' for filter."},
        // A macro is written in its coded form, keys sorted.
        {"{% macro m(a) %}x{% endmacro %}{{ (m|tojson)[:40] }}",
         "{\"body\":[{\"text\":{\"_0\":\"x\"}}],\"defaults\""},
    });
}

// Closing punctuation stays outside a link, and shortening affects only the visible text: with
// limit 5, "http:..." still links to the full address. Extra schemes match without regard to case
// but must be given without the colon.
TEST(JinjaEscapingFilters, UrlencodeAndUrlize) {
    expectCases({
        {"{{ 'a b&c'|urlencode }}|{{ '100%/ü'|urlencode }}|[{{ arr|urlencode }}]",
         "a%20b&c|100%25/%C3%BC|[]"},
        {"{{ {'q': 'a b', 'x&y': 'c=d'}|urlencode }}|[{{ {}|urlencode }}]", "q=a%20b&x%26y=c%3Dd|[]"},
        {"{{ 'see www.example.com.'|urlize }}",
         "see <a href=\"https://www.example.com\">www.example.com</a>."},
        {"{{ '(http://x.org) mail a@b.c'|urlize }}",
         "(<a href=\"http://x.org\">http://x.org</a>) mail <a href=\"mailto:a@b.c\">a@b.c</a>"},
        {"{{ 'ftp:x'|urlize }}|{{ 'ftp:x'|urlize(extra_schemes=['FTP']) }}|{{ "
         "'ftp:x'|urlize(extra_schemes=['ftp:']) }}",
         "ftp:x|<a href=\"ftp:x\">ftp:x</a>|ftp:x"},
        {"{{ 'http://abcdef'|urlize(5) }}", "<a href=\"http://abcdef\">http:...</a>"},
        {"{{ 'http://a'|urlize(nofollow=true, rel='noopener', target='_b') }}",
         "<a href=\"http://a\" rel=\"nofollow\" target=\"_b\" rel=\"noopener\">http://a</a>"},
        {"{{ '<b>  x\t(.)'|urlize }}|{{ n|urlize }}|", "<b>  x\t(.)||"},
    });
}

// Plain bytes are cut, not rounded: 1023.9 stays below 1024 and prints 1023. Negative sizes and
// nan never reach a larger unit, while inf runs to the last one. pprint leaves quotes inside a
// string unescaped.
TEST(JinjaEscapingFilters, FilesizeformatAndPprint) {
    expectCases({
        {"{{ 999|filesizeformat }}|{{ 1000|filesizeformat }}|{{ 1024|filesizeformat(true) }}",
         "999 Bytes|1.0 kB|1.0 KiB"},
        {"{{ 1500000|filesizeformat }}|{{ 1023.9|filesizeformat(true) }}|{{ -5000|filesizeformat }}|{{ "
         "'x'|filesizeformat }}|",
         "1.5 MB|1023 Bytes|-5000 Bytes||"},
        {"{{ inf|filesizeformat }}|{{ nan|filesizeformat }}", "inf YB|nan Bytes"},
        {"{{ {'a': [1, 2], 'b': 'x'}|pprint }}", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"x\"\n}"},
        {"{{ []|pprint }}|{{ {}|pprint }}|{{ 'say \"hi\"'|pprint }}|{{ nul|pprint }}",
         "[]|{}|\"say \"hi\"\"|"},
    });
}
