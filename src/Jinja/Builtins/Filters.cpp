// The built-in filters: register each row of Filters::builtIn() here (see Jinja/Builtins.h for
// the calling convention).
#include "Jinja/Builtins.h"

namespace Jinja::Filters {

const std::unordered_map<std::string, FilterFunction>& builtIn() {
    static const std::unordered_map<std::string, FilterFunction> table{};
    return table;
}

} // namespace Jinja::Filters
