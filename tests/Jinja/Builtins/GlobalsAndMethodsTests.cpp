/*
 * Checks the global functions and the members of strings and objects, mostly through templates
 * compared with their exact output. Time and randomness would make that output vary, so the tests
 * that depend on them install a fixed clock and a counting random source for their scope. The
 * threading test bypasses templates and calls a cycler's function directly, because it needs one
 * value shared by several environments.
 */
#include "BuiltinCases.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "Jinja/Builtins/Functions.h"

using namespace BuiltinTesting;

namespace {

// 2026-03-05 14:07:09.250 UTC, a Thursday.
double pinnedClock() {
    // Milliseconds since the epoch: the last three digits are the 250 ms, and the seconds before
    // them give 14:07:09.
    return 1772719629250.0;
}

std::uint64_t counter = 0;
std::uint64_t countingSource() {
    // The product wraps modulo 2^64, which is defined for unsigned values. The factor is odd, so
    // different counters give different results, and the first result after a reset is 0.
    return (counter++) * 0x9E3779B97F4A7C15ull;
}

// Keeps the replacements installed for one scope. The destructor also runs when a failed ASSERT
// leaves the test early, so later tests do not inherit them.
struct Hooks {
    Hooks() {
        // The expected texts are in UTC, such as 14:07:09 and +0000, so a zone set by the user is
        // overwritten, and tzset makes the C library take up the change before anything is
        // rendered.
        setenv("TZ", "UTC", 1);
        tzset();
        // Starts the sequence afresh, so the drawn values do not depend on which tests ran before.
        counter = 0;
        Jinja::Globals::setClock(pinnedClock);
        Jinja::Globals::setRandomSource(countingSource);
    }
    ~Hooks() {
        Jinja::Globals::setClock(nullptr);
        Jinja::Globals::setRandomSource(nullptr);
    }
};

} // namespace

// The rows near the 64-bit limits check that stepping does not overflow. From 9223372036854775806
// a further step of 5 would not fit, so one element remains; from -9223372036854775807 the steps
// reach 0 and then the excluded stop. A huge range is refused by the element limit. The namespace
// row adds 0, 1 and 2 across loop passes and keeps the 3 after the loop.
TEST(JinjaGlobals, RangeDictNamespaceRaise) {
    expectCases({
        {"{{ range(3) }}|{{ range(1, 4) }}|{{ range(0, 10, 3) }}|{{ range(5, 0, -2) }}",
         "[0, 1, 2]|[1, 2, 3]|[0, 3, 6, 9]|[5, 3, 1]"},
        {"{{ range(3, 3) }}|{{ range(4, 1) }}|{{ range(0) }}", "[]|[]|[]"},
        {"{{ range(1, 2, 0) }}", "Runtime error: range() step argument must not be zero"},
        {"{{ range(2.0) }}", "Runtime error: range() stop argument must be an integer"},
        {"{{ range(1, '2') }}", "Runtime error: range() arguments must be integers"},
        {"{{ range() }}", "Runtime error: range() takes 1 to 3 arguments"},
        {"{{ range(stop=3) }}", "Runtime error: range() takes 1 to 3 arguments"},
        {"{{ range(1, 2, 3, 4) }}", "Runtime error: range() takes 1 to 3 arguments"},
        {"{{ range(1000000000000) }}", "Runtime error: Collection exceeds the limit of 1048576 elements"},
        {"{{ range(9223372036854775806, 9223372036854775807, 5) }}|{{ range(-9223372036854775807, "
         "9223372036854775807, 9223372036854775807) }}",
         "[9223372036854775806]|[-9223372036854775807, 0]"},
        {"{{ dict(b=2, a=1) }}|{{ dict(1, 2) }}|{{ namespace(x=1) == dict(x=1) }}", "{a: 1, b: 2}|{}|true"},
        {"{% set ns = namespace(n=0) %}{% for i in range(3) %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n "
         "}}",
         "3"},
        {"{{ raise_exception('boom') }}", "TemplateException: boom"},
        {"{{ raise_exception() }}|{{ raise_exception(42) }}", "TemplateException: <none>"},
        {"{{ raise_exception(x=1) }}", "Runtime error: Unexpected keyword argument 'x' for filter."},
    });
}

// reset() prints nothing itself, and the next() after it starts again at 'a'. A joiner gives an
// empty text on its first call and its separator afterwards, so in the '|' row the first bar is
// template text and the second comes from the second k().
TEST(JinjaGlobals, CyclerAndJoiner) {
    expectCases({
        {"{% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.reset() }}{{ c.next() "
         "}}{{ c.current }}",
         "abaaa"},
        {"{% set c = cycler(1) %}{% set d = c %}{{ c.next() }}{{ d.next() }}", "11"},
        {"{{ cycler() }}", "Runtime error: cycler() requires at least one argument"},
        {"{% set j = joiner() %}[{{ j() }}][{{ j() }}][{{ j() }}]|{% set k = joiner('|') %}{{ k() }}{{ k() "
         "}}",
         "[][, ][, ]||"},
        {"{{ joiner(sep=1) }}", "Runtime error: joiner separator must be a string"},
    });
}

