// The built-in tests: register each row of Tests::builtIn() here (see Jinja/Builtins.h for the
// calling convention).
#include "Jinja/Builtins.h"

namespace Jinja::Tests {

const std::unordered_map<std::string, TestFunction>& builtIn() {
    static const std::unordered_map<std::string, TestFunction> table{};
    return table;
}

} // namespace Jinja::Tests
