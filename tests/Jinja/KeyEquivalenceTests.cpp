// Names and object keys follow the same equality as strings: two canonically equivalent spellings
// (a precomposed letter and its decomposed form) are one name and one key, wherever they meet.

#include <gtest/gtest.h>

#include <any>
#include <map>

#include "Jinja/Environment.h"
#include "Jinja/Template.h"
#include "Jinja/Value.h"

using namespace Jinja;

namespace {

// é as one code point and as e followed by a combining acute accent.
const std::string composed = "\xC3\xA9";
const std::string decomposed = "e\xCC\x81";

// Replaces \x01 in a template by the composed spelling and \x02 by the decomposed one.
std::string spell(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\x01') {
            out += composed;
        } else if (c == '\x02') {
            out += decomposed;
        } else {
            out += c;
        }
    }
    return out;
}

std::string renderSpelled(const std::string& source,
                          const std::unordered_map<std::string, Value>& context = {}) {
    return Template(spell(source), {}).render(context);
}

} // namespace

TEST(JinjaKeyEquivalenceTest, ObjectKeysInTemplates) {
    const std::vector<std::pair<std::string, std::string>> cases{
        // One key, first position, last value.
        {"{% set o = {'\x01': 1, 'a': 2, '\x02': 3} %}{{ o|length }} {{ o['\x01'] }} {{ o['\x02'] }}",
         "2 3 3"},
        {"{% set o = {'\x02': 1} %}{{ '\x01' in o }} {{ '\x02' in o }} {{ 'e' in o }}", "true true false"},
        {"{% set o = {'\x01': 1} %}{{ o.get('\x02') }} {{ o.\x02 }}", "1 1"},
        {"{{ {'b': 0, '\x01': 1, '\x02': 2}|dictsort|length }} {{ {'\x01': 1, '\x02': 2}|items|list|length "
         "}}",
         "2 1"},
        {"{% set ns = namespace(\x01=1) %}{% set ns.\x02 = 2 %}{{ ns|length }} {{ ns.\x01 }}", "1 2"},
        {"{% set ns = namespace(x=1) %}{% set ns['\x01'] = 1 %}{% set ns['\x02'] = 2 %}{{ ns|length }}"
         "{{ ns['\x01'] }}",
         "22"},
        {"{{ {'\x01': 1} == {'\x02': 1} }} {{ {'\x01': 1}|tojson == {'\x02': 1}|tojson }}", "true true"},
        {"{{ [{'k\x01': 1}, {'k\x02': 2}]|map(attribute='k\x01')|list }}", "[1, 2]"},
    };
    for (const auto& [source, output] : cases) EXPECT_EQ(renderSpelled(source), output) << source;
}

TEST(JinjaKeyEquivalenceTest, ScopeNamesMacroArgumentsAndLoops) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{% set caf\x01 = 1 %}{{ caf\x02 }}", "1"},
        {"{% set caf\x02 = 1 %}{% set caf\x01 = 2 %}{{ caf\x02 }}", "2"},
        {"{% for \x01 in [1, 2] %}{{ \x02 }}{% endfor %}", "12"},
        {"{% macro m(\x01) %}[{{ \x02 }}]{% endmacro %}{{ m(1) }}{{ m(\x02=5) }}", "[1][5]"},
        {"{% macro m(\x01='d') %}[{{ \x01 }}]{% endmacro %}{{ m(\x02='k') }}", "[k]"},
        {"{% set ns = namespace(n=0) %}{% for i in [1] %}{% set \x02 = 3 %}{% set ns.n = \x01 %}{% endfor %}"
         "{{ ns.n }}",
         "3"},
    };
    for (const auto& [source, output] : cases) EXPECT_EQ(renderSpelled(source), output) << source;
}

TEST(JinjaKeyEquivalenceTest, HostValuesAndContext) {
    // The context names and the keys of host data meet the template's spellings.
    const Value object = Value::object({{decomposed, Value(1)}, {composed, Value(2)}, {"a", Value(3)}});
    ASSERT_EQ(object.asObject().size(), 2u);
    EXPECT_EQ(object.asObject().keys()[0], composed);
    ASSERT_NE(findEntry(object.asObject(), decomposed), nullptr);
    EXPECT_EQ(*findEntry(object.asObject(), decomposed), Value(2));

    const Value host = Value::fromAny(std::map<std::string, std::any>{
        {composed, std::any(std::int64_t{1})}, {decomposed, std::any(std::int64_t{2})}});
    EXPECT_EQ(host.asObject().size(), 1u);

    EXPECT_EQ(
        renderSpelled("{{ \x01 }}-{{ o.\x01 }}-{{ o['\x02'] }}", {{decomposed, Value(7)}, {"o", object}}),
        "7-2-2");

    const auto env = Environment::make();
    env->set(decomposed, Value(1));
    EXPECT_EQ((*env)[composed], Value(1));
    env->setInChain(composed, Value(2));
    EXPECT_EQ(env->variables().size(), Environment::make()->variables().size() + 1);
    EXPECT_EQ((*Environment::make(env))[decomposed], Value(2));
}
