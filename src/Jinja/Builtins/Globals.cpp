// The built-in global functions: register each row of Globals::builtIn() here (see
// Jinja/Builtins.h for the calling convention). Every root scope starts with these.
#include "Jinja/Builtins.h"

namespace Jinja::Globals {

const std::unordered_map<std::string, Value>& builtIn() {
    static const std::unordered_map<std::string, Value> table{};
    return table;
}

} // namespace Jinja::Globals
