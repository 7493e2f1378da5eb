/*
 * Binds a call's arguments to parameter names in three passes: positional values by order, then
 * keywords, then defaults for names still unbound. A clash, an unknown keyword or a missing value
 * throws, so the returned map has a value for every parameter.
 */
#include <algorithm>

#include "Jinja/Builtins.h"
#include "Jinja/Error.h"

namespace Jinja {

BoundArguments resolveCallArguments(const Array& args, const KeywordArguments& kwargs,
                                    const std::vector<std::string>& parameters,
                                    const BoundArguments& defaults) {
    BoundArguments result;
    // Stops at the shorter list, so parameters without a positional value are left to the later
    // passes.
    for (std::size_t i = 0; i < args.size() && i < parameters.size(); ++i) {
        const std::string& name = parameters[i];
        if (kwargs.contains(name))
            throw JinjaError::runtime("Argument '" + name + "' passed both positionally and as keyword.");
        result.insert_or_assign(name, args[i]);
    }
    for (const auto& [key, value] : kwargs) {
        if (std::find(parameters.begin(), parameters.end(), key) == parameters.end())
            throw JinjaError::runtime("Unexpected keyword argument '" + key + "' for filter.");
        if (result.contains(key))
            throw JinjaError::runtime("Argument '" + key + "' passed both positionally and as keyword.");
        result.insert_or_assign(key, value);
    }
    for (const auto& name : parameters) {
        // Values from the call win over defaults: with parameters a and b, one argument 1 and
        // default b = 2, the result is a = 1, b = 2.
        if (result.contains(name)) continue;
        const auto found = defaults.find(name);
        if (found == defaults.end())
            throw JinjaError::runtime("Missing required argument '" + name + "' for filter.");
        result.insert_or_assign(name, found->second);
    }
    return result;
}

} // namespace Jinja
