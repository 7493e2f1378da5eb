/*
 * Runs small templates through the collection filters and compares the whole rendered text, or the
 * text of the runtime error, with an expected string. Names that a template does not define
 * itself, such as s, n, nul and obj, come from the context. Several results often share one
 * string, so a value that prints as nothing shows only as a gap. The last test calls the attribute
 * lookup directly, without a template.
 */
#include "BuiltinCases.h"

#include "Jinja/Builtins/Functions.h"

using namespace BuiltinTesting;

// 000015 is six results in a row: four empties count 0, 'e' with its combining accent counts as
// one character, and s has five. An undefined value counts 0, but null is an error.
TEST(JinjaSequenceFilters, LengthJoinFirstLast) {
    // A missing attribute joins as nothing while its separator stays. Index 0 over [[1, 2], [3]]
    // gives 1,3, but index -1 over two arrays gives a lone comma, because it does not count from
    // the end.
    expectCases({
        {"{{ ''|length }}{{ []|length }}{{ {}|length }}{{ nope|length }}{{ 'e\u0301'|length }}{{ s|count }}",
         "000015"},
        {"{{ nul|length }}", "Runtime error: length filter requires string, array, or object"},
        {"{{ n|count }}", "Runtime error: length filter requires string, array, or object"},
        {"{{ s|length(1) }}", "5"},
        {"{{ s|length(x=1) }}", "Runtime error: Unexpected keyword argument 'x' for filter."},
        {"{{ [1, 'a', none]|join(',') }}|{{ []|join(',') }}|{{ [1, 2]|join }}", "1,a,||12"},
        {"{{ 'ab'|join(',') }}", "Runtime error: join filter requires array"},
        {"{{ []|join(1) }}", "Runtime error: join filter requires string separator"},
        {"{{ [{'name': 'a'}, {'other': 1}]|join(',', 'name') }}|{{ [[1, 2], [3]]|join(',', 0) }}|{{ [[1], "
         "[2]]|join(',', -1) }}",
         "a,|1,3|,"},
        {"{{ [{'1': 'x'}]|join(',', 1) }}|{{ [1, 2, 3]|join(',', true) }}|{{ [{'a': 1}]|join(',', 'items') "
         "}}",
         "x|,,|[Function]"},
        {"{{ 'héllo'|first }}{{ 'héllo'|last }}{{ [1, 2]|first }}{{ [1, 2]|last }}[{{ ''|first }}{{ []|last "
         "}}]",
         "ho12[]"},
        {"{{ obj|first }}", "Runtime error: first filter requires array or string"},
        {"{{ n|last }}", "Runtime error: last filter requires array or string"},
    });
}

// random is tried where the outcome is certain: one element, or nothing to pick from. From an
// object it picks a key, whereas list returns the values.
TEST(JinjaSequenceFilters, RandomReverseListItemsBatchSlice) {
    // batch fills rows in order, whereas slice deals items out in turn: 1 to 5 over three slices
    // puts 1 and 4 in the first, 2 and 5 in the second, and 3 in the last, which is then padded. A
    // huge count must end in the limit error, not in an attempt to build that many elements.
    expectCases({
        {"{{ {'a': 1}|random }}|{{ 'x'|random }}|{{ [7]|random }}|{{ {}|random }}{{ []|random }}{{ n|random "
         "}}{{ nul|random }}",
         "a|x|7|"},
        {"{{ 'abc'|reverse }}|{{ [1, [2, 3]]|reverse }}|{{ 'ae\u0301'|reverse }}",
         "cba|[[2, 3], 1]|e\u0301a"},
        {"{{ obj|reverse }}", "Runtime error: reverse filter requires array or string"},
        {"{{ 'ab'|list }}|{{ {'k': 1, 'j': 2}|list }}|{{ n|list }}|{{ nul|list }}",
         "['a', 'b']|[1, 2]|[]|[]"},
        {"{{ {'b': 1, 'a': 2}|items|list }}|{{ [1, 2]|items }}", "[['b', 1], ['a', 2]]|[]"},
        {"{{ [1, 2, 3, 4, 5]|batch(2) }}|{{ [1, 2, 3, 4, 5]|batch(2, 0) }}|{{ [1, 2, 3]|batch(3) }}|{{ "
         "[]|batch(3) }}",
         "[[1, 2], [3, 4], [5, ]]|[[1, 2], [3, 4], [5, 0]]|[[1, 2, 3]]|[]"},
        {"{{ 'abc'|batch }}|{{ 'abc'|batch(x=1) }}", "[]|[]"},
        {"{{ [1]|batch(2.0) }}", "Runtime error: batch filter requires positive integer batchSize parameter"},
        {"{{ [1]|batch }}", "Runtime error: Missing required argument 'batchSize' for filter."},
        {"{{ [1, 2, 3, 4, 5]|slice(2) }}|{{ [1, 2, 3, 4, 5]|slice(3) }}|{{ []|slice(3) }}|{{ [1, 2, "
         "3]|slice(2, 0) }}",
         "[[1, 3, 5], [2, 4, ]]|[[1, 4], [2, 5], [3, ]]|[[], [], []]|[[1, 3], [2, 0]]"},
        {"{{ [1]|slice(0) }}", "Runtime error: slice filter requires positive integer numSlices parameter"},
        {"{{ [1]|batch(9223372036854775807) }}",
         "Runtime error: Collection exceeds the limit of 1048576 elements"},
        {"{{ []|slice(9223372036854775807) }}",
         "Runtime error: Collection exceeds the limit of 1048576 elements"},
    });
}