// All threads call the same function value, each with an environment of its own, so the cycler's
// position is the only engine state meant to be shared.
TEST(JinjaGlobals, CyclerIsSharedSafelyAcrossThreads) {
    using namespace Jinja;
    const auto env = Environment::make();
    const Value c = Globals::cycler({Value(0), Value(1), Value(2)}, {}, *env);
    const Value next = *c.asObject().find("next");
    std::vector<std::thread> threads;
    // Atomic because every thread adds to it; a plain int would be a data race of the test's own.
    std::atomic<int> sum{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            auto local = Environment::make();
            for (int i = 0; i < 300; ++i) sum += static_cast<int>(next.asFunction()({}, {}, *local).asInt());
        });
    // The lambdas hold references to locals of this test, so they must finish before the sum is
    // read and the scope ends.
    for (auto& t : threads) t.join();
    // 400 * (0 + 1 + 2) = 1200; a step taken twice or skipped can shift this sum.
    EXPECT_EQ(sum.load(), 1200); // 1200 calls, each value 400 times
}

TEST(JinjaGlobals, StrftimeNowWithAPinnedClock) {
    // Must be a named object: a temporary would be destroyed at once, and the real clock would be
    // back before the first row.
    const Hooks hooks;
    expectCases({
        {"{{ strftime_now('%Y-%m-%d') }}|{{ strftime_now('%d %b %Y') }}|{{ strftime_now('%H:%M:%S') }}",
         "2026-03-05|05 Mar 2026|14:07:09"},
        {"{{ strftime_now('%A %B %a %j %y %p %I') }}", "Thursday March Thu 064 26 PM 2"},
        {"{{ strftime_now('%c') }}|{{ strftime_now('%x %X') }}",
         "Thu Mar 5 14:07:09 2026|03/05/2026 14:07:09"},
        {"{{ strftime_now(\"It's %Q at 100%% o'clock %\") }}|[{{ strftime_now('') }}]",
         "It's %Q at 100% o'clock %|[]"},
        {"{{ strftime_now('%z') }}", "+0000"},
        {"{{ strftime_now() }}", "Runtime error: strftime_now takes exactly 1 argument"},
        {"{{ strftime_now('a', 'b') }}", "Runtime error: strftime_now takes exactly 1 argument"},
        {"{{ strftime_now(1) }}", "Runtime error: strftime_now format argument must be a string"},
    });
}

// A paragraph of zero words is still closed with its full stop. A minimum above the maximum, a
// negative count and a count given as text are refused, and a huge count hits the element limit.
TEST(JinjaGlobals, LipsumAndRandomWithASeededSource) {
    const Hooks hooks;
    expectCases({
        {"[{{ lipsum(0) }}]|{{ lipsum(1, false, 0, 0) }}", "[]|."},
        {"{{ lipsum(n='3') }}", "Runtime error: Invalid arguments for lipsum()"},
        {"{{ lipsum(count=3) }}", "Runtime error: Unexpected keyword argument 'count' for filter."},
        {"{{ lipsum(1, true, 5, 1) }}", "Runtime error: Invalid arguments for lipsum()"},
        {"{{ lipsum(-1) }}", "Runtime error: Invalid arguments for lipsum()"},
        {"{{ lipsum(1000000000) }}", "Runtime error: Collection exceeds the limit of 1048576 elements"},
    });
    // With min and max both 1 each paragraph is a single word, so a space inside one would show a
    // wrong length. Without HTML, a blank line separates the two.
    const std::string two = outcome("{{ lipsum(2, html=false, min=1, max=1) }}", standardContext());
    const auto gap = two.find("\n\n");
    // Must stop here on failure: npos + 2 wraps round to 1, and the loop would then check slices
    // that are not paragraphs.
    ASSERT_NE(gap, std::string::npos) << two;
    for (const std::string& sentence : {two.substr(0, gap), two.substr(gap + 2)}) {
        EXPECT_EQ(sentence.find(' '), std::string::npos) << sentence;
        // The cast is needed because isupper is undefined for negative char values.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(sentence.front()))) << sentence;
        EXPECT_EQ(sentence.back(), '.');
    }
    const std::string five = outcome("{{ lipsum() }}", standardContext());
    int paragraphs = 0;
    for (std::size_t p = five.find("<p>"); p != std::string::npos; p = five.find("<p>", p + 1)) ++paragraphs;
    EXPECT_EQ(paragraphs, 5);
    // Five paragraphs joined by single line breaks have four of them, so none may stand inside a
    // paragraph or at the end.
    EXPECT_EQ(std::count(five.begin(), five.end(), '\n'), 4);
    // Every element can be drawn (from the system's source).
    Jinja::Globals::setRandomSource(nullptr);
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i)
        seen.insert(outcome("{{ [1, 2, 3]|random }}{{ 'ab'|random }}", standardContext()));
    // Three numbers times two letters give 6 pairs. With even draws, the chance that 200 rounds
    // miss one is below 1 in 10^14.
    EXPECT_EQ(seen.size(), 6u);
}

