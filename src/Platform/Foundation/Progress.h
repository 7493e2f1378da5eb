#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Platform {

// A thread-safe progress tree. A child added with a pending unit count contributes that many
// of its parent's units in proportion to its own fraction completed.
class Progress : public std::enable_shared_from_this<Progress> {
public:
    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount = 0);

    std::int64_t totalUnitCount() const;
    std::int64_t completedUnitCount() const;
    void setTotalUnitCount(std::int64_t total);
    void setCompletedUnitCount(std::int64_t completed);

    // 0 when the total is 0 or below; never above 1 while completed <= total.
    double fractionCompleted() const;
    bool isFinished() const;

    void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);

    void cancel();
    bool isCancelled() const;

    // Called, outside any lock, on the thread that made the change whenever this progress or a
    // descendant changes.
    void setOnChange(std::function<void(const Progress&)> handler);

private:
    Progress() = default;
    void changed();

    struct Child {
        std::shared_ptr<Progress> progress;
        std::int64_t pendingUnitCount;
    };

    mutable std::mutex mutex_;
    std::int64_t total_ = 0;
    std::int64_t completed_ = 0;
    bool cancelled_ = false;
    std::vector<Child> children_;
    std::weak_ptr<Progress> parent_;
    std::shared_ptr<std::function<void(const Progress&)>> onChange_;
};

} // namespace Platform
