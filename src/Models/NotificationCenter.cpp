/*
 * Keeps observer blocks in a registry under rising ids and runs those registered for a posted
 * name. addObserver() returns a Token whose callback erases the entry through a weak pointer, so
 * it does nothing once the center is gone.
 */
#include "Models/NotificationCenter.h"

#include <vector>

namespace Parlandio {

NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        reset();
        remove_ = std::move(other.remove_);
        other.remove_ = nullptr;
    }
    return *this;
}

NotificationCenter::Token::~Token() {
    reset();
}

void NotificationCenter::Token::reset() {
    if (remove_) {
        // Emptied before the call, so a nested or second reset() finds nothing to do.
        auto remove = std::move(remove_);
        remove_ = nullptr;
        remove();
    }
}

NotificationCenter::NotificationCenter() : registry_(std::make_shared<Registry>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string_view name,
                                                          std::function<void()> block) {
    auto id = registry_->nextId++;
    registry_->observers.emplace(id, std::make_pair(std::string(name), std::move(block)));
    std::weak_ptr<Registry> weak = registry_;
    return Token([weak, id] {
        if (auto registry = weak.lock()) registry->observers.erase(id);
    });
}

void NotificationCenter::post(std::string_view name) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, entry] : registry_->observers)
        if (entry.first == name) ids.push_back(id);
    // Each id is looked up again, because a block may have erased entries since they were
    // collected.
    for (auto id : ids) {
        auto it = registry_->observers.find(id);
        if (it == registry_->observers.end()) continue; // removed by an earlier observer
        // Runs from a copy: a block that resets its own token would otherwise be destroyed while
        // running.
        auto block = it->second.second;
        block();
    }
}

} // namespace Parlandio
