/*
 * Keeps the variables a template can see as a chain of scopes, linked by shared pointers to their
 * parents. The constructor, set and setInChain store names in canonical form, so different
 * spellings meet at one entry. Reading walks outwards from a scope and stops at the first hit,
 * while the two writers differ in which scope they change. Walks along the chain are charged as
 * work, one step for a scope visited.
 */
#include "Jinja/Environment.h"

#include "Jinja/Builtins.h"
#include "Jinja/Limits.h"
#include "Jinja/Text.h"

namespace Jinja {

Environment::Environment(Key, std::shared_ptr<Environment> parent, Variables initial)
    : parent_(std::move(parent)) {
    // One non-ASCII name sends the whole map through re-keying; otherwise it is moved in as it is.
    // When two spellings share a key, the one visited last wins.
    bool stored = true;
    for (const auto& entry : initial) stored = stored && Text::isAscii(entry.first);
    if (stored) {
        variables_ = std::move(initial);
    } else {
        for (auto& [name, value] : initial) variables_.insert_or_assign(Text::key(name), std::move(value));
    }
    // Only a root receives the built-ins; a child reaches them through the chain.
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
        // Taking the parent out first leaves the dying scope with none, so its own destructor has
        // nothing to walk. The loop stops at a scope that has another owner.
        std::shared_ptr<Environment> after = std::move(next->parent_);
        next.reset();
        next = std::move(after);
    }
}

namespace {

// Names are stored in their canonical form; most are ASCII and pass as they are.
template <class Use> decltype(auto) withStoredName(const std::string& name, Use use) {
    if (Text::isAscii(name)) return use(name);
    return use(Text::key(name));
}

} // namespace

namespace {

const Value* findStored(const Environment* scope, const std::string& name) {
    std::uint64_t visited = 0;
    const Value* found = nullptr;
    for (; scope && !found; scope = scope->parent().get()) {
        ++visited;
        const auto it = scope->variables().find(name);
        if (it != scope->variables().end()) found = &it->second;
    }
    Work::steps(visited);
    return found;
}

} // namespace

const Value* Environment::find(const std::string& name) const {
    // Stored names are canonical: a name found as written is the one.
    if (const Value* found = findStored(this, name)) return found;
    // An ASCII name is its own canonical form, so a second walk could not find more.
    if (Text::isAscii(name)) return nullptr;
    return findStored(this, Text::key(name));
}

Value Environment::operator[](const std::string& name) const {
    const Value* v = find(name);
    return v ? *v : Value::undefined();
}

void Environment::set(std::string name, Value value) {
    if (!Text::isAscii(name)) name = Text::key(std::move(name));
    variables_.insert_or_assign(std::move(name), std::move(value));
}

void Environment::setInChain(const std::string& name, Value value) {
    withStoredName(name, [&](const std::string& stored) {
        Environment* scope = this;
        for (;;) {
            Work::steps(1);
            const auto found = scope->variables_.find(stored);
            if (found != scope->variables_.end()) {
                found->second = std::move(value);
                return;
            }
            if (!scope->parent_) break;
            scope = scope->parent_.get();
        }
        scope->variables_.insert_or_assign(stored, std::move(value));
    });
}

} // namespace Jinja
