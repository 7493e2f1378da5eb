#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace Parlandio {

// The in-process notifications; none carries an object or a payload.
namespace Notifications {
inline constexpr std::string_view hotkeySettingsChanged = "hotkeySettingsChanged";
inline constexpr std::string_view modelDownloadCompleted = "modelDownloadCompleted";
inline constexpr std::string_view modelSelectionChanged = "modelSelectionChanged";
inline constexpr std::string_view showOnboarding = "showOnboarding";
} // namespace Notifications

// A small notification center for the main thread. Observers run synchronously inside post(),
// in the order they were added; an observer that wants to do its work later schedules it itself.
// Observers added or removed during a post take effect for the next post.
class NotificationCenter {
public:
    // Removes its observer when destroyed (or reset); safe to outlive the center.
    class Token {
    public:
        Token() = default;
        Token(Token&&) noexcept = default;
        Token& operator=(Token&& other) noexcept;
        ~Token();
        void reset();
        explicit operator bool() const { return static_cast<bool>(remove_); }

    private:
        friend class NotificationCenter;
        explicit Token(std::function<void()> remove) : remove_(std::move(remove)) {}
        std::function<void()> remove_;
    };

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    [[nodiscard]] Token addObserver(std::string_view name, std::function<void()> block);
    void post(std::string_view name);

private:
    struct Registry {
        std::uint64_t nextId = 1;
        std::map<std::uint64_t, std::pair<std::string, std::function<void()>>> observers;
    };
    std::shared_ptr<Registry> registry_;
};

} // namespace Parlandio
