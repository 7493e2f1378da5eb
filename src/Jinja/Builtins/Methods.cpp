// Members of strings and objects reached with a dot (see Jinja/Builtins.h).
#include "Jinja/Builtins.h"

namespace Jinja::PropertyMembers {

Value evaluateStringProperty(const Value&, const std::string&) {
    return Value::undefined();
}

Value evaluateObjectProperty(const Value& object, const std::string& name) {
    if (const Value* entry = object.asObject().find(name)) return *entry;
    return Value::undefined();
}

} // namespace Jinja::PropertyMembers
