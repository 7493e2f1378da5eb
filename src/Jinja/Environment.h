#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Jinja/Value.h"

namespace Jinja {

// A scope: the names visible while a template renders. Scopes form a chain from the innermost
// outwards; a root scope (no parent) starts with the built-in global functions. Always owned
// through std::shared_ptr (make()), so that child scopes can hold their parent.
class Environment : public std::enable_shared_from_this<Environment> {
public:
    // Names are stored in their canonical form (Text::key), so that canonically equivalent
    // spellings of a name are one name; every operation below takes either spelling.
    using Variables = std::unordered_map<std::string, Value>;

    static std::shared_ptr<Environment> make(std::shared_ptr<Environment> parent = nullptr,
                                             Variables initial = {});
    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // The nearest definition of a name (a stored undefined stops the search), else undefined.
    Value operator[](const std::string& name) const;
    // The nearest definition, or nullptr when no scope holds the name.
    const Value* find(const std::string& name) const;
    // Writes into this scope's own variables.
    void set(std::string name, Value value);
    // Writes into the nearest scope that holds the name, else into the root.
    void setInChain(const std::string& name, Value value);

    const Variables& variables() const noexcept { return variables_; }
    Variables& variables() noexcept { return variables_; }
    const std::shared_ptr<Environment>& parent() const noexcept { return parent_; }

    bool lstripBlocks = false;
    bool trimBlocks = false;

private:
    struct Key {};

public:
    Environment(Key, std::shared_ptr<Environment> parent, Variables initial);

private:
    std::shared_ptr<Environment> parent_;
    Variables variables_;
};

} // namespace Jinja
