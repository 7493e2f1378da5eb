// The table of built-in filters: one row per name, aliases sharing a function.
#include <cstdlib>

#include "Jinja/Builtins/Functions.h"
#include "Jinja/Builtins/Support.h"

namespace Jinja::Filters {

// Resolves a filter name to the function that implements it. The table is built on the first call
// and then returned by reference, so later calls cost nothing beyond the access, and C++ makes
// that first initialisation happen once even when threads race for it. A new filter needs a
// declaration in Functions.h, a definition and a row here; without the row a lookup in this table
// does not find it.
const std::unordered_map<std::string, FilterFunction>& builtIn() {
    static const std::unordered_map<std::string, FilterFunction> table = [] {
        // Unqualified names such as abs are looked up in Jinja::Filters first, so they mean the
        // filters and not the C library functions of the same name.
        const std::pair<const char*, FilterFunction> rows[] = {
            {"upper", upper},
            {"lower", lower},
            {"length", length},
            {"count", length},
            {"join", join},
            {"default", defaultFilter},
            {"d", defaultFilter},
            {"first", first},
            {"last", last},
            {"random", random},
            {"reverse", reverse},
            {"sort", sort},
            {"groupby", groupby},
            {"dictsort", dictsort},
            {"map", map},
            {"select", select},
            {"reject", reject},
            {"selectattr", selectattr},
            {"rejectattr", rejectattr},
            {"attr", attr},
            {"slice", slice},
            {"forceescape", forceescape},
            {"safe", safe},
            {"striptags", striptags},
            {"format", format},
            {"wordwrap", wordwrap},
            {"filesizeformat", filesizeformat},
            {"xmlattr", xmlattr},
            {"string", string},
            {"trim", trim},
            {"escape", escape},
            {"e", escape},
            {"tojson", tojson},
            {"abs", abs},
            {"capitalize", capitalize},
            {"center", center},
            {"float", floatFilter},
            {"int", intFilter},
            {"list", list},
            {"max", max},
            {"min", min},
            {"round", round},
            {"title", title},
            {"wordcount", wordcount},
            {"replace", replace},
            {"urlencode", urlencode},
            {"batch", batch},
            {"sum", sum},
            {"truncate", truncate},
            {"unique", unique},
            {"indent", indent},
            {"items", items},
            {"pprint", pprint},
            {"urlize", urlize},
        };
        // Rows already hold the stored type, so the converter returns them as they are; the table
        // of globals wraps its functions at this point.
        return Builtin::buildTable<FilterFunction>(rows, [](const FilterFunction& f) { return f; });
    }();
    return table;
}

} // namespace Jinja::Filters
