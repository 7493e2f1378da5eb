/*
 * Covers the filters that convert, round or default numbers, including input that does not parse
 * and values at the edge of 64 bits. The last test repeats a few conversions, together with other
 * filters, under a locale with a decimal comma.
 */
#include "BuiltinCases.h"
#include "TestSupport/SkipOrFail.h"

#include <clocale>

using namespace BuiltinTesting;

// float rejects surrounding spaces, but int skips them. A prefix in the text outranks the base
// argument, so '0x10' with base 2 is 16. The lowest integer is built by subtraction, and abs
// refuses it because its positive counterpart does not fit.
TEST(JinjaNumberFilters, AbsFloatInt) {
    expectCases({
        {"{{ -5|abs }}|{{ (-2.5)|abs }}|{{ (-0.0)|abs }}", "5|2.5|0.0"},
        {"{{ 'x'|abs }}", "Runtime error: abs filter requires number or integer"},
        {"{{ 5|abs(x=1) }}", "Runtime error: Unexpected keyword argument 'x' for filter."},
        {"{{ (-9223372036854775807 - 1)|abs }}",
         "Runtime error: Integer overflow in abs (-9223372036854775808)"},
        {"{{ '3.5'|float }}|{{ ' 3.5'|float }}|{{ '3.5 '|float(1) }}|{{ 'inf'|float }}|{{ '0x10'|float }}|{{ "
         "''|float }}",
         "3.5|0.0|1|inf|16.0|0.0"},
        {"{{ t|float }}|{{ nul|float('d') }}|{{ 2|float }}|{{ '1e3'|float }}|{{ 'NaN'|float }}",
         "0.0|d|2.0|1000.0|nan"},
        {"{{ 3.9|int }}|{{ (-3.9)|int }}|{{ ' \n 42\t'|int }}|{{ '0x1A'|int }}|{{ '0X1a'|int }}|{{ "
         "'0b101'|int }}|{{ '0o17'|int }}",
         "3|-3|42|26|26|5|15"},
        {"{{ '017'|int }}|{{ '3.7'|int }}|{{ '0x'|int }}|{{ '+7'|int }}|{{ '1_000'|int }}|{{ '0x-1A'|int }}",
         "17|0|0|7|0|-26"},
        {"{{ 'ff'|int(base=16) }}|{{ '9'|int(base=8) }}|{{ 'zz'|int(base=16) }}|{{ '0x10'|int(base=2) }}|{{ "
         "'12'|int(base=1) }}",
         "255|9|0|16|12"},
        {"{{ t|int }}|{{ nul|int('x') }}|{{ '9223372036854775808'|int }}|{{ '-9223372036854775808'|int }}",
         "0|x|0|-9223372036854775808"},
        {"{{ inf|int(-1) }}|{{ nan|int(-1) }}|{{ (10.0 ** 300)|int(-1) }}", "-1|-1|-1"},
    });
}

// Halves round away from zero, and an unknown method leaves the value alone. default replaces
// undefined names only; its flag adds false, but 0, '' and [] still stay.
TEST(JinjaNumberFilters, RoundAndDefault) {
    expectCases({
        {"{{ 2.5|round }}|{{ (-2.5)|round }}|{{ 2.345|round(1, 'floor') }}|{{ 2.345|round(1, 'ceil') }}",
         "3.0|-3.0|2.3|2.4"},
        {"{{ 1234.5|round(-2) }}|{{ 7|round }}|{{ 2.5|round(1.5) }}|{{ 2.55|round(1, 'other') }}|{{ "
         "'x'|round }}",
         "1200.0|7.0|3.0|2.55|x"},
        {"{{ nope|default('d') }}|{{ nul|default('d') }}|{{ false|default('d') }}|{{ false|default('d', "
         "true) }}",
         "d||false|d"},
        {"{{ 0|default('d', true) }}|{{ ''|d('d', true) }}|{{ []|default('d', boolean=true) }}", "0||[]"},
        {"{{ nope|default }}", "Runtime error: Missing required argument 'default_value' for filter."},
        {"{{ nope|d }}", "Runtime error: Missing required argument 'default_value' for filter."},
    });
}

TEST(JinjaNumberFilters, TheUsersLocaleChangesNothing) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the returned buffer.
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) PARLANDIO_SKIP_OR_FAIL("no German locale installed");
    expectCases({
        {"{{ '3.5'|float }}|{{ 1500000|filesizeformat }}|{{ 2.5|round }}|{{ {'x': 0.5}|tojson }}",
         "3.5|1.5 MB|3.0|{\"x\":0.5}"},
    });
    // The locale belongs to the whole process. Failed rows do not stop the test, so this line
    // still runs after them.
    std::setlocale(LC_ALL, saved.c_str());
}