// split() without a separator breaks at spaces only, so a tab stays, and it drops empty pieces,
// which split(',') keeps. An empty search text in replace matches before each character and at the
// end. With a count, replaced text is searched again: 'a' to 'aa' twice gives aaa. That is why a
// huge count needs the work and size limits to end it.
TEST(JinjaMethods, StringMembers) {
    expectCases({
        {"{{ 'ÄbC'.upper() }}{{ 'ÄbC'.lower() }}{{ 'hELLO wORLD'.title() }}", "ÄBCäbcHello World"},
        {"[{{ ' \t\u00a0x y\n\u2028'.strip() }}][{{ '  x '.lstrip() }}][{{ '  x '.rstrip() }}]",
         "[x y][x ][  x]"},
        {"[{{ '\n\nx\n'.strip('\n') }}]", "[x]"},
        {"{{ ' a   b'.split() }}|{{ ',a,,b,'.split(',') }}|{{ 'a,b,c'.split(',', 1) }}|{{ 'a "
         "b'.split(maxsplit=1) }}",
         "['a', 'b']|['', 'a', '', 'b', '']|['a', 'b,c']|['a', 'b']"},
        {"{{ 'a\tb'.split() }}|{{ 'abc'.split('') }}|{{ 'a,b'.split(',', 0) }}", "['a\tb']|['abc']|['a,b']"},
        {"{{ 'aaa'.replace('a', 'b', 2) }}|{{ 'abc'.replace('', '-') }}|{{ 'abc'.replace('', '-', 2) }}|{{ "
         "'abc'.replace('a', 'x', 0) }}",
         "bba|-a-b-c-|-a-bc|abc"},
        {"{{ 'a'.replace('a', 'aa', 2) }}|{{ 'xax'.replace('a', 'b') }}", "aaa|xbx"},
        {"{{ 'a'.replace('a', 1) }}", "Runtime error: replace() requires 'old' and 'new' string arguments"},
        {"{{ 'a'.replace('a', 'ab', 1000000000000000000) }}",
         "Runtime error: replace() exceeds the work limit of the render"},
        {"{{ 'a'.replace('a', 'ba', 1000000000000000000) }}",
         "Runtime error: String exceeds the limit of 67108864 bytes"},
        {"{{ 'Grüße'.startswith('Grü') }}{{ 'Grüße'.endswith('ße') }}{{ 'x'.startswith('') }}{{ "
         "'x'.endswith('xx') }}",
         "truetruetruefalse"},
        {"{{ 'x'.startswith(1) }}", "Runtime error: startswith() requires a string prefix"},
        {"{{ 'x'.endswith(none) }}", "Runtime error: endswith() requires a string suffix"},
        {"{{ 'x'.startswith() }}", "Runtime error: Missing required argument 'prefix' for filter."},
        {"{{ 'x'.upper(1) }}|{{ 'x'.length }}|{{ 'x'.upper }}", "X||[Function]"},
        {"{{ 'x'.upper(y=1) }}", "Runtime error: Unexpected keyword argument 'y' for filter."},
        {"{{ '👍🏽e\u0301'.upper() }}|{{ ('👍🏽x').split('x') }}",
         "👍🏽E\u0301|['👍🏽', '']"},
    });
}

// A dot finds the method before an entry of the same name, while brackets find the entry. get()
// looks up 1 and true by their text forms. A method stored in a variable keeps its object, so m()
// still lists the old entries after obj is replaced.
TEST(JinjaMethods, ObjectMembers) {
    expectCases({
        {"{{ {'b': 1, 'a': 2}.items() }}|{{ {'b': 1, 'a': 2}.keys() }}|{{ {'b': 1, 'a': 2}.values() }}",
         "[['b', 1], ['a', 2]]|['b', 'a']|[1, 2]"},
        {"{{ obj.get('a') }}|{{ obj.get('z') is none }}|{{ obj.get('z', 0) }}|{{ {'1': 'x', 'true': "
         "'y'}.get(1) }}{{ {'true': 'y'}.get(true) }}",
         "2|true|0|xy"},
        {"{% set o = {'keys': 'entry'} %}{{ o.keys }}|{{ o['keys'] }}", "[Function]|entry"},
        {"{{ obj.get() }}", "Runtime error: Missing required argument 'key' for filter."},
        {"{{ arr.items }}{{ n.x }}{{ nul.x }}", ""},
        {"{% set m = obj.items %}{% set obj = {} %}{{ m() }}", "[['b', 1], ['a', 2]]"},
    });
}
