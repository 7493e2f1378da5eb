#include "Jinja/Environment.h"

#include "Jinja/Builtins.h"

namespace Jinja {

Environment::Environment(Key, std::shared_ptr<Environment> parent, Variables initial)
    : parent_(std::move(parent)), variables_(std::move(initial)) {
    if (!parent_)
        for (const auto& [name, function] : Globals::builtIn()) variables_.insert_or_assign(name, function);
}

std::shared_ptr<Environment> Environment::make(std::shared_ptr<Environment> parent, Variables initial) {
    return std::make_shared<Environment>(Key{}, std::move(parent), std::move(initial));
}

Environment::~Environment() {
    // Let go of the chain one scope at a time, so a deep chain never recurses.
    std::shared_ptr<Environment> next = std::move(parent_);
    while (next && next.use_count() == 1) {
        std::shared_ptr<Environment> after = std::move(next->parent_);
        next.reset();
        next = std::move(after);
    }
}

const Value* Environment::find(const std::string& name) const {
    for (const Environment* scope = this; scope; scope = scope->parent_.get()) {
        const auto found = scope->variables_.find(name);
        if (found != scope->variables_.end()) return &found->second;
    }
    return nullptr;
}

Value Environment::operator[](const std::string& name) const {
    const Value* v = find(name);
    return v ? *v : Value::undefined();
}

void Environment::set(std::string name, Value value) {
    variables_.insert_or_assign(std::move(name), std::move(value));
}

void Environment::setInChain(const std::string& name, Value value) {
    Environment* scope = this;
    for (;;) {
        const auto found = scope->variables_.find(name);
        if (found != scope->variables_.end()) {
            found->second = std::move(value);
            return;
        }
        if (!scope->parent_) break;
        scope = scope->parent_.get();
    }
    scope->variables_.insert_or_assign(name, std::move(value));
}

} // namespace Jinja
