#pragma once

// Every built-in filter, test and global function as a public operation of the calling shape of
// Jinja/Builtins.h, so a host can call one directly with the same three inputs as a table row.
// Names that are C++ keywords carry a suffix (defaultFilter, trueTest, inTest, ...).

#include <cstdint>
#include <string>

#include "Jinja/Builtins.h"

namespace Jinja {

#define JINJA_FILTER(name) Value name(const Array& args, const KeywordArguments& kwargs, Environment& env)
#define JINJA_TEST(name) bool name(const Array& args, const KeywordArguments& kwargs, Environment& env)

namespace Filters {
// String filters.
JINJA_FILTER(upper);
JINJA_FILTER(lower);
JINJA_FILTER(capitalize);
JINJA_FILTER(title);
JINJA_FILTER(trim);
JINJA_FILTER(center);
JINJA_FILTER(indent);
JINJA_FILTER(replace);
JINJA_FILTER(truncate);
JINJA_FILTER(wordwrap);
JINJA_FILTER(wordcount);
JINJA_FILTER(format);
JINJA_FILTER(string);
JINJA_FILTER(striptags);
// Escaping, encoding and formatting.
JINJA_FILTER(forceescape);
JINJA_FILTER(escape);
JINJA_FILTER(safe);
JINJA_FILTER(tojson);
JINJA_FILTER(urlencode);
JINJA_FILTER(urlize);
JINJA_FILTER(xmlattr);
JINJA_FILTER(filesizeformat);
JINJA_FILTER(pprint);
// Sequences.
JINJA_FILTER(length);
JINJA_FILTER(join);
JINJA_FILTER(first);
JINJA_FILTER(last);
JINJA_FILTER(random);
JINJA_FILTER(reverse);
JINJA_FILTER(list);
JINJA_FILTER(items);
JINJA_FILTER(batch);
JINJA_FILTER(slice);
// Sorting and grouping.
JINJA_FILTER(sort);
JINJA_FILTER(dictsort);
JINJA_FILTER(groupby);
// Selection and mapping.
JINJA_FILTER(map);
JINJA_FILTER(select);
JINJA_FILTER(reject);
JINJA_FILTER(selectattr);
JINJA_FILTER(rejectattr);
JINJA_FILTER(attr);
// Numbers and defaults.
JINJA_FILTER(abs);
JINJA_FILTER(floatFilter);
JINJA_FILTER(intFilter);
JINJA_FILTER(round);
JINJA_FILTER(defaultFilter);
// Aggregates.
JINJA_FILTER(unique);
JINJA_FILTER(sum);
JINJA_FILTER(max);
JINJA_FILTER(min);

// The member of an item under an attribute: a string names a member (object entries and the
// object and string methods), an int selects an array element or the object entry keyed by its
// decimal text; anything else gives undefined. Never fails.
Value attributeValue(const Value& item, const Value& attribute);
// JSON text with every scalar beyond ASCII written as lower-case \uXXXX escapes (UTF-16 units).
std::string escapeNonASCII(std::string_view json);
} // namespace Filters

namespace Tests {
JINJA_TEST(defined);
JINJA_TEST(undefined);
JINJA_TEST(none);
JINJA_TEST(string);
JINJA_TEST(number);
JINJA_TEST(boolean);
JINJA_TEST(iterable);
JINJA_TEST(even);
JINJA_TEST(odd);
JINJA_TEST(divisibleby);
JINJA_TEST(mapping);
JINJA_TEST(callable);
JINJA_TEST(integer);
JINJA_TEST(trueTest);
JINJA_TEST(falseTest);
JINJA_TEST(lower);
JINJA_TEST(upper);
JINJA_TEST(floatTest);
JINJA_TEST(sequence);
JINJA_TEST(escaped);
JINJA_TEST(filter);
JINJA_TEST(test);
JINJA_TEST(sameas);
JINJA_TEST(inTest);
JINJA_TEST(eq);
JINJA_TEST(ne);
JINJA_TEST(gt);
JINJA_TEST(ge);
JINJA_TEST(lt);
JINJA_TEST(le);
} // namespace Tests

namespace Globals {
JINJA_FILTER(raiseException);
JINJA_FILTER(range);
JINJA_FILTER(lipsum);
JINJA_FILTER(dict);
JINJA_FILTER(cycler);
JINJA_FILTER(joiner);
JINJA_FILTER(namespace_);
JINJA_FILTER(strftimeNow);

// Test hooks: a fixed clock (milliseconds since 1970) and a fixed source of random 64-bit words
// for strftime_now, lipsum and the random filter. nullptr restores the system clock and the
// system's random source.
using Clock = double (*)();
using RandomSource = std::uint64_t (*)();
void setClock(Clock clock);
void setRandomSource(RandomSource source);
} // namespace Globals

#undef JINJA_FILTER
#undef JINJA_TEST

} // namespace Jinja
