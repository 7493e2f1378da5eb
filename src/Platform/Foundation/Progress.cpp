/*
 * Keeps a tree of progress counts in which parents own their children and children point back
 * weakly, so no ownership cycle forms. Changes to the counts travel up through changed(), while
 * fractions and cancellation are worked out down the children. Each node has its own mutex, and no
 * method holds it while calling a handler or another node.
 */
#include "Platform/Foundation/Progress.h"

#include <algorithm>

namespace Platform {

std::shared_ptr<Progress> Progress::make(std::int64_t totalUnitCount) {
    // The constructor is private, which rules out make_shared; shared ownership is needed for
    // weak_from_this in addChild.
    std::shared_ptr<Progress> progress(new Progress());
    progress->total_ = totalUnitCount;
    return progress;
}

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setTotalUnitCount(std::int64_t total) {
    {
        std::lock_guard lock(mutex_);
        total_ = total;
    }
    changed();
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
    {
        std::lock_guard lock(mutex_);
        completed_ = completed;
    }
    changed();
}

double Progress::fractionCompleted() const {
    std::vector<Child> children;
    std::int64_t total = 0;
    std::int64_t completed = 0;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy, so the recursion into the children runs without this lock.
        children = children_;
        total = total_;
        completed = completed_;
    }
    if (total <= 0) return 0.0;
    double units = static_cast<double>(completed);
    for (const auto& child : children) {
        // A finished child's units are counted once it is finished, like an explicit completion.
        units += static_cast<double>(child.pendingUnitCount) * child.progress->fractionCompleted();
    }
    // With total 10, completed 2 and a half-done child worth 4, units are 4 and the result 0.4.
    // The cap stops children from pushing the sum past the total, but an explicit count above the
    // total still shows.
    return std::min(units, static_cast<double>(std::max(total, completed))) / static_cast<double>(total);
}

bool Progress::isFinished() const {
    std::lock_guard lock(mutex_);
    // Children are not consulted: this node finishes only through its own completed count.
    return total_ > 0 && completed_ >= total_;
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
    {
        std::lock_guard lock(mutex_);
        children_.push_back({child, pendingUnitCount});
    }
    {
        // Taken after the parent's lock is released, so the two are never held together. A child
        // keeps one parent for notifications; adding it elsewhere replaces that link.
        std::lock_guard lock(child->mutex_);
        child->parent_ = weak_from_this();
    }
    changed();
}

void Progress::cancel() {
    std::vector<Child> children;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // Reaches the children present now; one added later does not inherit the flag.
        children = children_;
    }
    for (auto& child : children) child.progress->cancel();
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Progress::setOnChange(std::function<void(const Progress&)> handler) {
    std::lock_guard lock(mutex_);
    // Held by shared pointer so that changed() can keep the handler alive while another thread
    // replaces it.
    onChange_ =
        handler ? std::make_shared<std::function<void(const Progress&)>>(std::move(handler)) : nullptr;
}

void Progress::changed() {
    std::shared_ptr<std::function<void(const Progress&)>> handler;
    std::shared_ptr<Progress> parent;
    {
        std::lock_guard lock(mutex_);
        handler = onChange_;
        parent = parent_.lock();
    }
    // The node's own handler runs before those of its ancestors.
    if (handler) (*handler)(*this);
    if (parent) parent->changed();
}

} // namespace Platform