// Equal keys keep their input order, so b, A, a, B becomes A, a, b, B when case is ignored. With
// reverse=true the equal ones swap as well, giving b, a, A. The error texts name the later element
// first, so they depend on how the sort compares.
TEST(JinjaSortingFilters, SortWithMixedKinds) {
    // A string yields an empty list before its arguments are checked, so bogus=1 fails only for
    // the array. The attribute ' a , b ' is split at the comma and trimmed, and orders by a, then
    // by b. NaN fits no order, so only the count is checked.
    expectCases({
        {"{{ [3, 1, 2]|sort }}|{{ [2, 1.5, 1]|sort }}|{{ [3, 1, 2]|sort(true) }}",
         "[1, 2, 3]|[1, 1.5, 2]|[3, 2, 1]"},
        {"{{ ['b', 'A', 'a', 'B']|sort }}|{{ ['b', 'A', 'a', 'B']|sort(case_sensitive=true) }}",
         "['A', 'a', 'b', 'B']|['A', 'B', 'a', 'b']"},
        {"{{ ['b', 'A', 'a']|sort(reverse=true) }}", "['b', 'a', 'A']"},
        {"{{ [true, false]|sort }}",
         "Runtime error: Cannot compare values of different types (false and true)"},
        {"{{ [1, 'a']|sort }}", "Runtime error: Cannot compare values of different types (a and 1)"},
        {"{{ s|sort }}|{{ s|sort(bogus=1) }}|{{ [nul]|sort }}|{{ []|sort }}", "[]|[]|[]|[]"},
        {"{{ [1]|sort(bogus=1) }}", "Runtime error: Unexpected keyword argument 'bogus' for filter."},
        {"{{ [{'a': 2, 'b': 1}, {'a': 1, 'b': 2}, {'a': 1, 'b': 1}]|sort(attribute=' a , b "
         "')|map(attribute='b')|list }}",
         "[1, 2, 1]"},
        {"{{ [{'a': 1}, {'a': 1}]|sort(attribute='zz') }}",
         "Runtime error: Cannot compare values of different types ( and )"},
        {"{{ [3, 1]|sort(attribute=', ,') }}|{{ [3, 1]|sort(attribute=5) }}", "[1, 3]|[1, 3]"},
        {"{{ [nan, 1, nan, 0, 2, nan]|sort|length }}", "6"},
    });
}

// Unlike sort, dictsort with reverse=true leaves ties in input order: c comes first, then a before
// b.
TEST(JinjaSortingFilters, DictsortAndGroupby) {
    // A group keeps the spelling it met first, so B and b end up under B, and items without the
    // key come first. 1 and 1.0 share a group. In '', null, '' the null keeps the two empty
    // strings in separate groups.
    expectCases({
        {"{{ {'b': 1, 'A': 2, 'a': 3}|dictsort }}", "[['A', 2], ['a', 3], ['b', 1]]"},
        {"{{ {'b': 1, 'a': 3, 'B': 2}|dictsort(true) }}", "[['B', 2], ['a', 3], ['b', 1]]"},
        {"{{ {'x': 10, 'y': 9, 'z': 'a'}|dictsort(by='value') }}|{{ {'x': 10, 'y': 9}|dictsort(by='Value') "
         "}}",
         "[['x', 10], ['y', 9], ['z', 'a']]|[['x', 10], ['y', 9]]"},
        {"{{ {'a': 1, 'b': 1, 'c': 2}|dictsort(by='value', reverse=true) }}",
         "[['c', 2], ['a', 1], ['b', 1]]"},
        {"{{ arr|dictsort }}|{{ {}|dictsort }}", "[]|[]"},
        {"{% for g in [{'k': 'B', 'v': 1}, {'k': 'a', 'v': 2}, {'k': 'b', 'v': 3}, {'v': 4}]|groupby('k') %}"
         "{{ g.grouper }}:{{ g.list|map(attribute='v')|join(',') }};{% endfor %}",
         ":4;a:2;B:1,3;"},
        {"{% for g in [{'k': 'B'}, {'k': 'b'}]|groupby('k', case_sensitive=true) %}{{ g.grouper }};{% endfor "
         "%}",
         "B;b;"},
        {"{% for g in [{'k': 1}, {'k': 1.0}, {'k': 'x'}, {'k': true}]|groupby('k') %}{{ g.grouper }}/{{ "
         "g.list|length }};{% endfor %}",
         "1/2;true/1;x/1;"},
        {"{% for g in [{'k': ''}, {'k': none}, {'k': ''}]|groupby('k') %}[{{ g.list|length }}]{% endfor %}",
         "[1][1][1]"},
        {"{{ ([{'k': 1}]|groupby('k'))[0]|list }}", "[1, [{k: 1}]]"},
        {"{{ [1]|groupby }}", "Runtime error: Missing required argument 'attribute' for filter."},
        {"{{ [1]|groupby(none) }}", "Runtime error: groupby filter requires attribute parameter"},
        {"{{ s|groupby(none) }}", "[]"},
        {"{{ [{'k': nan}, {'k': 1}, {'k': nan}, {'k': 'a'}, {'k': 0}]|groupby('k')|length > 0 }}", "true"},
    });
}

// The default of map replaces an undefined value but not a null, so [{'a': none}, {}] gives null
// and 7. An unknown filter name is an error only if there is an item to apply it to.
TEST(JinjaSelectionFilters, MapSelectReject) {
    // Without a test, select goes by truthiness: [0] stays because it is not empty. An item that
    // lacks the attribute, such as 5, counts as false, so rejectattr keeps it.
    expectCases({
        {"{{ ['a', 'b']|map('upper')|list }}|{{ ['a']|map('upper', 'x')|list }}|{{ [1]|map|list }}",
         "['A', 'B']|['A']|[]"},
        {"{{ [2]|map('range')|list }}|{{ [[1, 2], []]|map(attribute=0)|list }}|{{ [[1]]|map(attribute=-1, "
         "default='d')|list }}",
         "[[0, 1]]|[1, ]|['d']"},
        {"{{ [{'a': none}, {}]|map(attribute='a', default=7)|list }}|{{ [{'1': 'x'}]|map(attribute=1)|list "
         "}}",
         "[, 7]|['x']"},
        {"{{ [1]|map('nope') }}", "Runtime error: Unknown filter: nope"},
        {"{{ []|map('nope')|list }}|{{ s|map('upper') }}", "[]|[]"},
        {"{{ [0, 1, '', 'a', none, [], [0]]|select|list }}|{{ [0, 1, '', 'a', none, [], [0]]|reject|list }}",
         "[1, 'a', [0]]|[0, '', , []]"},
        {"{{ range(10)|select('divisibleby', 3)|list }}|{{ [1, 2]|reject('eq', 1)|list }}",
         "[0, 3, 6, 9]|[2]"},
        {"{{ [3]|select(testname='divisibleby')|list }}",
         "Runtime error: Missing required argument 'divisor' for filter."},
        {"{{ [1]|select('nope')|list }}", "Runtime error: Unknown test: nope"},
        {"{{ [{'r': 'u', 'c': 1}, {'r': 's', 'c': 2}, 'x', {'r': "
         "''}]|selectattr('r')|map(attribute='c')|list }}",
         "[1, 2]"},
        {"{{ [{'r': 'u'}, 5]|rejectattr('r')|list }}|{{ [{'r': 'u'}, {'r': 's'}]|selectattr('r', 'equalto', "
         "'s')|list }}",
         "[5]|[{r: s}]"},
        {"{{ [1]|selectattr(1) }}", "Runtime error: selectattr filter requires attribute parameter"},
        {"{{ [1]|rejectattr }}", "Runtime error: Missing required argument 'attribute' for filter."},
        {"{{ obj|attr('a') }}|{{ obj|attr('items') }}|{{ [1]|attr('a') }}|{{ 'x'|attr('upper') }}",
         "2|[Function]||[Function]"},
        {"{{ obj|attr(1) }}", "Runtime error: attr filter requires attribute parameter"},
    });
}

// A function in the context hides the built-in filter of the same name when map looks it up; the
// built-in would give ['A'].
TEST(JinjaSelectionFilters, ScopeFunctionsComeFirst) {
    Context context = standardContext();
    context["upper"] =
        Jinja::Value::function([](const Jinja::Array& a, const Jinja::KeywordArguments&,
                                  Jinja::Environment&) { return Jinja::Value("<" + a[0].asString() + ">"); });
    expectCases({{"{{ ['a']|map('upper')|list }}", "['<a>']"}}, context);
}

// unique keeps 1 and 1.0 apart, although groupby joins them. sum adds onto a start of 0, which is
// why strings give 0ab; start='' avoids that. Its first positional argument is not the start, so
// sum(10) over 1 and 2 is still 3.
TEST(JinjaAggregateFilters, UniqueSumMaxMin) {
    // On a tie the earlier element wins, so 7 beats 7.0. Elements of another kind than the best so
    // far are passed over, as 'a' is between 5 and 7, but with an attribute they raise an error.
    expectCases({
        {"{{ ['a', 'A', 'b', 'a']|unique|list }}|{{ ['a', 'A', 'b']|unique(true)|list }}",
         "['a', 'b']|['a', 'A', 'b']"},
        {"{{ [1, 1.0, 1]|unique|list }}|{{ [[1], [1], [2]]|unique|list }}", "[1, 1.0]|[[1], [2]]"},
        {"{{ [{'id': 1, 'n': 'x'}, {'id': 1, 'n': 'y'}, {'id': "
         "2}]|unique(attribute='id')|map(attribute='n')|list }}",
         "['x', ]"},
        {"{{ [{'a': 1}, {'b': 2}]|unique(attribute='id')|length }}|{{ [[1, 'a'], [1, 'b'], [2, "
         "'c']]|unique(attribute=0)|length }}|{{ 'abc'|unique }}",
         "1|2|[]"},
        {"{{ [1, 2, 3]|sum }}|{{ [1, 2.5]|sum }}|{{ []|sum(start=10) }}|{{ 'abc'|sum(start=10) }}",
         "6|3.5|10|0"},
        {"{{ ['a', 'b']|sum }}|{{ ['a', 'b']|sum(start='') }}|{{ [[1], [2]]|sum(start=[]) }}|{{ [1, "
         "2]|sum(10) }}",
         "0ab|ab|[1, 2]|3"},
        {"{{ [[1], [2]]|sum }}", "Runtime error: Cannot add values of different types (0 and [1])"},
        {"{{ [{'p': 2}, {'p': 3}]|sum(attribute='p') }}", "5"},
        {"{{ [3, 7, 7.0, 1]|max }}|{{ [2, 1.0, 1]|min }}|{{ ['b', 'B', 'a']|max }}|{{ ['b', 'B', 'a']|min }}",
         "7|1.0|b|a"},
        {"{{ [5, 'a', 7]|max }}|{{ [2, 'a', 1]|min }}|{{ [true, 5]|max }}|{{ []|max }}{{ obj|max }}|{{ "
         "[nul]|max }}",
         "7|1|true||"},
        {"{{ ([{'age': 3}, {'age': 9}, {'age': 5}]|max(attribute='age')).age }}", "9"},
        {"{{ [{'age': 3}, {}]|max(attribute='age') }}",
         "Runtime error: Cannot compare values of different types (3 and )"},
        {"{{ [{'x': 1}]|max(attribute='age') }}|{{ [nan, 1, nan]|max }}", "{x: 1}|nan"},
    });
}

TEST(JinjaAttributeLookup, MembersIndexesAndKeys) {
    using namespace Jinja;
    const Value object =
        Value::object({{"3", Value("three")}, {"-1", Value("minus")}, {"items", Value("entry")}});
    // An integer finds the entry whose key is its decimal text.
    EXPECT_EQ(Filters::attributeValue(object, Value(3)).asString(), "three");
    EXPECT_EQ(Filters::attributeValue(object, Value(-1)).asString(), "minus");
    // The built-in member hides the entry with the same key.
    EXPECT_TRUE(Filters::attributeValue(object, Value("items")).isFunction());
    // On an array, -1 is out of range and does not mean the last element.
    EXPECT_TRUE(Filters::attributeValue(Value(Array{Value(1)}), Value(-1)).isUndefined());
    EXPECT_TRUE(Filters::attributeValue(Value("abc"), Value("length")).isUndefined());
    EXPECT_TRUE(Filters::attributeValue(object, Value(1.0)).isUndefined());
}
